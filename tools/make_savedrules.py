#!/usr/bin/env python3
"""Cuts the shared reading rules out of web/savedrules.js into a C++ header.

The page and the server read the same saved runs; both take their limits and the figure grammar
from the one table between the JSON-BEGIN and JSON-END markers, so changing it changes both sides
at the next build. The header holds the table's text and the few numbers the server needs as
constants."""
import argparse
import json
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    src = open(a.rules, encoding="utf-8").read()
    begin, end = "/*JSON-BEGIN*/", "/*JSON-END*/"
    i, j = src.find(begin), src.find(end)
    if i < 0 or j < i:
        sys.exit("savedrules.js: the JSON markers are missing")
    text = src[i + len(begin):j].strip()
    rules = json.loads(text)
    lim, row = rules["limits"], rules["row"]

    def num(v):
        return repr(float(v)) if isinstance(v, float) else str(v)

    consts = [
        ("double", "FIGURE_MOST", num(float(rules["figure"]["most"]))),
        ("int64_t", "MOMENT_MOST", num(rules["moment"]["most"])),
        ("int64_t", "TICKET_LEAST", num(rules["ticket"]["least"])),
        ("int64_t", "TICKET_MOST", num(rules["ticket"]["most"])),
        ("size_t", "CLOSED_MOST", num(lim["closed"])),
        ("size_t", "LATER_CLOSED_MOST", num(lim["laterClosed"])),
    ]
    space = rules["figure"]["space"]
    words = row["text"]
    # The delimiter must not occur in the table.
    delim = "SAVEDRULES"
    assert ")" + delim + '"' not in text
    out = []
    out.append("// Generated from web/savedrules.js by tools/make_savedrules.py: do not edit.")
    out.append("#pragma once")
    out.append("#include <array>\n#include <cstddef>\n#include <cstdint>\n#include <string_view>\n#include <utility>")
    out.append("namespace pelorin::savedrules {")
    out.append(f'inline constexpr std::string_view TABLE = R"{delim}({text}){delim}";')
    for t, n, v in consts:
        out.append(f"inline constexpr {t} {n} = {v};")
    out.append(f"inline constexpr std::array<char32_t, {len(space)}> SPACE{{" + ", ".join(str(c) for c in space) + "};")
    out.append(f"inline constexpr std::array<std::pair<std::string_view, size_t>, {len(words)}> ROW_TEXT{{{{"
               + ", ".join('{"%s", %d}' % (k, v) for k, v in words.items()) + "}};")
    out.append("}  // namespace pelorin::savedrules")
    body = "\n".join(out) + "\n"
    try:
        if open(a.out, encoding="utf-8").read() == body:
            return
    except OSError:
        pass
    open(a.out, "w", encoding="utf-8").write(body)


if __name__ == "__main__":
    main()
