#!/usr/bin/env python3
"""Makes files in the market-data sources' real formats, with tools nobody on the project wrote:
Python's zipfile and struct, and Debian's lzma_alone (the LZMA SDK's own encoder, so the program's
liblzma decoder is not only tested against liblzma).

  market_files.py PLAN.json

PLAN.json is a list of jobs, each an object with "kind" and "out" (the file to write; folders are
made):
  {"kind": "zip", "out": ..., "members": [{"name": ..., "from": <file>}, ...]}
        a deflated zip archive, members in the order given
  {"kind": "zipbomb", "out": ..., "name": ..., "size": N}
        a zip archive whose one member opens to N zero bytes (streamed, never held in memory)
  {"kind": "candles", "out": ..., "rows": [[t, open, close, low, high, volume], ...]}
        a day file: ">5If" records (close before low and high) through lzma_alone
  {"kind": "ticks", "out": ..., "rows": [[ms, ask, bid, ask_volume, bid_volume], ...]}
        an hour file: ">3I2f" records through lzma_alone
  {"kind": "raw", "out": ..., "rows": ..., "format": "candles" | "ticks", "extra": K}
        the records alone, uncompressed, with K stray bytes after them
  {"kind": "lzma", "out": ..., "from": <file>}
        any file through lzma_alone
  {"kind": "lzmabomb", "out": ..., "size": N}
        an LZMA-alone stream of N zero bytes (Python's lzma: the SDK encoder is too slow for this)
NaN and Infinity are allowed in rows (Python's json reads them).
"""
import json
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

FORMATS = {"candles": ">5If", "ticks": ">3I2f"}


def records(rows, fmt):
    return b"".join(struct.pack(FORMATS[fmt], *r) for r in rows)


def lzma_alone(data, out):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        src = f.name
    try:
        subprocess.run(["lzma_alone", "e", src, out], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.unlink(src)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    for job in plan:
        out = job["out"]
        os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
        kind = job["kind"]
        if kind == "zip":
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                for m in job["members"]:
                    z.write(m["from"], m["name"])
        elif kind == "zipbomb":
            block = bytes(1 << 20)
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
                with z.open(job["name"], "w", force_zip64=True) as w:
                    left = job["size"]
                    while left > 0:
                        take = min(left, len(block))
                        w.write(block[:take])
                        left -= take
        elif kind in ("candles", "ticks"):
            lzma_alone(records(job["rows"], kind), out)
        elif kind == "raw":
            with open(out, "wb") as f:
                f.write(records(job["rows"], job["format"]) + b"\x7f" * job.get("extra", 0))
        elif kind == "lzma":
            with open(job["from"], "rb") as f:
                lzma_alone(f.read(), out)
        elif kind == "lzmabomb":
            comp = lzma.LZMACompressor(format=lzma.FORMAT_ALONE, preset=0)
            block = bytes(1 << 20)
            with open(out, "wb") as f:
                left = job["size"]
                while left > 0:
                    take = min(left, len(block))
                    f.write(comp.compress(block[:take]))
                    left -= take
                f.write(comp.flush())
        else:
            raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
