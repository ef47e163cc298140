// What one value of a rule may be: one number, nothing, or a list with one value per bar (a list
// of numbers, truths and nothings, or a block of numbers of any kind). The walks on the page and in
// their workers ask this, and the sandbox worker asks it of a rule's answer before the answer's copy
// crosses to the page, so that a value is read the same everywhere or refused everywhere: never
// dropped on its way (a Map, a Date, a list of BigInts) and then read as a rule that is never on.
//
// The sandbox worker loads this before a person's file, which may import it too: what it uses is
// kept now, and it hands out only functions and frozen tables.
const isArray = Array.isArray;
const apply = Reflect.apply;
const freeze = Object.freeze;
const blockProto = Object.getPrototypeOf(Uint8Array.prototype);
// the kind's name of a real typed array, undefined for anything else, whatever a file replaces
const blockTag = Object.getOwnPropertyDescriptor(blockProto, Symbol.toStringTag).get;
const NUMBER_BLOCKS = freeze({
  __proto__: null, Float64Array: true, Float32Array: true, Int32Array: true, Uint32Array: true, Int16Array: true,
  Uint16Array: true, Int8Array: true, Uint8Array: true, Uint8ClampedArray: true,
});

// The lists of a rule's answer and the fields of their rules that the walks read.
export const RULE_FIELDS = freeze([
  freeze(['entries', freeze(['when', 'dir', 'qty'])]),
  freeze(['closes', freeze(['when', 'dir'])]),
  freeze(['exits', freeze(['when', 'loss', 'profit', 'stop', 'limit', 'trail'])]),
]);

// A typed array of numbers (a BigInt64Array's values are no numbers; a DataView is no list).
export const isNumberBlock = (v) => NUMBER_BLOCKS[apply(blockTag, v, [])] === true;

// What a value that cannot be read as a rule's value over that many bars is, as a short text
// ('object', 'bigint', 'DataView', 'list of bigint'), or '' for one that can. A list's values past
// the bars are never read, so a list far longer than them costs no more than the bars.
export function unreadable(v, bars = Infinity) {
  const kind = typeof v;
  if (kind === 'number' || v === undefined || v === null) return '';
  if (kind !== 'object') return kind;
  if (isArray(v)) {
    const n = v.length < bars ? v.length : bars;
    for (let i = 0; i < n; i++) {
      const x = v[i], k = typeof x;
      if (k !== 'number' && k !== 'boolean' && x !== null && x !== undefined) return 'list of ' + k;
    }
    return '';
  }
  const tag = apply(blockTag, v, []);
  if (tag === undefined) return 'object';
  return NUMBER_BLOCKS[tag] === true ? '' : tag;
}
