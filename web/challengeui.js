// Challenges as this version has them: no challenge is ever running.
export function sessionNotBack() { return false; }
export function watchChallengeRules() { return false; }
export function finishChallenge() {}
export function openChallengeMake() {}
export function updateBlindBar() {}
