#!/usr/bin/env python3
"""Turns a pair data file (app/store/crypto_pairs.tsv or perp_pairs.tsv) into its C++ table.

The build runs this, as it packs the page; the listing tools make_crypto_list and make_perp_list
write the data files, so a refresh of the listing is a change of data only.

A data file holds one pair a line, fields separated by one tab; lines starting with "#" are notes:
  spot:  code  base  quote  first month  last month
  perp:  code  base  quote  first month  last month  funded ("yes" or "no")
Months are "YYYY-MM". Every row must keep the tables' invariants: code == base + quote, a code of
upper-case ASCII letters and digits, first month <= last month, codes unique and sorted in byte
order. A row that breaks one stops the build, naming its line.

  make_pair_table.py --kind spot|perp --data FILE.tsv --out FILE.cpp
"""
import argparse
import re
import sys

CODE = re.compile(r"[A-Z0-9]+\Z")
MONTH = re.compile(r"\d{4}-(0[1-9]|1[0-2])\Z")


def rows_of(path, perp):
    want = 6 if perp else 5
    rows, last = [], None
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")

            def bad(why):
                raise SystemExit(f"{path}:{n}: {why}: {line!r}")

            if len(fields) != want:
                bad(f"{want} fields expected")
            code, base, quote, first, final = fields[:5]
            if not CODE.match(code):
                bad("a code is upper-case letters and digits")
            if code != base + quote or not base or not quote:
                bad("the code is the base followed by the quote")
            if not MONTH.match(first) or not MONTH.match(final) or first > final:
                bad("months are YYYY-MM, the first not after the last")
            if last is not None and code <= last:
                bad("codes are unique and sorted")
            if perp and fields[5] not in ("yes", "no"):
                bad("funded is yes or no")
            last = code
            rows.append(fields)
    return rows


def source(rows, perp, data_name):
    ns, kind = ("perp_pairs", "Perp") if perp else ("crypto_pairs", "Pair")
    q = lambda s: '"' + s + '"'
    out = [f"// Generated from {data_name} by tools/make_pair_table.py; do not edit.\n",
           f"// {len(rows)} rows: code, base, quote, first month, last month{', funded' if perp else ''}.\n",
           f'#include "store/{ns}.hpp"\n\nnamespace pelorin::{ns} {{\nnamespace {{\n',
           f"constexpr {kind} ROWS[] = {{\n"]
    for r in rows:
        line = "    {" + ", ".join(q(x) for x in r[:5])
        if perp:
            line += ", true" if r[5] == "yes" else ", false"
        out.append(line + "},\n")
    if not rows:
        out.append('    {"", "", "", "", ""' + (", false" if perp else "") + "},\n")
    out.append("};\n}  // namespace\n\n")
    out.append(f"const std::span<const {kind}> {'PERPS' if perp else 'PAIRS'}{{ROWS, {len(rows)}}};\n\n"
               f"}}  // namespace pelorin::{ns}\n")
    return "".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--kind", choices=["spot", "perp"], required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()
    perp = a.kind == "perp"
    text = source(rows_of(a.data, perp), perp, "app/store/" + a.data.replace("\\", "/").split("/")[-1])
    try:
        with open(a.out, encoding="ascii") as f:
            if f.read() == text:
                return 0  # unchanged: nothing to rebuild
    except OSError:
        pass
    with open(a.out, "w", encoding="ascii") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
