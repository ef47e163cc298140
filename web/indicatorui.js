// Stand-in for the indicator browser until its issue lands.
import { S } from './state.js';

export async function loadCustomIndicators() {
  if (!(S.customKinds instanceof Set)) S.customKinds = new Set();
  if (!Array.isArray(S.customErrors)) S.customErrors = [];
}
export function buildIndicatorPicker() {}
export function renderIndicatorLegend() {}
