// How a saved account's values are read back: what counts as a number, a moment, a day, a ticket,
// how each key of a trade row is typed, and the bounds on the way in. The page's restore and the
// server's journal read the same saved runs, so both take their rules from this one table.
//
// Contract for other readers: the text between the markers JSON-BEGIN and JSON-END below is strict
// JSON (RFC 8259) and is the whole table; a reader outside the page cuts it out and parses it.
// `figure.examples` are [input, expected] pairs, expected null meaning "not a figure".
export const SAVED_RULES = /*JSON-BEGIN*/ {
  "figure": {
    "accepts": ["number", "text"],
    "most": 1e15,
    "rule": "A figure is a finite number whose magnitude is at most 'most', given either as a JSON number or as a text that is not blank. A text is read as JavaScript's Number(text): white space (the list 'space') is trimmed from both ends; what remains is a decimal with an optional sign, digits with an optional fraction (either side of the point may be empty but not both) and an optional exponent, or 'Infinity' with an optional sign (never finite, so refused), or an unsigned 0x/0X, 0o/0O or 0b/0B prefix followed by at least one digit of that base. Anything else (booleans, null, lists, objects, '-0x10', '1_000', '1e') is not a figure.",
    "space": [9, 10, 11, 12, 13, 32, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288, 65279],
    "examples": [
      [5, 5], [-2.5, -2.5], [1e15, 1e15], [-1e15, -1e15], [1.0000000000000002e15, null],
      ["5", 5], ["1e3", 1000], ["0x10", 16], ["0X1f", 31], ["0o17", 15], ["0b101", 5],
      [" 7 ", 7], ["\t\n8\r", 8], ["\u00a09\u3000", 9], ["\ufeff10", 10], ["+5", 5], ["-5", -5],
      [".5", 0.5], ["5.", 5], ["00012", 12], ["1e15", 1e15], ["1e16", null], ["-1e16", null],
      ["", null], ["   ", null], ["\u2028", null], ["-0x10", null], ["+0x10", null], ["0x", null],
      ["0b2", null], ["1_000", null], ["1e", null], [".", null], ["- 5", null], ["5 5", null],
      ["Infinity", null], ["-Infinity", null], ["NaN", null], ["1,5", null], ["0x38D7EA4C68001", null],
      [true, null], [false, null], [null, null], [[5], null], [{"v": 5}, null]
    ]
  },
  "moment": {"least": 0, "most": 4102444800, "rule": "a figure from least to most, inclusive, in Unix seconds"},
  "day": {"least": 0, "most": 47482, "rule": "a figure truncated toward zero, then from least to most, inclusive"},
  "ticket": {"least": 1, "most": 2147483647, "rule": "a figure (else 0) truncated toward zero; a row whose ticket falls outside least..most is dropped"},
  "text": {"rule": "a text is cut to its first n characters (Unicode code points), so a character is kept whole or left out whole; a finite JSON number becomes its JavaScript text (String(n)); anything else becomes the empty text"},
  "flag": {"rule": "true only when the value is exactly JSON true"},
  "keys": {
    "order": "JavaScript own-key order of a parsed object: keys that are array indexes (canonical decimal texts of integers below 4294967295) first in ascending numeric order, then the other keys in the order of their first appearance; a repeated key keeps its first place and its last value",
    "never": ["__proto__", "constructor", "prototype"],
    "longest": 64,
    "defused": ["toString", "valueOf", "toJSON", "toLocaleString"],
    "skipped": "a row's keys and an asset's name are never taken when they are one of 'never' or 'defused', or longer than 'longest' (asset names: limits.assetName)"
  },
  "row": {
    "moment": ["openTime", "closeTime", "expiry", "placed"],
    "momentOrLeftOut": ["fundedTo", "walkedTo", "histFrom"],
    "dayOrLeftOut": ["rollDay", "swapDay"],
    "figure": ["ticket", "side", "lots", "open", "price", "sl", "tp", "trail", "best", "openSpread", "commission", "swap", "close", "profit", "gross", "mae", "mfe", "risk", "feeRate", "margin", "mmr", "stopWidened", "widenedBy", "entryFee"],
    "figureOrLeftOut": ["exitRate"],
    "text": {"symbol": 64, "reason": 64, "type": 32, "comment": 500, "note": 5000, "tag": 200, "run": 200},
    "flag": ["spot", "isolated", "after", "reduceOnly"],
    "derived": {"position": ["isBuy", "maeR", "mfeR"], "order": ["isBuy", "side"]},
    "absentAsZero": {
      "position": ["commission", "swap", "open", "openTime", "sl", "tp", "trail", "best", "openSpread", "close", "closeTime", "gross", "profit", "mae", "mfe", "risk", "stopWidened", "widenedBy", "margin", "mmr"],
      "order": ["price", "sl", "tp", "trail", "expiry", "placed"]
    },
    "other": {"most": 64, "textMost": 1000, "rule": "any other key: null, true, false and finite numbers as they are; texts cut to textMost; anything else left out; only the first 'most' such keys"},
    "refused": "a row that is not a JSON object, whose ticket falls outside the ticket range, or whose lots is not above 0",
    "hist": {"newest": 4000, "least": 5, "most": 11, "rule": "of the newest rows, those that are lists of least..most items whose first ten items (or all, when fewer) are figures; an eleventh item is a change: an object's sl, tp, trail and be keys that are figures, or 0 when none is"},
    "replay": {"newest": 4000, "rule": "of the newest items, lists whose first item is a figure, as (that figure, the change of the second item); items whose change is 0 are dropped; left out when none remains"},
    "charges": {"most": 4000, "rule": "items that are lists of a moment and a figure, sorted by time, then folded to most"}
  },
  "sides": {"position": [1, -1], "order": ["buy limit", "sell limit", "buy stop", "sell stop"]},
  "limits": {
    "open": 1000, "pending": 1000, "closed": 100000, "laterClosed": 10000, "equityPoints": 20000,
    "assets": 64, "assetName": 16, "histAll": 100000, "histLeast": 50, "chargesAll": 50000, "chargesEach": 4000,
    "histEach": 4000, "replayEach": 4000, "nextTicketMost": 2147483648
  }
} /*JSON-END*/;
