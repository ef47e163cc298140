// The prop challenge as the replay, the market switch and the saved runs reach it. The panel sits
// above all of them and is loaded on first use, so they ask here: `current()` is the loaded panel
// or null, `load()` loads it through the lab panel's loader, which the start-up fills in.
import { declare } from './hooks.js';

let panel = null;
const up = declare('proprun', { loadPanel: async () => {} });

export function current() { return panel; }
export function setCurrent(p) { panel = p || null; }

// The panel, loading it when it is not loaded yet; null when it did not load.
export async function load() {
  if (panel) return panel;
  await up.loadPanel();
  return panel;
}

// What a saved run keeps of the challenge: null without one.
export function saved() { return panel ? panel.save() : null; }
