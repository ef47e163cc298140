// Saved runs as this version has them: there is never an autosave to restore.
export async function restoreAutosave() { return false; }
export function startAutosave() {}
export function autosave() {}
