#!/usr/bin/python3
"""A local stand-in for the update service of the Tessel client and upgrader.

One HTTP server on 127.0.0.1, on a port the system picks. It answers
"appservice?method=getnonce", "checkupgrade" and "downloadfile" under any base
path. Nonces are single-use; the order of every request's parameters and its
signature are checked (recomputed here, sharing no code with the programs),
and a request that fails a check is answered with status 403 and a JSON body
{"code": 403, "msg": <why>}.

Start: fakeupdate.py --scenario FILE [--cert CERT --key KEY]
With a certificate and key it speaks HTTPS (TLS 1.2 or newer) instead. The
first line printed is {"port": N}; the server stops when standard input
closes. Scenario file:

    {
      "sign_key": "11 characters", "app_bundle": "...",
      "check": {"code": 200, "msg": "", "data": {...}},  # reply to a valid checkupgrade
      "files": {                                       # what downloadfile serves
        "update.zip": {"path": "/some/file.zip"}         # a ZIP given as a file
        "other.zip": {"entries": [                       # or built from entries
            {"name": "Tessel", "source": "/path/of/content", "mode": 493},
            {"name": "data/readme.txt", "text": "v2"}]},
        "broken.zip": {"text": "not a zip"}              # or any bytes as text
      }
    }

Control requests under /_fake/ on the same port:
    GET  /_fake/log      every request: method, parameters in order, status, verdict
    GET  /_fake/state    {"nonces": outstanding nonces, "files": {name: size}}
    POST /_fake/faults   {"<method>": fault, ...} replaces the faults; a fault is
                         {"status": N} (that status, with "body" if given),
                         {"body": "text"} (status 200 with that body),
                         {"drop": true} (connection closed without a reply) or
                         {"nolength": true} (the normal reply without a length,
                         ended by closing the connection)
    POST /_fake/check    replaces the checkupgrade reply
    POST /_fake/clear    empties the log
"""

import argparse
import hashlib
import io
import json
import re
import secrets
import ssl
import sys
import threading
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def md5_upper(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


class Reject(Exception):
    def __init__(self, verdict):
        super().__init__(verdict)
        self.verdict = verdict


def build_file(recipe):
    """The bytes of a file the scenario's "files" names, made as its recipe says."""
    if "path" in recipe:
        with open(recipe["path"], "rb") as f:
            return f.read()
    if "text" in recipe:
        return recipe["text"].encode("utf-8")
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for e in recipe["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3
            info.external_attr = (e.get("mode", 0o644) & 0xFFFF) << 16
            if "source" in e:
                with open(e["source"], "rb") as f:
                    data = f.read()
            else:
                data = e.get("text", "").encode("utf-8")
            z.writestr(info, data)
    return buf.getvalue()


class Service:
    def __init__(self, scenario):
        self.lock = threading.Lock()
        self.sign_key = scenario["sign_key"]
        self.app_bundle = scenario["app_bundle"]
        self.check = scenario.get("check", {"code": 200, "msg": "", "data": {"havenewversion": False}})
        self.files = {name: build_file(recipe) for name, recipe in scenario.get("files", {}).items()}
        self.nonces = {}  # request_id -> nonce, removed when used
        self.faults = {}
        self.log = []

    def issue_nonce(self):
        with self.lock:
            request_id = secrets.token_hex(8)
            nonce = secrets.token_hex(8)
            self.nonces[request_id] = nonce
            return request_id, nonce

    def take_nonce(self, request_id):
        with self.lock:
            nonce = self.nonces.pop(request_id, None)
        if nonce is None:
            raise Reject("unknown or used request_id")
        return nonce

    def verify(self, pairs, names, signed):
        if [k for k, _ in pairs] != names:
            raise Reject("parameters %s, expected %s" % ([k for k, _ in pairs], names))
        p = dict(pairs)
        nonce = self.take_nonce(p["request_id"])
        text = "".join(k + "=" + p[k] for k in sorted(signed)) + nonce + self.sign_key
        if p["sign"] != md5_upper(text):
            raise Reject("bad signature")
        return p

    def answer(self, method, pairs):
        """(status, body bytes, content type) for a request that passed its checks."""
        if method == "getnonce":
            if [k for k, _ in pairs] != ["method"]:
                raise Reject("unexpected parameters")
            request_id, nonce = self.issue_nonce()
            return 200, json.dumps({"request_id": request_id, "nonce": nonce}).encode(), "application/json"
        if method == "checkupgrade":
            p = self.verify(pairs, ["method", "request_id", "appbundle", "version", "sign"],
                            ["appbundle", "method", "request_id", "version"])
            if p["appbundle"] != self.app_bundle:
                raise Reject("unknown appbundle")
            if not re.fullmatch(r"\d+\.\d+\.\d+\.\d+", p["version"]):
                raise Reject("version is not four numbers")
            with self.lock:
                reply = self.check
            return 200, json.dumps(reply, ensure_ascii=False).encode("utf-8"), "application/json"
        if method == "downloadfile":
            p = self.verify(pairs, ["method", "request_id", "sign", "filename"],
                            ["filename", "method", "request_id"])
            data = self.files.get(p["filename"])
            if data is None:
                return 404, json.dumps({"code": 404, "msg": "no such file"}).encode(), "application/json"
            return 200, data, "application/zip"
        raise Reject("unknown method")


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            pass

        def send(self, status, body, content_type="application/json", length=True):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            if status in (204, 304):
                self.end_headers()
                return
            if length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path.startswith("/_fake/"):
                return self.control("GET", url.path)
            entry = {"path": url.path, "query": url.query}
            try:
                if not url.path.endswith("/appservice"):
                    raise Reject("unknown path")
                try:
                    pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True,
                                                   strict_parsing=True, errors="strict")
                except (ValueError, UnicodeDecodeError):
                    raise Reject("malformed query")
                entry["params"] = pairs
                method = pairs[0][1] if pairs and pairs[0][0] == "method" else ""
                entry["method"] = method
                with service.lock:
                    fault = service.faults.get(method, {})
                if fault.get("drop"):
                    entry.update(status=0, verdict="dropped")
                    self.record(entry)
                    self.close_connection = True
                    return
                if "status" in fault or "body" in fault:
                    status = fault.get("status", 200)
                    entry.update(status=status, verdict="fault")
                    self.record(entry)
                    return self.send(status, fault.get("body", "").encode("utf-8"))
                status, body, ctype = service.answer(method, pairs)
                entry.update(status=status, verdict="ok")
                self.record(entry)
                self.send(status, body, ctype, length=not fault.get("nolength"))
            except Reject as r:
                entry.update(status=403, verdict=r.verdict)
                self.record(entry)
                self.send(403, json.dumps({"code": 403, "msg": r.verdict}).encode())

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            self.control("POST", url.path)

        def record(self, entry):
            with service.lock:
                service.log.append(entry)

        def control(self, method, path):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if method == "GET" and path == "/_fake/log":
                with service.lock:
                    return self.send(200, json.dumps(service.log).encode())
            if method == "GET" and path == "/_fake/state":
                with service.lock:
                    state = {"nonces": len(service.nonces),
                             "files": {k: len(v) for k, v in service.files.items()}}
                return self.send(200, json.dumps(state).encode())
            if method == "POST" and path == "/_fake/faults":
                with service.lock:
                    service.faults = json.loads(raw or b"{}")
                return self.send(200, b"{}")
            if method == "POST" and path == "/_fake/check":
                with service.lock:
                    service.check = json.loads(raw)
                return self.send(200, b"{}")
            if method == "POST" and path == "/_fake/clear":
                with service.lock:
                    service.log = []
                return self.send(200, b"{}")
            self.send(404, b"{}")

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        service = Service(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(service))
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # refused handshakes, dropped clients
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.minimum_version = ssl.TLSVersion.TLSv1_2
        tls.load_cert_chain(args.cert, args.key)
        server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()  # runs until standard input closes
    server.shutdown()


if __name__ == "__main__":
    main()
