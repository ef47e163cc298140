// Stand-in for the support window until the account issue lands.
export function wireSupport() {}
