// The support window as this version has it: nothing to wire.
export function wireSupport() {}
