#!/usr/bin/python3
"""A local stand-in for the cloud services the Tessel client talks to.

Four servers on loopback ports the system picks:
  rest    HTTPS  account, device, camera, group and private-store requests
  status  HTTPS  device online status
  node    HTTP   the default message node (nonces and alarm message lists)
  node2   HTTP   a second message node that a device's node look-up can name

Accounts, devices, cameras, groups, private stores and alarm messages come
from a JSON scenario file and live in memory. Nonces are single-use. Every
request's fields are checked for their order, every digest and token is
recomputed here, and a request that fails a check is answered with an error.
Each request is logged with its verdict; the log, the state and per-path fault
injection (status, delay, held until released, dropped connection, malformed
body, a body given as it is sent) are reached over the node server under /_fake/,
where a POST to /_fake/messages also records an alarm message, as the cloud
keeps each alarm it pushes.

Start: fakecloud.py --scenario FILE --cert CERT --key KEY
The first line printed is a JSON object with the four ports; the servers stop
when standard input closes.
"""

import argparse
import hashlib
import json
import secrets
import sys
import threading
import time
import urllib.parse

import fakeserve


def md5_upper(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest().upper()


def md5_lower(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class Reject(Exception):
    """A check failed: answered with this status and description."""

    def __init__(self, status, verdict):
        super().__init__(verdict)
        self.status = status
        self.verdict = verdict


class Cloud:
    def __init__(self, scenario):
        self.lock = threading.Lock()
        self.scenario = scenario
        self.app_bundle = scenario["app_bundle"]
        self.api_code = scenario["api_code"]
        self.status_app_id = scenario["status_app_id"]
        self.status_salt = scenario.get("status_salt") or self.status_app_id[2:6]
        self.alarm_language = scenario.get("alarm_language")
        self.expire_in = scenario.get("expire_in", 7200)
        self.accounts = {a["user"]: a for a in scenario.get("accounts", [])}
        self.devices = list(scenario.get("devices", []))
        self.messages = list(scenario.get("messages", []))
        self.login_reply = scenario.get("login_reply")  # replaces a successful sign-in reply
        self.read_token = scenario.get("read_token") or {"appReadId": "READID", "appReadSecret": "READSECRET",
                                                          "appReadToken": "READTOKEN"}
        self.tokens = {}  # token -> user
        self.nonces = {}  # request_id -> (nonce, issuer)
        self.faults = {}
        self.log = []
        self.next_device_id = 1 + max([d.get("device_id", 0) for d in self.devices] + [1000])
        self.ports = {}
        self.in_flight = 0  # requests received and not yet answered
        self.held = 0  # requests waiting for a release
        self.release = threading.Event()

    # ---- helpers ----
    def issue_nonce(self, issuer):
        nonce = secrets.token_hex(8)
        request_id = secrets.token_hex(6)
        self.nonces[request_id] = (nonce, issuer)
        return {"nonce": nonce, "request_id": request_id}

    def take_nonce(self, request_id, issuer):
        entry = self.nonces.pop(request_id, None)
        if entry is None:
            raise Reject(401, "unknown or used request_id")
        if entry[1] != issuer:
            raise Reject(401, "request_id issued by %s, used at %s" % (entry[1], issuer))
        return entry[0]

    def user_of(self, token):
        user = self.tokens.get(token)
        if user is None:
            raise Reject(401, "invalid access token")
        return self.accounts[user]

    def device(self, key):
        for d in self.devices:
            if str(d.get("device_id")) == key or d.get("orielid") == key:
                return d
        raise Reject(404, "no device " + key)

    def pmnode(self, d):
        node = d.get("pmnode", "")
        for name, port in self.ports.items():
            node = node.replace("{%s}" % name, "127.0.0.1:%d" % port)
        return node

    # ---- requests ----
    def handle(self, server, method, path, query, form):
        key = (server, method, path)
        if key == ("rest", "GET", "/message/nonce") or (server.startswith("node") and key[1:] == ("GET", "/message/nonce")):
            expect(query, ["method"])
            check(query[0][1] == "get", "method must be get")
            return 200, self.issue_nonce(server)
        if key == ("rest", "POST", "/user/user"):
            return self.login(form)
        if key == ("rest", "POST", "/NewAppApi/DeviceApi/getBriefDeviceList"):
            f = expect(form, ["share", "appBundle", "accessToken", "startDeviceId", "count"])
            check(f["share"] == "1" and f["startDeviceId"] == "999999999" and f["count"] == "10000", "fixed values")
            check(f["appBundle"] == self.app_bundle, "wrong appBundle")
            account = self.user_of(f["accessToken"])
            devs = [self.brief(d) for d in self.devices if d["orielid"] in account.get("devices", [])]
            return 200, {"code": 0, "data": {"list": devs}}
        if key == ("rest", "POST", "/NewAppApi/ThirdChannelApi/bindThirdChannel"):
            f = expect(form, ["accessToken", "type", "code", "appBundle", "language"])
            self.user_of(f["accessToken"])
            check(f["type"] == "8", "type must be 8")
            check(f["code"] == md5_lower(f["accessToken"]), "wrong binding code")
            check(f["appBundle"] == self.app_bundle, "wrong appBundle")
            if self.alarm_language is not None:
                check(f["language"] == self.alarm_language, "wrong language")
            return 200, {"code": 200}
        if key == ("rest", "GET", "/device/group"):
            q = expect(query, ["method", "access_token"])
            check(q["method"] == "list", "method must be list")
            groups = self.user_of(q["access_token"]).get("groups", [])
            return 200, {"count": len(groups), "list": groups}
        if key == ("rest", "GET", "/device/device"):
            return self.device_query(query)
        if key == ("rest", "POST", "/device/device"):
            f = expect(form, ["method", "orielid", "mac_token"])
            check(f["method"] == "pmnode", "method must be pmnode")
            check(f["mac_token"] == "", "mac_token must be empty")
            ids = json.loads(f["orielid"])
            check(isinstance(ids, list) and len(ids) == 1 and isinstance(ids[0], str), "orielid must be [\"id\"]")
            found = [d for d in self.devices if d["orielid"] == ids[0]]
            return 200, {"list": [{"orielid": d["orielid"], "pmnode": self.pmnode(d)} for d in found]}
        if key == ("rest", "GET", "/device/camera"):
            return self.camera_query(query)
        if key == ("rest", "GET", "/user/privateStore"):
            q = expect(query, ["method", "access_token"])
            check(q["method"] == "get", "method must be get")
            return 200, self.user_of(q["access_token"]).get("private_store", {})
        if server == "status" and method == "POST" and path == "/NewAppApi/OpenPlatform/getDevicesOnlineStatus":
            return self.status(form)
        if server.startswith("node") and key[1:] == ("POST", "/WarningAppApi/getMessageList"):
            return self.message_list(server, form)
        raise Reject(404, "no such request")

    def brief(self, d):
        # The brief list carries the device list's own field names; scenario
        # files may give the short names (nick, password, cameras) instead.
        out = {k: d[k] for k in ("orielid", "device_id", "nick", "password") if k in d}
        out["nickname"] = d.get("nickname", d.get("nick", ""))
        out["device_password"] = d.get("device_password", d.get("password", ""))
        out["cameralist"] = cameras_of(d)
        out["channel_count"] = d.get("channel_count", max(1, len(out["cameralist"])))
        for k in ("monopoly", "serial_id"):
            if k in d:
                out[k] = d[k]
        return out

    def login(self, form):
        f = expect(form, ["method", "user", "password", "verify", "request_id", "app_bundle", "real_bundle"])
        check(f["method"] == "login_v2", "method must be login_v2")
        check(f["app_bundle"] == self.app_bundle and f["real_bundle"] == self.app_bundle, "wrong bundle")
        nonce = self.take_nonce(f["request_id"], "rest")
        user = f["user"].strip()
        expected = md5_upper(nonce.upper() + user.upper() + f["request_id"].upper() + self.api_code)
        if f["verify"] != expected:
            raise Reject(401, "wrong verify")
        account = self.accounts.get(user)
        if account is None or f["password"] != md5_upper(account["password"]):
            raise Reject(500, "wrong user or password")
        # An account may name the token it is given, or the suffix its tokens
        # end in (its group file's storage folder comes from the token's last
        # characters); else a random one.
        token = account.get("token") or secrets.token_hex(16) + account.get("token_suffix", "")
        self.tokens[token] = user
        if self.login_reply is not None:
            return 200, self.login_reply
        return 200, {"access_token": token, "expire_in": self.expire_in, "token_type": "bearer"}

    def device_query(self, query):
        m = dict(query).get("method")
        if m == "add":
            q = expect(query, ["method", "access_token", "orielid", "device_user", "device_password", "device_nick"])
            account = self.user_of(q["access_token"])
            check(q["device_user"] == "admin", "device_user must be admin")
            d = {"orielid": q["orielid"], "device_id": self.next_device_id, "password": q["device_password"],
                 "nick": q["device_nick"], "cameras": [{"camera_id": self.next_device_id * 10, "name": "CH1"}]}
            self.next_device_id += 1
            self.devices.append(d)
            account.setdefault("devices", []).append(d["orielid"])
            return 200, {"device_id": d["device_id"]}
        if m == "modify":
            q = expect(query, ["method", "access_token", "device_id", "device_user", "device_password", "device_nick"])
            self.user_of(q["access_token"])
            check(q["device_user"] == "admin", "device_user must be admin")
            d = self.device(q["device_id"])
            d["password"] = q["device_password"]
            d["nick"] = q["device_nick"]
            return 200, {"code": 0}
        if m == "delete":
            q = expect(query, ["method", "access_token", "device_id"])
            account = self.user_of(q["access_token"])
            d = self.device(q["device_id"])
            self.devices.remove(d)
            if d["orielid"] in account.get("devices", []):
                account["devices"].remove(d["orielid"])
            return 200, {"code": 0}
        raise Reject(400, "unknown method")

    def camera_query(self, query):
        m = dict(query).get("method")
        if m == "list":
            q = expect(query, ["method", "device_id", "access_token"])
            self.user_of(q["access_token"])
            check_int(q["device_id"], "device_id")
            return 200, {"list": cameras_of(self.device(q["device_id"]))}
        if m == "modify":
            q = expect(query, ["method", "camera_id", "access_token", "name"])
            self.user_of(q["access_token"])
            check_int(q["camera_id"], "camera_id")
            for d in self.devices:
                for c in cameras_of(d):
                    if str(c["camera_id"]) == q["camera_id"]:
                        c["name"] = q["name"]
                        return 200, {"code": 0}
            raise Reject(404, "no camera")
        raise Reject(400, "unknown method")

    def status(self, form):
        f = expect(form, ["appBound", "deviceIds", "timestamp", "sign"])
        check(f["appBound"] == self.status_app_id, "wrong appBound")
        ids = json.loads(f["deviceIds"])
        check(isinstance(ids, list) and ids and all(isinstance(i, str) for i in ids), "deviceIds must be a JSON array")
        check(f["deviceIds"] == json.dumps(ids, separators=(",", ":"), ensure_ascii=False), "deviceIds spacing")
        check_int(f["timestamp"], "timestamp")
        salt = self.status_salt
        expected = md5_upper(salt + "appBound" + f["appBound"] + "deviceIds" + f["deviceIds"] +
                             "timestamp" + f["timestamp"] + salt)
        check(f["sign"] == expected, "wrong sign", 401)
        # The service's answer: "status" 1 or 3 online, anything else offline.
        # A scenario device gives its own "status", or "online" (default true)
        # for 1 or 0; an identifier the scenario does not know is offline.
        def status_of(device_id):
            for d in self.devices:
                if d["orielid"] == device_id:
                    if "status" in d:
                        return d["status"]
                    return 1 if d.get("online", True) else 0
            return 0
        return 200, {"ack": "200", "data": [{"device_id": i, "status": status_of(i)} for i in ids]}

    def message_list(self, server, form):
        f = expect(form, ["verify", "request_id", "orielid", "type", "start_time", "end_time", "page_time"])
        nonce = self.take_nonce(f["request_id"], server)
        check(f["verify"] == md5_upper(nonce.upper() + f["request_id"].upper() + self.api_code), "wrong verify", 401)
        ids = json.loads(f["orielid"])
        check(isinstance(ids, list) and len(ids) == 1, "orielid must be [\"id\"]")
        check(f["type"] == "", "type must be empty")
        start, end, page = (check_int(f[k], k) for k in ("start_time", "end_time", "page_time"))
        check(end - start == 86400, "a day is 86400 seconds")
        found = [m for m in self.messages
                 if m["orielid"] == ids[0] and start <= m["time"] < end and m["time"] < page]
        found.sort(key=lambda m: -m["time"])

        # The service's page: "data" with "count" (text), "list" and the read
        # credentials of the picture storage; each message with "dev_time"
        # (text), "type" and its paging "time" (text), and whatever else the
        # scenario gives it ("extraParam", "endpoint", "bucket", "project_name").
        def message(m):
            out = {k: v for k, v in m.items() if k not in ("orielid", "time")}
            out["dev_time"] = str(m["time"])
            out["type"] = m.get("type", "")
            out["time"] = str(m["time"])
            return out
        return 200, {"code": 200, "data": {"count": str(len(found)), "list": [message(m) for m in found],
                                           "readToken": self.read_token}}


def cameras_of(device):
    """A scenario device's cameras, under the list's own name or the short one."""
    return device.get("cameralist", device.get("cameras", []))


def expect(pairs, names):
    """The fields in exactly this order; returns them as a dict."""
    got = [k for k, _ in pairs]
    if got != names:
        raise Reject(400, "fields %s, expected %s" % (got, names))
    return dict(pairs)


def check(cond, verdict, status=400):
    if not cond:
        raise Reject(status, verdict)


def check_int(text, name):
    try:
        return int(text)
    except ValueError:
        raise Reject(400, name + " is not a number")


def make_handler(cloud, server_name):
    class Handler(fakeserve.FakeHandler):
        def serve(self, method):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length else b""
            if url.path.startswith("/_fake/"):
                return self.control(method, url.path, raw)
            with cloud.lock:
                cloud.in_flight += 1
            try:
                self.serve_request(method, url, raw)
            finally:
                with cloud.lock:
                    cloud.in_flight -= 1

        def serve_request(self, method, url, raw):
            query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            form = []
            if method == "POST":
                ctype = self.headers.get("Content-Type", "")
                form = urllib.parse.parse_qsl(raw.decode("utf-8"), keep_blank_values=True)
                if not ctype.startswith("application/x-www-form-urlencoded"):
                    form = None
            entry = {"server": server_name, "method": method, "path": url.path, "query": query,
                     "form": form or [], "host": self.headers.get("Host", "")}
            with cloud.lock:
                fault = fakeserve.take_fault(cloud, [server_name + ":" + url.path, url.path])
            if fault:
                shown = {k: v for k, v in fault.items() if k not in ("times", "raw")}
                if "raw" in fault:
                    shown["raw"] = "%d bytes" % len(fault["raw"])
                entry.update(verdict="fault " + json.dumps(shown))
                if fault.get("delay"):
                    time.sleep(fault["delay"])
                if fault.get("hold"):
                    with cloud.lock:
                        cloud.held += 1
                    cloud.release.wait()
                    with cloud.lock:
                        cloud.held -= 1
                if fault.get("drop"):
                    entry["status"] = -1
                    self.record(entry)
                    return self.drop()
                if fault.get("malformed"):
                    entry["status"] = fault.get("status", 200)
                    self.record(entry)
                    return self.send(entry["status"], '{"nonce": "abc", "request_id": ')
                if "raw" in fault:
                    entry["status"] = fault.get("status", 200)
                    self.record(entry)
                    return self.send(entry["status"], fault["raw"])
                if fault.get("status"):
                    entry["status"] = fault["status"]
                    self.record(entry)
                    return self.send(fault["status"], json.dumps(fault.get("body", {"error": "injected"})))
            try:
                if form is None:
                    raise Reject(400, "form must be application/x-www-form-urlencoded")
                with cloud.lock:
                    status, reply = cloud.handle(server_name, method, url.path, query, form)
                entry.update(verdict="ok", status=status)
            except Reject as r:
                status, reply = r.status, {"error": "rejected", "error_description": r.verdict}
                entry.update(verdict=r.verdict, status=status)
            except (ValueError, KeyError) as e:
                status, reply = 400, {"error": "rejected", "error_description": "bad request: %s" % e}
                entry.update(verdict="bad request: %s" % e, status=status)
            self.record(entry)
            self.send(status, json.dumps(reply, ensure_ascii=False))

        def record(self, entry):
            with cloud.lock:
                cloud.log.append(entry)
            print("fakecloud %s %s %s -> %s %s" % (entry["server"], entry["method"], entry["path"],
                                                   entry.get("status"), entry.get("verdict")),
                  file=sys.stderr, flush=True)

        def control(self, method, path, raw):
            with cloud.lock:
                if path == "/_fake/log":
                    return self.send(200, json.dumps(cloud.log, ensure_ascii=False))
                if path == "/_fake/clear" and method == "POST":
                    cloud.log = []
                    return self.send(200, "{}")
                if path == "/_fake/faults" and method == "POST":
                    cloud.faults = json.loads(raw or b"{}")
                    cloud.release.clear()
                    return self.send(200, "{}")
                if path == "/_fake/release" and method == "POST":
                    cloud.release.set()
                    return self.send(200, "{}")
                if path == "/_fake/messages" and method == "POST":
                    # An alarm the cloud has recorded (and pushes): it joins
                    # its device's message list as the scenario's do.
                    m = json.loads(raw or b"{}")
                    if not (isinstance(m, dict) and isinstance(m.get("orielid"), str)
                            and isinstance(m.get("time"), int)):
                        return self.send(400, '{"verdict": "orielid (text) and time (number) needed"}')
                    cloud.messages.append(m)
                    return self.send(200, "{}")
                if path == "/_fake/state":
                    state = {"devices": cloud.devices, "tokens": list(cloud.tokens),
                             "nonces": len(cloud.nonces), "in_flight": cloud.in_flight, "held": cloud.held}
                    return self.send(200, json.dumps(state, ensure_ascii=False))
            self.send(404, "{}")

    return Handler


def main():
    p = argparse.ArgumentParser(description="Fake cloud services for tests")
    p.add_argument("--scenario", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    with open(args.scenario, encoding="utf-8") as f:
        cloud = Cloud(json.load(f))

    servers = (("rest", True), ("status", True), ("node", False), ("node2", False))
    fakeserve.serve(servers, lambda name: make_handler(cloud, name), args.cert, args.key, cloud.ports)


if __name__ == "__main__":
    main()
