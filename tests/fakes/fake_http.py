"""What the tests' HTTP(S) stand-ins share: a quiet handler that completes a TLS handshake in its
own thread (a client that never finishes one cannot stall the accepting loop), a threading server
that ignores clients going away, and the start-up that prints "PORT <n>" once it listens on
127.0.0.1.
"""
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
        super().setup()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    root = None

    def handle_error(self, request, client_address):
        pass  # a client that went away is not the test's business


def serve(handler, port=0, cert=None, key=None, root=None):
    """Listens on 127.0.0.1 (TLS with cert and key), prints the port, serves until killed."""
    srv = Server(("127.0.0.1", port), handler)
    srv.root = root
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever(poll_interval=0.05)
