"""The oracle for the boxes' left-to-right lines: textwrap as the wrap, the slash breaker as
described for the boxes. Prints one JSON object a line: {"text": ..., "ltr": ...}.

Usage: ltr_oracle.py SEED COUNT
"""
import json
import random
import sys
import textwrap

W = 46


def at_slashes(token):
    seps = "\\/" if ("\\" in token or "/" in token) else "-_.:"
    parts, cur = [], ""
    for c in token:
        cur += c
        if c in seps:
            parts.append(cur)
            cur = ""
    if cur:
        parts.append(cur)
    sliced = [p[i:i + W] for p in parts for i in range(0, len(p), W)]
    out, piece = [], ""
    for p in sliced:
        if piece and len(piece) + len(p) > W:
            out.append(piece)
            piece = ""
        piece += p
    out.append(piece)
    return out


def ltr(text):
    pieces = []
    for line in text.split("\n"):
        if len(line) <= W:
            wrapped = [line]
        else:
            wrapped = textwrap.wrap(line, W, break_long_words=False, break_on_hyphens=False) or [line]
        for w in wrapped:
            pieces.extend(at_slashes(w) if len(w) > W else [w])
    return "\n".join("\u202a" + p + "\u202c" if p else "" for p in pieces)


def word(rng):
    kind = rng.random()
    alphabet = "abcdefghijklmnopqrstuvwxyz"
    if kind < 0.1:
        return "/".join("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12))) for _ in range(rng.randint(2, 9)))
    if kind < 0.2:
        return "".join(rng.choice(alphabet + "-_.:") for _ in range(rng.randint(20, 110)))
    if kind < 0.3:
        return "".join(rng.choice("پلورینکامپیوتر") for _ in range(rng.randint(1, 9)))
    if kind < 0.35:
        return "\u00a0"
    return "".join(rng.choice(alphabet + "ABC0123-") for _ in range(rng.randint(1, 14)))


def text(rng):
    out = ""
    for _ in range(rng.randint(0, 40)):
        out += word(rng)
        out += rng.choice([" ", " ", " ", "  ", "\t", " \t ", "\n", "\r", "\x0b", "   "])
    return out


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        t = text(rng)
        print(json.dumps({"text": t, "ltr": ltr(t)}))


main()
