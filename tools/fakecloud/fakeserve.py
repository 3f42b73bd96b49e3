"""Serving a fake's HTTP servers for a test: shared by fakecloud.py and
tools/fakeoss/fakeoss.py.

serve() starts one server per (name, secure) pair on a loopback port the
system picks (HTTPS with TLS 1.2 at least when secure), records each port in
ports[name], prints ports as one line of JSON (the test's start-up
hand-shake) and serves until standard input closes; then the process ends.
"""

import json
import os
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer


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
