#!/usr/bin/python3
"""A local stand-in for the SIM-card service, the cloud log service, the
message node's storage-token requests and the object storage, for the
Tessel client's tests.

Four servers on loopback ports the system picks:
  sim   HTTPS  POST /IotCardManage/getTrafficBalance
  log   HTTP   GET  /logstores/nexa (the GetLogs query, request signature checked)
  node  HTTP   GET  /message/nonce?method=get, POST /message/sts (temporary
               storage credentials); also the control requests under /_fake/
  oss   HTTP   objects, virtual-host style: Host "<bucket>.localhost:<port>";
               GET and PUT signed in the Authorization header with the
               security-token header, or GET by a signed link

Every request's fields, headers and signatures are recomputed here; a failed
check is answered with an error status and a verdict in the log. Faults are
injected per path (status, raw body, dropped connection, times).

Start: fakeoss.py --scenario FILE --cert CERT --key KEY
The first line printed is a JSON object with the four ports; the servers stop
when standard input closes.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakecloud"))
import fakeserve  # noqa: E402  (beside fakecloud.py)

DAYS = ("Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
LOG_DATE = re.compile(r"^(%s), ([1-9]|[12][0-9]|3[01]) (%s) \d{4} \d\d:\d\d:\d\d GMT$" % ("|".join(DAYS), "|".join(MONTHS)))
HTTP_DATE = re.compile(r"^(%s), \d\d (%s) \d{4} \d\d:\d\d:\d\d GMT$" % ("|".join(DAYS), "|".join(MONTHS)))
BATTERY_QUERY = re.compile(r'^(.+) and __source__:"BatIpc"$')


def md5_hex(text, upper):
    h = hashlib.md5(text.encode("utf-8")).hexdigest()
    return h.upper() if upper else h


def hmac_b64(key, text):
    return base64.b64encode(hmac.new(key.encode("utf-8"), text.encode("utf-8"), hashlib.sha1).digest()).decode()


class Reject(Exception):
    def __init__(self, status, verdict):
        super().__init__(verdict)
        self.status = status
        self.verdict = verdict


def check(cond, verdict, status=400):
    if not cond:
        raise Reject(status, verdict)


def expect(pairs, names):
    got = [k for k, _ in pairs]
    check(got == names, "fields %s, expected %s" % (got, names))
    return dict(pairs)


class Services:
    def __init__(self, sc):
        self.lock = threading.Lock()
        self.sim_app_id = sc.get("sim_app_id", "")
        self.sim_salt = sc.get("sim_salt", "")
        self.sim_cards = sc.get("sim_cards", {})
        self.sim_replies = sc.get("sim_replies", {})
        self.log_key_id = sc.get("log_key_id", "")
        self.log_key_secret = sc.get("log_key_secret", "")
        self.logs = sc.get("logs", {})
        self.api_code = sc.get("api_code", "")
        self.check_expires = sc.get("check_expires", True)
        self.objects = {}
        for name, value in sc.get("objects", {}).items():
            self.objects[name] = base64.b64decode(value["b64"]) if "b64" in value else value["text"].encode("utf-8")
        self.buckets = set(sc.get("buckets", []))
        # token -> {"id", "secret", "kind": "read" | "write" | "link"}
        self.credentials = {}
        for c in sc.get("read_credentials", []):
            self.credentials[c["token"]] = {"id": c["id"], "secret": c["secret"], "kind": "link"}
        self.nonces = {}
        self.faults = {}
        self.log = []
        self.ports = {}

    # ---- SIM-card service ----
    def sim(self, form):
        f = expect(form, ["appBound", "orielid", "lang", "sign"])
        check(f["appBound"] == self.sim_app_id, "wrong appBound")
        check(f["lang"] == "zh", "lang must be zh")
        want = md5_hex("appBound" + f["appBound"] + "orielid" + f["orielid"] + "langzh" + self.sim_salt, False)
        check(f["sign"] == want, "wrong sign", 401)
        if f["orielid"] in self.sim_replies:
            return 200, self.sim_replies[f["orielid"]]
        if f["orielid"] in self.sim_cards:
            return 200, {"ack": 200, "data": self.sim_cards[f["orielid"]]}
        return 200, {"ack": 404, "msg": "no SIM card"}

    # ---- log service ----
    def get_logs(self, path, query, headers):
        q = expect(query, ["from", "offset", "query", "reverse", "to", "type"])
        check(q["offset"] == "0" and q["reverse"] == "true" and q["type"] == "log", "fixed values")
        frm, to = int(q["from"]), int(q["to"])
        check(to - frm == 15 * 86400, "from must be 15 days before to")
        m = BATTERY_QUERY.match(q["query"])
        check(m is not None, "query must name the device and the BatIpc source")
        check(headers.get("x-log-apiversion") == "0.6.0", "x-log-apiversion")
        check(headers.get("x-log-signaturemethod") == "hmac-sha1", "x-log-signaturemethod")
        check(headers.get("Accept") == "application/json", "Accept")
        date = headers.get("Date", "")
        check(LOG_DATE.match(date) is not None, "Date format: " + date)
        check(headers.get("Host") in ("localhost:%d" % self.ports["log"], "127.0.0.1:%d" % self.ports["log"]), "Host")
        resource = path + "?" + "&".join("%s=%s" % kv for kv in query)
        to_sign = "GET\n\n\n" + date + "\nx-log-apiversion:0.6.0\nx-log-signaturemethod:hmac-sha1\n" + resource
        want = "LOG %s:%s" % (self.log_key_id, hmac_b64(self.log_key_secret, to_sign))
        check(headers.get("Authorization") == want, "wrong signature", 401)
        return 200, self.logs.get(m.group(1), [])

    # ---- message node: nonce and storage tokens ----
    def nonce(self, query):
        q = expect(query, ["method"])
        check(q["method"] == "get", "method must be get")
        n, rid = secrets.token_hex(8), secrets.token_hex(6)
        self.nonces[rid] = n
        return 200, {"nonce": n, "request_id": rid}

    def sts(self, form):
        f = expect(form, ["method", "request_id", "verify", "type"])
        check(f["method"] == "token", "method must be token")
        n = self.nonces.pop(f["request_id"], None)
        check(n is not None, "unknown or used request_id", 401)
        check(f["verify"] == md5_hex(n.upper() + f["request_id"].upper() + self.api_code, True), "wrong verify", 401)
        check(f["type"] in ("1", "2"), "type must be 1 or 2")
        kind = "read" if f["type"] == "2" else "write"
        cred = {"id": "STS." + secrets.token_hex(8), "secret": secrets.token_hex(15), "kind": kind}
        token = "tok/" + secrets.token_urlsafe(24) + "+="
        self.credentials[token] = cred
        prefix = "app_" if kind == "read" else "device_"
        return 200, {prefix + "access_key_id": cred["id"], prefix + "access_key_secret": cred["secret"],
                     prefix + "security_token": token, "expiration": int(time.time()) + 3600}

    # ---- object storage ----
    def bucket_of(self, host):
        port = self.ports["oss"]
        suffix = ".localhost:%d" % port
        check(host.endswith(suffix) and len(host) > len(suffix), "Host must be <bucket>.localhost:port", 400)
        bucket = host[: -len(suffix)]
        check(bucket in self.buckets, "no such bucket", 404)
        return bucket

    def object_request(self, method, raw_path, query, headers, body):
        bucket = self.bucket_of(headers.get("Host", ""))
        key = urllib.parse.unquote(raw_path[1:])
        check(key != "", "no object key")
        if query:
            # A signed link.
            q = dict(query)
            check(method == "GET", "a signed link only reads")
            check([k for k, _ in query] == ["security-token", "OSSAccessKeyId", "Expires", "Signature"],
                  "link parameters")
            cred = self.credentials.get(q["security-token"])
            check(cred is not None and cred["id"] == q["OSSAccessKeyId"], "unknown credentials", 403)
            to_sign = "GET\n\n\n%s\n/%s/%s?security-token=%s" % (q["Expires"], bucket, key, q["security-token"])
            check(q["Signature"] == hmac_b64(cred["secret"], to_sign), "wrong signature", 403)
            if self.check_expires:
                check(int(q["Expires"]) > time.time(), "link expired", 403)
        else:
            auth = headers.get("Authorization", "")
            check(auth.startswith("OSS ") and ":" in auth, "no OSS authorization", 403)
            key_id, sig = auth[4:].split(":", 1)
            token = headers.get("x-oss-security-token", "")
            cred = self.credentials.get(token)
            check(cred is not None and cred["id"] == key_id, "unknown credentials", 403)
            date = headers.get("Date", "")
            check(HTTP_DATE.match(date) is not None, "Date format: " + date)
            ctype = headers.get("Content-Type", "")
            to_sign = "%s\n%s\n%s\n%s\nx-oss-security-token:%s\n/%s/%s" % (
                method, headers.get("Content-MD5", ""), ctype, date, token, bucket, key)
            check(sig == hmac_b64(cred["secret"], to_sign), "wrong signature", 403)
            if method == "PUT":
                check(cred["kind"] == "write", "credentials may not write", 403)
        name = bucket + "/" + key
        if method == "PUT":
            self.objects[name] = body
            return 200, b""
        if name not in self.objects:
            raise Reject(404, "NoSuchKey")
        return 200, self.objects[name]

    def handle(self, server, method, url, raw_path, query, form, headers, body):
        if server == "sim" and method == "POST" and url.path == "/IotCardManage/getTrafficBalance":
            return self.sim(form)
        if server == "log" and method == "GET" and url.path == "/logstores/nexa":
            return self.get_logs(url.path, query, headers)
        if server == "node" and method == "GET" and url.path == "/message/nonce":
            return self.nonce(query)
        if server == "node" and method == "POST" and url.path == "/message/sts":
            return self.sts(form)
        if server == "oss" and method in ("GET", "PUT"):
            return self.object_request(method, raw_path, query, headers, body)
        raise Reject(404, "no such request")


def make_handler(svc, server_name):
    class Handler(fakeserve.FakeHandler):
        def serve(self, method):
            raw_path, _, raw_query = self.path.partition("?")
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if url.path.startswith("/_fake/"):
                return self.control(method, url.path, url.query, body)
            query = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
            form = []
            if method == "POST":
                form = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True)
            headers = {k: v for k, v in self.headers.items()}
            entry = {"server": server_name, "method": method, "path": urllib.parse.unquote(raw_path), "query": query,
                     "form": form, "headers": headers}
            with svc.lock:
                fault = fakeserve.take_fault(svc, [server_name + ":" + url.path, server_name])
            if fault:
                entry["verdict"] = "fault"
                if fault.get("drop"):
                    entry["status"] = -1
                    self.record(entry)
                    return self.drop()
                entry["status"] = fault.get("status", 200)
                self.record(entry)
                raw = fault.get("raw")
                return self.send(entry["status"], raw if raw is not None else json.dumps(fault.get("body", {"error": "injected"})))
            content_type = "application/json"
            try:
                with svc.lock:
                    status, reply = svc.handle(server_name, method, url, raw_path, query, form, headers, body)
                entry.update(verdict="ok", status=status)
                if isinstance(reply, bytes):
                    content_type = "application/octet-stream"
                else:
                    reply = json.dumps(reply, ensure_ascii=False)
            except Reject as r:
                status, reply = r.status, json.dumps({"error": "rejected", "error_description": r.verdict})
                entry.update(verdict=r.verdict, status=status)
            except (ValueError, KeyError) as e:
                status, reply = 400, json.dumps({"error": "rejected", "error_description": "bad request: %s" % e})
                entry.update(verdict="bad request: %s" % e, status=status)
            self.record(entry)
            self.send(status, reply, content_type)

        def record(self, entry):
            with svc.lock:
                svc.log.append(entry)
            print("fakeoss %s %s %s -> %s %s" % (entry["server"], entry["method"], entry["path"],
                                                 entry.get("status"), entry.get("verdict")), file=sys.stderr, flush=True)

        def control(self, method, path, query, body):
            with svc.lock:
                if path == "/_fake/log":
                    return self.send(200, json.dumps(svc.log, ensure_ascii=False))
                if path == "/_fake/clear" and method == "POST":
                    svc.log = []
                    return self.send(200, "{}")
                if path == "/_fake/faults" and method == "POST":
                    svc.faults = json.loads(body or b"{}")
                    return self.send(200, "{}")
                if path == "/_fake/object":
                    name = dict(urllib.parse.parse_qsl(query)).get("name", "")
                    if name not in svc.objects:
                        return self.send(404, "{}")
                    return self.send(200, svc.objects[name], "application/octet-stream")
                if path == "/_fake/state":
                    state = {"objects": sorted(svc.objects), "nonces": len(svc.nonces),
                             "credentials": len(svc.credentials)}
                    return self.send(200, json.dumps(state))
            self.send(404, "{}")

    return Handler


def main():
    p = argparse.ArgumentParser(description="Fake SIM-card, log, token and object-storage services for tests")
    p.add_argument("--scenario", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        svc = Services(json.load(f))
    servers = (("sim", True), ("log", False), ("node", False), ("oss", False))
    fakeserve.serve(servers, lambda name: make_handler(svc, name), args.cert, args.key, svc.ports)


if __name__ == "__main__":
    main()
