"""Serving a fake's HTTP servers for a test: shared by fakecloud.py and
tools/fakeoss/fakeoss.py.

FakeHandler is the request handler both build on: quiet, HTTP/1.1, every
method handed to the subclass's serve(method), replies with a length, and
the two fault helpers (taking a fault that may be limited to some requests,
and dropping the connection without an answer).

serve() starts one server per (name, secure) pair on a loopback port the
system picks (HTTPS with TLS 1.2 at least when secure), records each port in
ports[name], prints ports as one line of JSON (the test's start-up
hand-shake) and serves until standard input closes; then the process ends.
"""

import json
import os
import socket
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def send(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def drop(self):
        """Ends the connection without an answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def take_fault(state, keys):
    """The first fault in state.faults under one of keys, counting down its
    "times" and removing it once used up. Call with state.lock held."""
    fault = next((state.faults[k] for k in keys if k in state.faults), None)
    if fault and fault.get("times") is not None:
        fault["times"] -= 1
        if fault["times"] <= 0:
            state.faults = {k: v for k, v in state.faults.items() if v is not fault}
    return fault


def serve(names, make_handler, cert, key, ports):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)

    servers = {}
    for name, secure in names:
        srv = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(name))
        srv.daemon_threads = True
        if secure:
            srv.socket = tls.wrap_socket(srv.socket, server_side=True)
        servers[name] = srv
        ports[name] = srv.server_address[1]
    for srv in servers.values():
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps(ports), flush=True)
    sys.stdin.read()  # until the test closes our input
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
