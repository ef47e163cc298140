// Stand-in for the saved-runs module until its issue lands: there is never an autosave to restore.
export async function restoreAutosave() { return false; }
export function startAutosave() {}
export function autosave() {}
