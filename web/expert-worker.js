// The worker an expert rule runs in: the person's own code, compiled from the box's text, called
// once per closed candle. Every way out is closed before the rule is compiled; the one way in is
// the page's messages. An order waits on the shared buffer while the page carries it out, so
// ctx.buy answers at once with the account's reply.
import { contextOf } from './expert.js';
import { lockDown } from './lockdown.js';

const G = globalThis;
const answer = lockDown(G);
const listen = G.addEventListener.bind(G);
const wait = Atomics.wait, store = Atomics.store, load = Atomics.load;
const decoder = new TextDecoder();
const parse = JSON.parse;
const toText = String;

let rule = null, flag = null, bytes = null, asked = 0;
const candles = [];
const logs = [];

function ask(kind, args) {
  asked++;
  store(flag, 0, 0);
  answer({ op: 'order', kind, args });
  wait(flag, 0, 0);
  const n = load(flag, 1);
  return parse(decoder.decode(bytes.slice(0, n)));
}

listen('message', (event) => {
  if (!event.isTrusted) return;
  const m = event.data;
  if (!m || typeof m !== 'object') return;
  if (m.op === 'start') {
    flag = new Int32Array(m.buffer, 0, 2);
    bytes = new Uint8Array(m.buffer, 8);
    for (const c of m.candles || []) candles.push(c);
    try {
      rule = new Function('ctx', toText(m.code));
      answer({ op: 'ready' });
    } catch (e) {
      answer({ op: 'bad', why: toText(e && e.message ? e.message : e) });
    }
    return;
  }
  if (m.op === 'candle') {
    candles.push(m.candle);
    if (candles.length > 6000) candles.splice(0, candles.length - 5000);
    const before = logs.length;
    try {
      rule(contextOf(candles, m.i, m.pos, ask, logs));
      answer({ op: 'done', asked, logs: logs.slice(before) });
    } catch (e) {
      answer({ op: 'threw', why: toText(e && e.message ? e.message : e), asked, logs: logs.slice(before) });
    }
  }
});
