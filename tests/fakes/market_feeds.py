#!/usr/bin/env python3
"""Local stand-ins for the three public market-data sources, on 127.0.0.1 only.

Started by a test (see market_fakes.hpp) with the source it plays and a folder of files in the
source's real formats; prints "PORT <n>" once it listens and serves until it is killed.

  --source binance    GET /data/<path>                      the file <root>/<path>, else 404 (the
                                                            archive's XML "NoSuchKey" body)
  --source dukascopy  GET /datafeed/<path>                  the file <root>/<path>, else 404;
                                                            <root>/<path>.status holding a number
                                                            answers that status instead. Any request
                                                            whose User-Agent is not a browser's
                                                            (starting "Mozilla/5.0") gets 429, as
                                                            the real feed does.
  --source histdata   GET /download-free-forex-historical-data/?<query>
                                                            the page <root>/pages<query>.html
                                                            (e.g. pages/ascii/1-minute-bar-quotes/
                                                            xauusd/2024.html), else 404
                      POST /get.php                         a form with the six fields; the archive
                                                            <root>/archives/<tk>.zip. Without a
                                                            Referer from the download pages, without
                                                            the form content type, or with an unknown
                                                            token: a 200 HTML page, as the site does.
Every source:
  GET /_requests   the requests seen so far (not these), as JSON: method, path, user_agent,
                   referer, content_type, body
  --latency-ms N   waits N ms before every answer (the requests still overlap)
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SEEN = []
SEEN_LOCK = threading.Lock()
HTML_REFUSED = b"<!DOCTYPE html><html><body><p>Sorry, this file is no longer available.</p></body></html>"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        # Headers and body leave in two writes: without this, Nagle's rule holds the body back
        # until the client's delayed acknowledgement, 40 ms that no real feed adds.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def answer(self, code, body=b"", ctype="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve_file(self, path):
        root = self.server.root
        name = os.path.normpath(path.lstrip("/"))
        full = os.path.join(root, name)
        if name.startswith("..") or not os.path.isfile(full):
            return False
        with open(full, "rb") as f:
            self.answer(200, f.read())
        return True

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_requests":
            with SEEN_LOCK:
                data = json.dumps(SEEN).encode()
            self.answer(200, data, "application/json")
            return
        with SEEN_LOCK:
            SEEN.append({
                "method": self.command,
                "path": self.path,
                "user_agent": self.headers.get("User-Agent", ""),
                "referer": self.headers.get("Referer", ""),
                "content_type": self.headers.get("Content-Type", ""),
                "body": body.decode("latin-1"),
            })
        if self.server.latency:
            time.sleep(self.server.latency)
        getattr(self, "source_" + self.server.source)(url, body)

    # -- the sources -------------------------------------------------------------------------
    def source_binance(self, url, body):
        if url.path.startswith("/data/") and self.serve_file(url.path[len("/data/"):]):
            return
        self.answer(404, b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchKey</Code>"
                         b"<Message>The specified key does not exist.</Message></Error>", "application/xml")

    def source_dukascopy(self, url, body):
        if not self.headers.get("User-Agent", "").startswith("Mozilla/5.0"):
            self.answer(429, b"Too Many Requests", "text/plain")
            return
        if url.path.startswith("/datafeed/"):
            rest = url.path[len("/datafeed/"):]
            status = os.path.join(self.server.root, os.path.normpath(rest) + ".status")
            if not rest.startswith("..") and os.path.isfile(status):
                with open(status) as f:
                    self.answer(int(f.read().strip()), b"not now", "text/plain")
                return
            if self.serve_file(rest):
                return
        self.answer(404, b"", "text/plain")

    def source_histdata(self, url, body):
        if self.command == "GET" and url.path == "/download-free-forex-historical-data/":
            if url.query.startswith("/") and self.serve_file("pages" + url.query + ".html"):
                return
            self.answer(404, b"<html><body>Not Found</body></html>", "text/html")
            return
        if self.command == "POST" and url.path == "/get.php":
            referer = self.headers.get("Referer", "")
            form = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True)
            good = ("/download-free-forex-historical-data/?/ascii/" in referer
                    and self.headers.get("Content-Type", "") == "application/x-www-form-urlencoded"
                    and form.get("tk", [""])[0])
            if good:
                tk = form["tk"][0]
                if "/" not in tk and self.serve_file("archives/" + tk + ".zip"):
                    return
            self.answer(200, HTML_REFUSED, "text/html")
            return
        self.answer(404, b"<html><body>Not Found</body></html>", "text/html")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True, choices=["binance", "dukascopy", "histdata"])
    ap.add_argument("--root", required=True)
    ap.add_argument("--latency-ms", type=float, default=0)
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.source = args.source
    srv.root = args.root
    srv.latency = args.latency_ms / 1000.0
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    sys.exit(main())
