// Challenges as this version has them: no challenge is ever running, and making one or playing
// blind answers that the feature is not in this version.
import { notYet, answerNotYet } from './dom.js';
import { registerChallengeTexts } from './challenge_fa.js';

registerChallengeTexts();

answerNotYet('btnBlind');

export function sessionNotBack() { return false; }
// The person's own run held aside while a challenge is played; never in this version.
export function sessionHeldAside() { return null; }
export function watchChallengeRules() { return false; }
export function finishChallenge() {}
export function openChallengeMake() { notYet(); }
export function updateBlindBar() {}
