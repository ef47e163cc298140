#!/usr/bin/env python3
"""A stand-in for an S3 bucket's listing (ListObjects, version 1), on 127.0.0.1 only.

  s3_listing.py KEYS_FILE [--page N]

KEYS_FILE holds the bucket's keys, one a line. GET /<bucket>?prefix=P&delimiter=D&marker=M answers
a ListBucketResult page of at most N entries (keys and common prefixes together, in key order),
with IsTruncated and, when a delimiter was given, NextMarker, as the real bucket does. Prints
"PORT <n>" once it listens and serves until it is killed.
"""
import argparse
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

KEYS = []
PAGE = 1000


def listing(bucket, prefix, delim, marker, most):
    entries, seen = [], set()
    for k in KEYS:
        if not k.startswith(prefix):
            continue
        rest = k[len(prefix):]
        if delim and delim in rest:
            cp = prefix + rest[:rest.index(delim) + len(delim)]
            if cp not in seen:
                seen.add(cp)
                entries.append((cp, True))
        else:
            entries.append((k, False))
    entries = [e for e in sorted(entries) if e[0] > marker and not (e[1] and marker.startswith(e[0]))]
    page, truncated = entries[:most], len(entries) > most
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
           f"<Name>{escape(bucket)}</Name><Prefix>{escape(prefix)}</Prefix><Marker>{escape(marker)}</Marker>",
           f"<MaxKeys>{most}</MaxKeys>"]
    if delim:
        out.append(f"<Delimiter>{escape(delim)}</Delimiter>")
    out.append(f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>")
    if truncated and delim:
        out.append(f"<NextMarker>{escape(page[-1][0])}</NextMarker>")
    for name, is_prefix in page:
        if not is_prefix:
            out.append(f"<Contents><Key>{escape(name)}</Key><Size>1</Size></Contents>")
    for name, is_prefix in page:
        if is_prefix:
            out.append(f"<CommonPrefixes><Prefix>{escape(name)}</Prefix></CommonPrefixes>")
    out.append("</ListBucketResult>")
    return "".join(out).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        body = listing(url.path.strip("/"), q.get("prefix", ""), q.get("delimiter", ""), q.get("marker", ""),
                       min(PAGE, int(q.get("max-keys", PAGE))))
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    global KEYS, PAGE
    ap = argparse.ArgumentParser()
    ap.add_argument("keys")
    ap.add_argument("--page", type=int, default=1000)
    a = ap.parse_args()
    with open(a.keys, encoding="utf-8") as f:
        KEYS = sorted(line.strip() for line in f if line.strip())
    PAGE = a.page
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
