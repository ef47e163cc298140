#!/usr/bin/env python3
"""A history server (mirror) for the tests, on 127.0.0.1 only: the files of --root, served at /.

Prints "PORT <n>" once it listens and serves until killed. Before each request it reads
<root>/_script.json, {"<path without the leading />": [action, ...]}: the n-th request of a path
takes the n-th action, and every request after the last action is served plainly. Actions:
  "ok"            the file
  "<code>"        that status (404, 403, 451, 500, ...), body "status <code>"
  "hang"          reads the request and never answers
  "extra"         the file and one byte more
  "other"         the file with its last byte changed
  "cut"           announces the file's length, sends half of it, closes
  "delay:<ms>"    waits, then the file
GET /_hits answers {"<path>": requests so far}.
"""
import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HITS = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        if name == "_hits":
            with LOCK:
                self.send(200, json.dumps(HITS).encode())
            return
        with LOCK:
            HITS[name] = HITS.get(name, 0) + 1
            n = HITS[name]
        try:
            with open(os.path.join(ROOT, "_script.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        actions = script.get(name, [])
        action = actions[n - 1] if n <= len(actions) else "ok"
        if action == "hang":
            time.sleep(3600)
            return
        if action.startswith("delay:"):
            time.sleep(int(action[6:]) / 1000)
            action = "ok"
        if action.isdigit():
            self.send(int(action), b"status " + action.encode())
            return
        path = os.path.join(ROOT, name)
        if ".." in name.split("/") or not os.path.isfile(path):
            self.send(404, b"not here")
            return
        with open(path, "rb") as f:
            body = f.read()
        if action == "extra":
            body += b"x"
        elif action == "other" and body:
            body = body[:-1] + bytes([body[-1] ^ 1])
        elif action == "cut":
            self.send(200, body[: len(body) // 2], length=len(body))
            self.close_connection = True
            return
        self.send(200, body)


def main():
    global ROOT
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    ROOT = p.parse_args().root
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
