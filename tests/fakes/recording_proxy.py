#!/usr/bin/env python3
"""An HTTP proxy for the tests, on 127.0.0.1 only, that writes down every request it carries.

    recording_proxy.py --record FILE

Prints "PORT <n>" once it listens and serves until killed. Each request is appended to FILE as
one line, "<METHOD> <target>", before it is passed on: the absolute address of a plain request,
"host:port" of a CONNECT. A plain request is passed on with its body and its answer comes back
whole (the connection then closes); a CONNECT becomes a tunnel of bytes both ways.
"""
import argparse
import socket
import socketserver
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def pipe(a, b):
    try:
        while True:
            chunk = a.recv(65536)
            if not chunk:
                break
            b.sendall(chunk)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head, rest = read_head(self.request)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, _version = (lines[0].split(" ") + ["", ""])[:3]
        with LOCK, open(self.server.record, "a", encoding="utf-8") as f:
            f.write(f"{method} {target}\n")
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            try:
                up = socket.create_connection((host.strip("[]"), int(port)))
            except OSError:
                self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
            t = threading.Thread(target=pipe, args=(up, self.request), daemon=True)
            t.start()
            pipe(self.request, up)
            t.join()
            return
        url = urllib.parse.urlsplit(target)
        headers = [h for h in lines[1:] if h and not h.lower().startswith(("proxy-", "connection:"))]
        length = 0
        for h in headers:
            name, _, value = h.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = rest
        while len(body) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            body += chunk
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        out = f"{method} {path} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in headers) + "Connection: close\r\n\r\n"
        try:
            up = socket.create_connection((url.hostname, url.port or 80))
        except OSError:
            self.request.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        up.sendall(out.encode("latin-1") + body[:length])
        pipe(up, self.request)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    args = ap.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.record = args.record
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
