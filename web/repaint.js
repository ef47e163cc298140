// The one place a module asks for part of the page to be drawn again. A request only marks the
// part; the painting happens once on the next animation frame however many modules asked, so a
// play turn that moves the account ten times paints the trading panel once. The start-up wires the
// painters (the panel's painter lives above every module that asks for it). The charts keep their
// own frame and levels: a request for a chart goes straight to its `invalidate`.
import { chart as mainChart, ctxChart } from './state.js';
import { declare } from './hooks.js';

// Painted in this order within a frame: the ticket's figures before the panel that reads them.
const ORDER = ['ticket', 'panel'];
const asked = new Set();
let frame = 0;

// The painter of each part, and `fault`, which hears a painter that threw, so one broken part
// neither stops the others nor fails silently.
const up = declare('repaint', {
  ticket: () => {},
  panel: () => {},
  fault: (part, err) => { throw err; },
});

function paintNow() {
  frame = 0;
  const parts = ORDER.filter((n) => asked.has(n)).concat([...asked].filter((n) => !ORDER.includes(n)));
  asked.clear();
  for (const name of parts) {
    try { up[name](); } catch (err) { up.fault(name, err); }
  }
  mainChart.flush();
  ctxChart.flush();
}

function ask(name) {
  asked.add(name);
  if (frame) return;
  const raf = globalThis.requestAnimationFrame;
  // Without frames (no page) there is nothing to wait for.
  if (!raf) { frame = -1; paintNow(); return; }
  frame = raf(paintNow);
}

// The trading panel: the account, the dock, the chart's trades and prices.
export function panel() { ask('panel'); }
// The order ticket's figures and the planned lines on the chart.
export function ticket() { ask('ticket'); }
// The main chart (`level` 2 repaints everything, 1 only the crosshair layer), the context chart, or both.
export function chart(level = 2) { mainChart.invalidate(level); }
export function context(level = 2) { ctxChart.invalidate(level); }
export function charts(level = 2) { mainChart.invalidate(level); ctxChart.invalidate(level); }

// Whether a paint is waiting for its frame.
export function pending() { return asked.size > 0; }

// Paints what is waiting now, for a reader of what the panel puts on the chart (the candles the
// chart holds) that must not see the moment before the replay moved.
export function settle() {
  if (!asked.size) return;
  if (frame > 0 && globalThis.cancelAnimationFrame) globalThis.cancelAnimationFrame(frame);
  paintNow();
}
