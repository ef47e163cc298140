#!/usr/bin/env python3
"""A small HTTP(S) server for the tests, on 127.0.0.1 only.

Started by a test (see http_fake.hpp); prints "PORT <n>" on standard output once it listens and
serves until it is killed. With --cert/--key it speaks TLS; with --root it serves the files of that
folder under /file/<name> (with Range requests), so source readers can be given files in their real
formats.

Paths:
  /status/<code>             that status, body "status <code>"
  /bytes/<n>                 n bytes of a pattern (byte i is i % 251), Range honoured
                             (?norange=1: a Range request is answered 200 with the whole body)
  /unsized/<n>               n bytes with no Content-Length (the connection closes after them)
  /short/<n>/<sent>          announces n bytes, sends <sent>, closes
  /reset/<n>/<sent>          announces n bytes, sends <sent>, then resets the connection
  /flaky/<key>/<k>/<code>    the first k requests of <key> answer <code> ("cut": a body cut short),
                             the later ones 200 "ok"
  /hits/<key>                how many requests /flaky/<key>/... and /count/<key> have had
  /count/<key>               200 "ok", counted under <key>
  /cutonce/<key>/<n>         n pattern bytes; the first request of <key> is cut after half of
                             them, the later ones honour Range
  /geo                       403 unless the request came through a proxy (a Via header, or a
                             peer other than 127.0.0.1), then the /echo record
  /trickle/<k>/<ms>          k bytes of the pattern, one every <ms> milliseconds
                             (/trickle/<k>/<ms>/<step>: <step> bytes at a time; any further
                             path is ignored); counted under the key "trickle"
  /trickle-head/<ms>         a status line, then header lines without end, one byte every <ms>
                             milliseconds
  /endless                   a 200 in chunked encoding whose chunks never end
  /hang                      reads the request and never answers
  /echo                      200 with a JSON record of the request: method, path, headers, body, peer
                             (/echo/<code>: that status with the same record; PUT is read like POST)
  /redirect?to=<url>         302 to <url> (&status=<code>: that redirect status; &wait=<ms>: after
                             that long)
  /file/<name>               a file of --root, Range honoured
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

from fake_http import QuietHandler, serve

HITS = {}
HITS_LOCK = threading.Lock()
BLOCK = bytes(i % 251 for i in range(251 * 4096))  # a whole number of pattern periods


def hit(key):
    with HITS_LOCK:
        HITS[key] = HITS.get(key, 0) + 1
        return HITS[key]


class Handler(QuietHandler):
    server_version = "fake"

    # -- helpers ---------------------------------------------------------------------------
    def answer(self, code, body=b"", headers=None, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def pattern(self, start, end):
        """Writes pattern bytes [start, end)."""
        pos = start
        period = 251
        while pos < end:
            off = pos % period
            take = min(end - pos, len(BLOCK) - off)
            self.wfile.write(memoryview(BLOCK)[off:off + take])
            pos += take

    def ranged(self, size, write, allow_range=True):
        rng = self.headers.get("Range")
        start, end = 0, size
        code = 200
        if rng and allow_range and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a) if a else 0
            end = min(int(b) + 1, size) if b else size
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            code = 206
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start))
        self.send_header("Accept-Ranges", "bytes")
        if code == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.end_headers()
        write(start, end)

    def echo(self, data, code=200):
        record = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": data.decode("latin-1"),
            "peer": self.client_address[0],
        }
        self.answer(code, json.dumps(record).encode(), ctype="application/json")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    # -- routes ----------------------------------------------------------------------------
    def do_POST(self):
        self.do_GET()

    def do_PUT(self):
        self.do_GET()

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = [p for p in url.path.split("/") if p]
        data = self.body() if self.command in ("POST", "PUT") else b""
        head = parts[0] if parts else ""
        if head == "status":
            code = int(parts[1])
            self.answer(code, ("status %d" % code).encode())
        elif head == "bytes":
            n = int(parts[1])
            self.ranged(n, self.pattern, allow_range="norange" not in query)
        elif head == "unsized":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.pattern(0, n)
            self.close_connection = True
        elif head in ("short", "reset"):
            n, sent = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.pattern(0, sent)
            self.wfile.flush()
            self.close_connection = True
            if head == "short":
                self.request.shutdown(socket.SHUT_RDWR)
            else:
                # A zero linger makes the close a reset, not an orderly end.
                self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.request.close()
        elif head == "flaky":
            key, k, what = parts[1], int(parts[2]), parts[3]
            if hit(key) <= k:
                if what == "cut":
                    self.send_response(200)
                    self.send_header("Content-Length", "100")
                    self.end_headers()
                    self.wfile.write(b"x" * 10)
                    self.wfile.flush()
                    self.close_connection = True
                    self.request.shutdown(socket.SHUT_RDWR)
                else:
                    self.answer(int(what), b"not now")
            else:
                self.answer(200, b"ok")
        elif head == "cutonce":
            key, n = parts[1], int(parts[2])
            if hit(key) == 1:
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.pattern(0, n // 2)
                self.wfile.flush()
                self.close_connection = True
                self.request.shutdown(socket.SHUT_RDWR)
            else:
                self.ranged(n, self.pattern)
        elif head == "geo":
            if "Via" not in self.headers and self.client_address[0] == "127.0.0.1":
                self.answer(403, b"not from here")
            else:
                self.echo(data)
        elif head == "count":
            hit(parts[1])
            self.answer(200, b"ok")
        elif head == "hits":
            with HITS_LOCK:
                n = HITS.get(parts[1], 0)
            self.answer(200, str(n).encode())
        elif head == "trickle":
            k, ms = int(parts[1]), int(parts[2])
            step = int(parts[3]) if len(parts) > 3 and parts[3].isdigit() else 1
            hit("trickle")
            self.send_response(200)
            self.send_header("Content-Length", str(k))
            self.end_headers()
            for i in range(0, k, step):
                time.sleep(ms / 1000)
                self.pattern(i, min(k, i + step))
                self.wfile.flush()
        elif head == "trickle-head":
            ms = int(parts[1])
            self.close_connection = True
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.wfile.flush()
            while True:
                for byte in b"X-Slow: 1\r\n":
                    time.sleep(ms / 1000)
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
        elif head == "endless":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n" % len(BLOCK) + BLOCK + b"\r\n"
            while True:
                self.wfile.write(chunk)
        elif head == "hang":
            self.close_connection = True
            time.sleep(3600)
        elif head == "echo":
            self.echo(data, int(parts[1]) if len(parts) > 1 else 200)
        elif head == "redirect":
            code = int(query.get("status", ["302"])[0])
            time.sleep(int(query.get("wait", ["0"])[0]) / 1000)
            self.answer(code, b"moved elsewhere", {"Location": query["to"][0]})
        elif head == "file" and self.server.root:
            name = os.path.normpath("/".join(parts[1:]))
            path = os.path.join(self.server.root, name)
            if name.startswith("..") or not os.path.isfile(path):
                self.answer(404, b"no such file")
                return
            size = os.path.getsize(path)
            with open(path, "rb") as f:
                def write(start, end):
                    f.seek(start)
                    left = end - start
                    while left > 0:
                        chunk = f.read(min(left, 1 << 20))
                        if not chunk:
                            break
                        self.wfile.write(chunk)
                        left -= len(chunk)
                self.ranged(size, write)
        else:
            self.answer(404, b"no such path")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--root")
    args = ap.parse_args()
    serve(Handler, port=args.port, cert=args.cert, key=args.key, root=args.root)


if __name__ == "__main__":
    sys.exit(main())
