#!/usr/bin/env python3
"""Packs the page folder web/ into a generated C++ source holding _web.BLOB.

BLOB is standard Base64 (padded, no line breaks) of a zlib stream of a zip archive: one deflated
entry per page file, named relative to the page folder with "/", the top-level files in name
order, then the three font files under fonts/; no folder entries. Comments are removed from the
scripts, style sheets and the HTML with real tokenizers (strings, template literals, regular
expression literals and character classes are never cut into), keeping every line break so line
numbers in the page's fault reports still point at the source. Every packed .js file is checked
with `node --check`; a script the stripping broke always fails the build, a script that was broken
before stripping fails it with --strict (the installed build) and is only reported otherwise.

Usage: pack_web.py --web DIR --fonts DIR --out FILE [--node PATH] [--strict] [--zip FILE]
"""

import argparse
import base64
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import zipfile
import zlib

FONTS = ("Vazirmatn-Regular.woff2", "Vazirmatn-Medium.woff2", "Vazirmatn-Bold.woff2")

# ---- JavaScript -------------------------------------------------------------------------------

_REGEX_AFTER_WORDS = {
    "return", "typeof", "instanceof", "in", "of", "new", "delete", "void", "throw", "case", "do",
    "else", "yield", "await",
}


def _ident_char(c):
    return c.isalnum() or c in "_$" or ord(c) > 127


def strip_js(src):
    """Removes // and /* */ comments from JavaScript, keeping line breaks."""
    out = []
    i, n = 0, len(src)
    # Template nesting: each entry is the brace depth at which a ${ ... } substitution closes.
    templates = []
    depth = 0
    prev = ""  # the last significant token: "" at start, "id:<word>", "num", "str", "regex", or a punctuator
    if src.startswith("#!"):
        j = src.find("\n")
        j = n if j < 0 else j
        out.append(src[:j])
        i = j

    def regex_allowed():
        if prev == "":
            return True
        if prev.startswith("id:"):
            return prev[3:] in _REGEX_AFTER_WORDS
        if prev in ("num", "str", "regex", ")", "]", "}"):
            return False
        return True

    def read_template_chunk(k):
        # From just after ` or }, up to the closing ` or ${. Answers (end, closed_by_backtick).
        while k < n:
            c = src[k]
            if c == "\\":
                k += 2
                continue
            if c == "`":
                return k + 1, True
            if c == "$" and k + 1 < n and src[k + 1] == "{":
                return k + 2, False
            k += 1
        raise ValueError("unterminated template literal")

    while i < n:
        c = src[i]
        if c in " \t\r\n\f\v\u00a0\ufeff\u2028\u2029":
            out.append(c)
            i += 1
            continue
        if c == "/" and i + 1 < n and src[i + 1] == "/":
            j = i + 2
            while j < n and src[j] not in "\n\r\u2028\u2029":
                j += 1
            i = j
            continue
        if c == "/" and i + 1 < n and src[i + 1] == "*":
            j = src.find("*/", i + 2)
            if j < 0:
                raise ValueError("unterminated block comment")
            body = src[i + 2:j]
            lines = body.count("\n")
            # A comment holding a line break is a line terminator for semicolon insertion.
            out.append("\n" * lines if lines else " ")
            i = j + 2
            continue
        if c in "'\"":
            j = i + 1
            while j < n and src[j] != c:
                if src[j] == "\\":
                    j += 1
                elif src[j] == "\n":
                    raise ValueError("unterminated string")
                j += 1
            if j >= n:
                raise ValueError("unterminated string")
            out.append(src[i:j + 1])
            i = j + 1
            prev = "str"
            continue
        if c == "`":
            j, closed = read_template_chunk(i + 1)
            out.append(src[i:j])
            i = j
            if closed:
                prev = "str"
            else:
                templates.append(depth)
                depth += 1
                prev = "("
            continue
        if c == "}" and templates and templates[-1] == depth - 1:
            depth -= 1
            templates.pop()
            j, closed = read_template_chunk(i + 1)
            out.append(src[i:j])
            i = j
            if closed:
                prev = "str"
            else:
                templates.append(depth)
                depth += 1
                prev = "("
            continue
        if c == "/" and regex_allowed():
            j = i + 1
            in_class = False
            while j < n:
                d = src[j]
                if d == "\\":
                    j += 2
                    continue
                if d == "\n":
                    raise ValueError("unterminated regular expression")
                if in_class:
                    if d == "]":
                        in_class = False
                elif d == "[":
                    in_class = True
                elif d == "/":
                    break
                j += 1
            j += 1
            while j < n and _ident_char(src[j]):
                j += 1
            out.append(src[i:j])
            i = j
            prev = "regex"
            continue
        if c.isdigit() or (c == "." and i + 1 < n and src[i + 1].isdigit()):
            j = i + 1
            while j < n and (_ident_char(src[j]) or src[j] == "." or
                             (src[j] in "+-" and src[j - 1] in "eE" and not src[i:j].lower().startswith("0x"))):
                j += 1
            out.append(src[i:j])
            i = j
            prev = "num"
            continue
        if _ident_char(c) or c == "\\" or c == "#":
            j = i + 1
            while j < n and (_ident_char(src[j]) or src[j] == "\\"):
                j += 1
            word = src[i:j]
            out.append(word)
            i = j
            # A property name (obj.return) is no keyword.
            prev = "id:" + word if not (len(out) > 1 and _last_significant(out[:-1]) == ".") else "id:"
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        out.append(c)
        prev = c
        i += 1
    if templates:
        raise ValueError("unterminated template substitution")
    return "".join(out)


def _last_significant(parts):
    for p in reversed(parts):
        s = p.strip()
        if s:
            return s[-1]
    return ""


# ---- CSS --------------------------------------------------------------------------------------

def strip_css(src):
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if c in "'\"":
            j = i + 1
            while j < n and src[j] != c:
                if src[j] == "\\":
                    j += 1
                j += 1
            out.append(src[i:j + 1])
            i = j + 1
            continue
        if c == "/" and i + 1 < n and src[i + 1] == "*":
            j = src.find("*/", i + 2)
            if j < 0:
                raise ValueError("unterminated comment in a style sheet")
            lines = src[i + 2:j].count("\n")
            out.append("\n" * lines if lines else " ")
            i = j + 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


# ---- HTML -------------------------------------------------------------------------------------

def _script_kind(open_tag):
    low = open_tag.lower()
    if "type=" not in low:
        return "js"
    for t in ("module", "text/javascript", "application/javascript"):
        if t in low:
            return "js"
    return "other"


def strip_html(src):
    out = []
    i, n = 0, len(src)
    low = src.lower()
    while i < n:
        if src.startswith("<!--", i):
            j = src.find("-->", i + 4)
            if j < 0:
                raise ValueError("unterminated HTML comment")
            out.append("\n" * src[i:j].count("\n"))
            i = j + 3
            continue
        for tag, strip in (("script", strip_js), ("style", strip_css)):
            if low.startswith("<" + tag, i) and (i + len(tag) + 1 >= n or not low[i + len(tag) + 1].isalnum()):
                close = src.find(">", i)
                if close < 0:
                    raise ValueError("unterminated <%s> tag" % tag)
                end = low.find("</" + tag, close)
                if end < 0:
                    raise ValueError("unterminated <%s> element" % tag)
                open_tag = src[i:close + 1]
                body = src[close + 1:end]
                if tag == "script" and _script_kind(open_tag) != "js":
                    stripped = body
                else:
                    stripped = strip(body)
                out.append(open_tag + stripped)
                i = end
                break
        else:
            out.append(src[i])
            i += 1
    return "".join(out)


# ---- packing ----------------------------------------------------------------------------------

def node_check(node, files):
    """Answers the list of (name, message) of files `node --check` refuses."""
    def one(path):
        r = subprocess.run([node, "--check", path], capture_output=True, text=True)
        return None if r.returncode == 0 else (path, (r.stderr or r.stdout).strip())

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(16, os.cpu_count() or 4)) as pool:
        return [x for x in pool.map(one, files) if x]


def collect(web, fonts):
    """The files to pack, as (name in the archive, path on disk), in archive order."""
    top = sorted(e for e in os.listdir(web)
                 if not e.startswith(".") and os.path.isfile(os.path.join(web, e)))
    items = [(name, os.path.join(web, name)) for name in top]
    for font in sorted(FONTS):
        for base in (os.path.join(web, "fonts"), fonts):
            if base and os.path.isfile(os.path.join(base, font)):
                items.append(("fonts/" + font, os.path.join(base, font)))
                break
        else:
            print("pack_web: font %s not found (web/fonts or %s)" % (font, fonts), file=sys.stderr)
    return items


def packed_text(name, raw):
    ext = os.path.splitext(name)[1].lower()
    strip = {".js": strip_js, ".mjs": strip_js, ".css": strip_css, ".html": strip_html}.get(ext)
    if not strip:
        return raw
    return strip(raw.decode("utf-8")).encode("utf-8")


def build_zip(items, node, strict):
    entries = []
    failed_strip = []
    for name, path in items:
        with open(path, "rb") as f:
            raw = f.read()
        try:
            data = packed_text(name, raw)
        except (ValueError, UnicodeDecodeError) as e:
            failed_strip.append((name, str(e)))
            data = raw
        entries.append((name, raw, data))
    problems = []
    for name, why in failed_strip:
        problems.append("%s: comments could not be removed (%s); packed as it is" % (name, why))
    if node:
        with tempfile.TemporaryDirectory() as tmp:
            # The scripts are ES modules, as web/package.json declares.
            for sub in ("packed", "source"):
                os.makedirs(os.path.join(tmp, sub))
                with open(os.path.join(tmp, sub, "package.json"), "w") as f:
                    f.write('{"type": "module"}\n')
            packed, source = {}, {}
            for name, raw, data in entries:
                if name.endswith(".js"):
                    p = os.path.join(tmp, "packed", name)
                    with open(p, "wb") as f:
                        f.write(data)
                    packed[p] = name
                    s = os.path.join(tmp, "source", name)
                    with open(s, "wb") as f:
                        f.write(raw)
                    source[name] = s
            bad = node_check(node, list(packed))
            if bad:
                # Tell a script the stripping broke from one that was broken already.
                before = {source[packed[p]] for p, _ in bad}
                broken_before = {p for p, _ in node_check(node, sorted(before))}
                for p, msg in bad:
                    name = packed[p]
                    if source[name] in broken_before:
                        problems.append("%s does not pass node --check:\n%s" % (name, msg))
                    else:
                        print("pack_web: removing comments broke %s:\n%s" % (name, msg), file=sys.stderr)
                        sys.exit(1)
    else:
        problems.append("node was not found: the packed scripts were not checked")
    for p in problems:
        print("pack_web: " + p, file=sys.stderr)
    if problems and strict:
        sys.exit(1)
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for name, _raw, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return buf.getvalue()


def write_source(out, blob):
    chunk = 4000
    lines = ['    "%s"' % blob[i:i + chunk] for i in range(0, len(blob), chunk)] or ['    ""']
    text = ("// The interface, packed at build time. Generated; not source.\n"
            "#include \"web/_web.hpp\"\n\n"
            "namespace pelorin::_web {\n"
            "namespace {\n"
            "const char TEXT[] =\n" + "\n".join(lines) + ";\n"
            "}  // namespace\n"
            "extern const char* const BLOB = TEXT;\n"
            "extern const std::size_t BLOB_LEN = sizeof(TEXT) - 1;\n"
            "}  // namespace pelorin::_web\n")
    tmp = out + ".part"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--web", required=True)
    ap.add_argument("--fonts", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--node", default="")
    ap.add_argument("--strict", action="store_true")
    ap.add_argument("--zip", default="", help="also write the archive here (for inspection)")
    a = ap.parse_args()
    items = collect(a.web, a.fonts)
    archive = build_zip(items, a.node, a.strict)
    if a.zip:
        with open(a.zip, "wb") as f:
            f.write(archive)
    blob = base64.b64encode(zlib.compress(archive, 9)).decode("ascii")
    write_source(a.out, blob)


if __name__ == "__main__":
    main()
