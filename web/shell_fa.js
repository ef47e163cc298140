// Persian for the panes, the watch list, the picker and downloads, the toolbar, the chart settings,
// the chart menu, the keyboard and the account settings window. registerShellTexts() lays them into
// the dictionary without replacing a pair the main dictionary already holds.
import { FA } from './i18n.js';

const collapse = (s) => String(s).replace(/\s+/g, ' ').trim();

export const SHELL_FA = [
];

let done = false;
export function registerShellTexts() {
  if (done) return;
  done = true;
  for (const [k, v] of SHELL_FA) {
    const key = collapse(k);
    if (!Object.prototype.hasOwnProperty.call(FA, key)) FA[key] = v;
  }
}
