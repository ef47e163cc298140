// The live feed as this version has it: no market has live quotes, and the Live button answers
// that the feature is not in this version.
import { notYet } from './dom.js';

export async function learnLive() {}
export function liveOnly(inst) { return !!(inst && inst.live_only === true); }
export async function goLive() { return false; }
export function leaveLive() {}
export function toggleLive() { notYet(); }
export function badgeClick() {}
export function drawLive() {}
export function stopLive() {}
export async function openOnLive() {}
