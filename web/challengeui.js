// Challenges as this version has them: no challenge is ever running.
export function sessionNotBack() { return false; }
// The person's own run held aside while a challenge is played; never in this version.
export function sessionHeldAside() { return null; }
export function watchChallengeRules() { return false; }
export function finishChallenge() {}
export function openChallengeMake() {}
export function updateBlindBar() {}
