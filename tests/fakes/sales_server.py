#!/usr/bin/env python3
"""A stand-in for the sales server on 127.0.0.1, for tests only.

    sales_server.py --record FILE [--answers 200,500,slow,never] [--slow SECONDS]
                    [--cert PEM --key PEM]

With --cert/--key it speaks TLS. Prints the port it listens on as the first line of standard output, then serves until killed.
Each request takes the next answer of --answers (the last one repeats):
  a number  answer that status with a small JSON body
  slow      wait --slow seconds (default 3), then answer 200
  never     read the request and never answer
Every request is appended to FILE as one JSON line before it is answered:
{"method", "path", "headers": {name: value}, "body": text}.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--answers", default="200")
    ap.add_argument("--slow", type=float, default=3.0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    answers = args.answers.split(",")
    lock = threading.Lock()
    count = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with lock:
                answer = answers[min(count[0], len(answers) - 1)]
                count[0] += 1
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": {k: v for k, v in self.headers.items()},
                                        "body": body}) + "\n")
            if answer == "never":
                time.sleep(3600)
                return
            status = 200
            if answer == "slow":
                time.sleep(args.slow)
            else:
                status = int(answer)
            out = json.dumps({"ok": 200 <= status < 300}).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        do_POST = handle_any
        do_GET = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
