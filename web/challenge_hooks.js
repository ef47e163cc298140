// What the replay clock and the windows below the challenge window ask of it. The challenge window
// fills these in when it loads, so the imports still run one way: the clock and the saved runs sit
// below the challenge window, which moves the replay and puts the person's own run back.
const answers = {
  sessionNotBack: () => false,
  sessionHeldAside: () => null,
  watchChallengeRules: () => false,
  finishChallenge: () => {},
  openChallengeMake: () => {},
  updateBlindBar: () => {},
};

export function fill(own) {
  for (const k of Object.keys(answers)) if (typeof own[k] === 'function') answers[k] = own[k];
}

export const sessionNotBack = () => answers.sessionNotBack();
export const sessionHeldAside = () => answers.sessionHeldAside();
export const watchChallengeRules = () => answers.watchChallengeRules();
export const finishChallenge = (hit) => answers.finishChallenge(hit);
export const openChallengeMake = () => answers.openChallengeMake();
export const updateBlindBar = () => answers.updateBlindBar();
