// Stand-in for the economic calendar until its issue lands.
export async function load() { return []; }
export function between(from, to) { void from; void to; return []; }
