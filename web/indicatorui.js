// The indicator browser as this version has it: no indicators of the person's own.
import { S } from './state.js';

export async function loadCustomIndicators() {
  if (!(S.customKinds instanceof Set)) S.customKinds = new Set();
  if (!Array.isArray(S.customErrors)) S.customErrors = [];
}
export function buildIndicatorPicker() {}
export function renderIndicatorLegend() {}
