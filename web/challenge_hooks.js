// What the replay clock and the windows below the challenge window ask of it. The start-up fills
// these in from the challenge window, so the imports still run one way: the clock and the saved
// runs sit below the challenge window, which moves the replay and puts the person's own run back.
import { declare } from './hooks.js';

const up = declare('challenge', {
  sessionNotBack: () => false,
  sessionHeldAside: () => null,
  watchChallengeRules: () => false,
  finishChallenge: () => {},
  openChallengeMake: () => {},
  updateBlindBar: () => {},
});

export const sessionNotBack = () => up.sessionNotBack();
export const sessionHeldAside = () => up.sessionHeldAside();
export const watchChallengeRules = () => up.watchChallengeRules();
export const finishChallenge = (hit) => up.finishChallenge(hit);
export const openChallengeMake = () => up.openChallengeMake();
export const updateBlindBar = () => up.updateBlindBar();
