"""The outside answer for folded names: the seven steps in Python's own Unicode tables.

Reads the shared table of names and prints, one JSON text per line, the folded form of each.
"""
import json
import sys
import unicodedata

GONE_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Co", "Cs"}
INVISIBLE = [(0x00AD, 0x00AD), (0x034F, 0x034F), (0x061C, 0x061C), (0x115F, 0x1160), (0x17B4, 0x17B5),
             (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x2800, 0x2800),
             (0x3164, 0x3164), (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8),
             (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF)]
LOOK_ALIKE = dict(zip(
    "\u0410\u0412\u0415\u041A\u041C\u041D\u041E\u0420\u0421\u0422\u0425\u0423\u0406\u0408\u0405\u051A\u051C"
    "\u0430\u0435\u043E\u0440\u0441\u0443\u0445\u0456\u0458\u0455\u0501\u04BB\u04CF\u051B\u051D\u04AF"
    "\u0391\u0392\u0395\u0396\u0397\u0399\u039A\u039C\u039D\u039F\u03A1\u03A4\u03A5\u03A7\u03BF\u03BD",
    "ABEKMHOPCTXYIJSQW" "aeopcyxijsdhlqwy" "ABEZHIKMNOPTYXov"))


def fold(name):
    if name is None or name == "":
        return ""
    text = name if isinstance(name, str) else json.dumps(name)
    text = unicodedata.normalize("NFKC", text)
    text = "".join(c for c in text if unicodedata.category(c) not in GONE_CATEGORIES)
    text = "".join(c for c in text if not any(a <= ord(c) <= b for a, b in INVISIBLE))
    text = "".join(LOOK_ALIKE.get(c, c) for c in text)
    return text.strip().lower()


assert len(LOOK_ALIKE) == 49
for row in json.load(open(sys.argv[1], encoding="utf-8")):
    print(json.dumps(fold(row["name"])))
