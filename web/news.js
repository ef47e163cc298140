// The economic calendar as this version has it: no releases are known.
export async function load() { return []; }
export function between(from, to) { void from; void to; return []; }
