#!/usr/bin/env python3
"""Writes a small published mirror for the end-to-end tests: one instrument cut into one piece.

mirror_pieces.py <folder> <symbol> <first unix minute> <count>
The piece is a span bundle made with Python's zipfile (bundle.json, SYMBOL/M1.bin) and the listing
index.json lists it with its size and digest, as the publisher's tools write them.
"""
import hashlib
import io
import json
import os
import struct
import sys
import zipfile


def main():
    folder, symbol, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    os.makedirs(folder, exist_ok=True)
    records = b""
    for i in range(count):
        t = first + 60 * i
        p = 108000 + (t // 60) % 97
        records += struct.pack("<IiiiiII", t, p, p + 5, p - 4, p + 1, 2, 1 + i % 11)
    last = first + 60 * (count - 1)
    manifest = {"format": 1, "instruments": [{"symbol": symbol, "span": [0, last + 60], "bars": count,
                                              "first": first, "last": last, "has_spread": True}]}
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("bundle.json", json.dumps(manifest, indent=2))
        z.writestr(symbol + "/M1.bin", records)
    piece = buf.getvalue()
    name = symbol + "-archive.cvdata"
    with open(os.path.join(folder, name), "wb") as f:
        f.write(piece)
    index = {"format": 2, "created": "2026-01-01T00:00:00+00:00", "instruments": [{
        "symbol": symbol, "parts": [{"part": "archive", "file": name, "bytes": len(piece), "bars": count,
                                     "sha": hashlib.sha256(piece).hexdigest()[:16], "last": last}],
        "bytes": len(piece), "bars": count, "first": first, "last": last, "has_spread": True}]}
    with open(os.path.join(folder, "index.json"), "w") as f:
        f.write(json.dumps(index, indent=2))


if __name__ == "__main__":
    main()
