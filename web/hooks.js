// The calls that run up the import graph. A lower module declares its hooks here, each with the
// neutral answer it gives while nobody has filled it; only the start-up, which sees every module,
// fills them. A hook called unfilled says "not wired" with its name in the page log (once, so a
// hook called on every frame does not flood it) and answers its neutral value, and the start-up
// can ask which hooks are still unfilled.
import * as log from './log.js';

const slots = new Map();

// `neutrals` maps each hook's name to the function that answers while it is unfilled. Returns the
// object the module calls through: `up.name(...)` reaches whatever the start-up filled in.
export function declare(owner, neutrals) {
  const up = {};
  for (const [name, neutral] of Object.entries(neutrals)) {
    if (typeof neutral !== 'function') throw new TypeError(`the hook ${owner}.${name} needs a neutral function`);
    const key = owner + '.' + name;
    if (slots.has(key)) throw new Error(`the hook ${key} is declared twice`);
    const slot = { fn: null, said: false };
    slots.set(key, slot);
    up[name] = (...args) => {
      if (slot.fn) return slot.fn(...args);
      if (!slot.said) {
        slot.said = true;
        log.error('hooks', 'not wired: ' + key, null, { hook: key });
      }
      return neutral(...args);
    };
  }
  return Object.freeze(up);
}

// Fills some of one module's hooks. A name the module never declared is a wiring mistake, said
// at once rather than left to a call that never comes.
export function fill(owner, calls) {
  for (const [name, fn] of Object.entries(calls || {})) {
    const slot = slots.get(owner + '.' + name);
    if (!slot) throw new Error(`no hook ${owner}.${name} is declared`);
    if (typeof fn !== 'function') throw new TypeError(`the hook ${owner}.${name} is filled with no function`);
    slot.fn = fn;
  }
}

// Every declared hook as "owner.name", and those still unfilled.
export function declared() { return [...slots.keys()].sort(); }
export function unfilled() { return [...slots].filter(([, s]) => !s.fn).map(([k]) => k).sort(); }
