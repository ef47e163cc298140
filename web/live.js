// The live feed as this version has it: no market has live quotes.
export async function learnLive() {}
export function liveOnly(inst) { return !!(inst && inst.live_only === true); }
export async function goLive() { return false; }
export function leaveLive() {}
export function toggleLive() {}
export function badgeClick() {}
export function drawLive() {}
export function stopLive() {}
export async function openOnLive() {}
