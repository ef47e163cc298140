// The trading account settings window.
export function drawFolders() {}
