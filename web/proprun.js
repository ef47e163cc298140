// The prop challenge as the replay, the market switch and the saved runs reach it. The panel sits
// above all of them and is loaded on first use, so they ask here: `current()` is the loaded panel
// or null, `load()` loads it through the loader the lab panel registers.
let panel = null;
let loader = null;

export function current() { return panel; }
export function setCurrent(p) { panel = p || null; }
export function setLoader(fn) { loader = typeof fn === 'function' ? fn : null; }

// The panel, loading it when it is not loaded yet; null when there is no loader.
export async function load() {
  if (panel) return panel;
  if (!loader) return null;
  await loader();
  return panel;
}

// What a saved run keeps of the challenge: null without one.
export function saved() { return panel ? panel.save() : null; }
