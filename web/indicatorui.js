// The indicator browser as this version has it: no indicators of the person's own.
import { S } from './state.js';
import { answerNotYet } from './dom.js';

answerNotYet('btnIndicators');

export async function loadCustomIndicators() {
  if (!(S.customKinds instanceof Set)) S.customKinds = new Set();
  if (!Array.isArray(S.customErrors)) S.customErrors = [];
}
export function buildIndicatorPicker() {}
export function renderIndicatorLegend() {}

// The saved form of one chart indicator.
export function savedIndicator(i) {
  return { kind: i.kind, params: i.params ?? {}, colour: i.colour ?? null, width: i.width ?? null, styles: i.styles ?? null };
}
