#!/usr/bin/env python3
"""A scripted stand-in of the maker's web host, on 127.0.0.1 only (HTTP, or HTTPS with --cert/--key).

Prints "PORT <n>" once it listens. A test scripts the answers by path (the query left out):
  POST /_script   {"<path>": {"status": 200, "body": "...", "size": n (n bytes of "x" instead of body),
                   "delay_ms": d (before the head), "trickle_ms": t (the body one byte every t ms),
                   "location": "..." (a Location header)}}; replaces the whole script
  GET /_requests  every request seen: {"path" (with its query), "headers": {lower-case name: value}}
An unscripted path answers 404 {"error": "no such thing"}.
"""
import argparse
import json
import sys
import threading
import time

from fake_http import QuietHandler, serve

LOCK = threading.Lock()
SCRIPT = {}
SEEN = []


class Handler(QuietHandler):
    server_version = "fake-web"

    def send(self, code, body, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        return body

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n)
        if self.path == "/_script":
            with LOCK:
                SCRIPT.clear()
                SCRIPT.update(json.loads(data or b"{}"))
            self.wfile.write(self.send(200, b"{}"))
            return
        self.wfile.write(self.send(404, b'{"error": "no such thing"}'))

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                body = json.dumps(SEEN).encode()
            self.wfile.write(self.send(200, body))
            return
        headers = {}
        for k, v in self.headers.items():
            k = k.lower()
            headers[k] = headers[k] + "; " + v if k in headers else v
        with LOCK:
            SEEN.append({"path": self.path, "headers": headers})
            plan = SCRIPT.get(self.path.split("?", 1)[0])
        if plan is None:
            self.wfile.write(self.send(404, b'{"error": "no such thing"}'))
            return
        time.sleep(plan.get("delay_ms", 0) / 1000)
        body = b"x" * plan["size"] if "size" in plan else plan.get("body", "").encode()
        extra = [("Location", plan["location"])] if "location" in plan else []
        self.send(plan.get("status", 200), body, extra)
        try:
            if plan.get("trickle_ms"):
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(plan["trickle_ms"] / 1000)
            else:
                self.wfile.write(body)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    serve(Handler, cert=args.cert, key=args.key)


if __name__ == "__main__":
    sys.exit(main())
