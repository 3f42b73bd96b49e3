#!/usr/bin/env bash
# The local demo comes up whole: runs tools/demo/demo.sh for a short while
# with the client offscreen and checks from the services' logs and the
# client's trace that
#  - the demo says when the client's window is up and the account has
#    loaded, and keeps the client's trace out of the terminal;
#  - the client was started only after the device simulator said "ready",
#    and its workers reached every device of the cloud account without a
#    refused connection;
#  - every request to the fake cloud, storage and token node passed the
#    fakes' checks, and the group file was read from the storage;
#  - every service the client is pointed at is on this machine, and the
#    switched-off camera's offline reason was asked of the SIM-card and
#    battery log services;
#  - alarms pushed through the broker reached the client.
# Takes the demo lock (the simulator's ports are fixed). BUILD_DIR names the
# build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d /tmp/tessel-demo-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
check() {  # description, then the test
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

QT_QPA_PLATFORM=offscreen DEMO_ALARM_EVERY=4 \
  flock -w 900 /tmp/tessel-demo.lock \
  "$root/tools/demo/demo.sh" --seconds "${DEMO_TEST_SECONDS:-25}" --program-dir "$tmp/program" --keep "$tmp/keep" \
  >"$tmp/demo.out" 2>&1 || { tail -n 40 "$tmp/demo.out"; echo "FAILED: the demo did not run"; exit 1; }
k=$tmp/keep
trace=$k/tessel.out

# The order of start-up: devices ready, then the client.
ready_line=$(grep -n '^demo: devices ready' "$tmp/demo.out" | cut -d: -f1)
client_line=$(grep -n '^demo: Tessel signs in' "$tmp/demo.out" | cut -d: -f1)
check "the simulator printed ready" grep -qx ready "$k/devsim.out"
check "the client started after the devices were ready" test "${ready_line:-0}" -gt 0 -a "${client_line:-0}" -gt "${ready_line:-0}"

# The terminal hears when the window is up and the account loaded, not the
# client's trace (which is in its log and kept as tessel.out).
check "the demo said the window was up" grep -q '^demo: the window is up' "$tmp/demo.out"
check "the demo said the device list had loaded" grep -q '^demo: signed in as demo' "$tmp/demo.out"
check "the client's trace stayed out of the terminal" bash -c "! grep -q 'OnOrielAPIResponse' '$tmp/demo.out'"
check "the client's trace was kept" grep -q 'OnOrielAPIResponse' "$trace"

# Every device of the account was reached: its set-up reply is traced per camera.
for row in "NXDEMO0001 Front door {" "NXDEMO0002 Yard {" "NXDEMONVR4 Lobby {" "NXDEMONVR4 Stairs {"; do
  check "reached: $row" grep -qF -- "$row" "$trace"
done
# Porch (NXDEMO4G05) is switched off: the simulator does not play it.
check "no connection given up" bash -c "! grep 'direct disconnect' '$trace' | grep -qv NXDEMO4G05"

# The fakes accepted every request, and the expected ones came.
check "every request to the fakes passed their checks" bash -c "! (grep -hE '^fake(cloud|oss) ' '$k/cloud.log' '$k/oss.log' | grep -v ' -> 200 ok$')"
for request in "fakecloud rest POST /user/user" "fakecloud rest POST /NewAppApi/DeviceApi/getBriefDeviceList" \
  "fakecloud rest POST /NewAppApi/ThirdChannelApi/bindThirdChannel" "fakecloud rest GET /user/privateStore" \
  "fakeoss node POST /message/sts" "fakeoss oss GET /tessel/dem0wall/group3.json" \
  "fakeoss sim POST /IotCardManage/getTrafficBalance" "fakeoss log GET /logstores/nexa"; do
  check "requested: $request" bash -c "grep -qF -- '$request -> 200 ok' '$k/cloud.log' '$k/oss.log'"
done

# Every service address the client reads from option.ini names this machine.
services_local() {
  /usr/bin/python3 - "$tmp/program/option.ini" <<'PY'
import configparser, sys, urllib.parse
ini = configparser.ConfigParser(interpolation=None)
ini.read(sys.argv[1], encoding="utf-8")
opt = ini["option"]
keys = ("resturl", "statusurl", "nodeurl", "updateurl", "logproject", "simurl", "ossendpoint", "pushhost")
for key in keys:
    value = opt.get(key, "")
    host = urllib.parse.urlsplit(value if "://" in value else "//" + value).hostname
    assert host in ("127.0.0.1", "localhost"), "%s = %r" % (key, value)
PY
}
check "every service is a local one" services_local

# The alarm messages of the last hours point at pictures the storage serves,
# with the read credentials it knows.
pictures_served() {
  /usr/bin/python3 - "$k/cloud.json" "$k/oss.json" "$k/oss.out" <<'PY'
import json, sys, time
cloud, oss = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
port = json.loads(open(sys.argv[3]).readline())["oss"]
messages = [m for m in cloud["messages"] if "project_name" in m]
assert len(messages) >= 3, "too few messages with pictures"
assert {m["orielid"] for m in messages} >= {"NXDEMO0001", "NXDEMO0002", "NXDEMONVR4"}
for m in messages:
    assert m["endpoint"] == "localhost:%d" % port, m
    assert m["bucket"] + "/" + m["project_name"] in oss["objects"], m
    assert m["dev_time"] == str(m["time"]) and 0 < time.time() - m["time"] < 86400, m
token = cloud["read_token"]
assert any(c["id"] == token["appReadId"] and c["secret"] == token["appReadSecret"] and
           c["token"] == token["appReadToken"] for c in oss["read_credentials"])
PY
}
check "alarm messages name pictures the storage serves" pictures_served

# Pushed alarms arrived.
check "the client subscribed to its alarm topic" grep -qF -- "------MQTT Subscribe------" "$trace"
check "a pushed alarm reached the client" grep -qE -- 'MQTT- Topic:.*"orielid":"NXDEMO(0001|0002|NVR4)"' "$trace"
check "the publisher sent alarms" grep -q '^alarm .* to 1 of 1 account' "$k/alarms.out"
check "the cloud recorded every pushed alarm in its message list" bash -c '! grep -q "did not record" "$1"' _ "$k/alarms.log"

if ((failures > 0)); then
  echo "--- demo output"; tail -n 30 "$tmp/demo.out"
  exit 1
fi
echo "demo test: all checks passed"
