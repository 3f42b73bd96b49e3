#!/usr/bin/env bash
# Runs the local demo from a built tree (scripts/run builds first, then calls
# this): the device simulator's demo devices, the fake cloud with the demo
# account, the fake object storage (group file, alarm pictures, battery log),
# the fake update service, a push broker with an alarm now and then, and the
# client Tessel signed in to the demo account.
#
#   tools/demo/demo.sh [--seconds N] [--keep DIR] [--program-dir DIR]
#
# --seconds N        stop everything after the client has run N seconds
# --keep DIR         copy the services' logs, the scenarios and the client's
#                    output (tessel.out) to DIR at the end
# --program-dir DIR  run a copy of the client from DIR (its option.ini, logs
#                    and alarm pictures go there) instead of the build folder
# The build folder is $BUILD_DIR (default build/). Without a display (and
# unless QT_QPA_PLATFORM is "offscreen") the client runs under Xvfb.
# DEMO_ALARM_EVERY sets the seconds between pushed alarms (default 30).
# The simulator's ports are fixed (27900, 27901, 27910, 27911): one demo at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=0
keep=""
prog=""
while (($#)); do
  case $1 in
    --seconds) seconds=${2:?}; shift 2 ;;
    --keep) keep=${2:?}; shift 2 ;;
    --program-dir) prog=${2:?}; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--keep DIR] [--program-dir DIR]" >&2; exit 2 ;;
  esac
done
bin=${BUILD_DIR:-$root/build}/bin
prog=${prog:-$bin}
work=$(mktemp -d /tmp/tessel-demo.XXXXXX)
pids=()
cleanup() {
  exec 3>&- 4>&- 5>&-   # the fakes end when their input closes
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n $keep ]]; then mkdir -p "$keep" && cp -r "$work"/. "$keep"/; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "demo: $*"; }
fail() { echo "demo: $*" >&2; exit 1; }

# Waits until file has a line matching pattern while process pid runs, at
# most limit seconds.
wait_line() {
  local file=$1 pattern=$2 pid=$3 limit=$4 what=$5
  local end=$((SECONDS + limit))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { tail -n 20 "$file" "${file%.*}.log" 2>/dev/null >&2; fail "$what ended while starting"; }
    ((SECONDS < end)) || fail "$what not ready after ${limit} s"
    sleep 0.1
  done
}
# The value of a port named in the first line (JSON) of a fake's output.
port() { /usr/bin/python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$1" "$2"; }

# The client and the set-up program read and write option.ini in their own
# folder; a copy elsewhere finds its libraries in the build folder.
if [[ $prog != "$bin" ]]; then
  mkdir -p "$prog"
  cp "$bin/Tessel" "$bin/tessel-demo-setup" "$prog/"
  export LD_LIBRARY_PATH=$bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
fi
# The alarm sound beside the client: a short two-tone beep.
if [[ ! -e $prog/alarm.wav ]]; then
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=880:duration=0.25" -f lavfi -i "sine=frequency=660:duration=0.25" \
    -filter_complex "[0][1]concat=n=2:v=0:a=1" -ar 16000 -ac 1 "$prog/alarm.wav" || say "no alarm sound"
fi

# Devices: the simulator encodes its video loops and then listens on the relay
# 127.0.0.1:27900, the control port 27901 and, for the devices reached by
# address, 27910 and 27911; it prints "ready" once all of them accept.
"$bin/nexa-devsim" --config "$bin/devsim-demo.json" >"$work/devsim.out" 2>"$work/devsim.log" &
pids+=($!)
devsim=$!

# The demo account, and the fakes' scenarios with this build's values.
now=$(date +%s)
"$prog/tessel-demo-setup" --user demo --password demo123 --now "$now" \
  --scenario-in "$bin/demo-cloud.json" --pictures "$bin/demo-pictures" \
  --oss-in "$bin/demo-oss.json" --oss-out "$work/oss.json" \
  --update-in "$bin/demo-update.json" --update-out "$work/update.json"
mkdir "$work/ca"
"$root/tools/fakecloud/make_test_ca.sh" "$work/ca" >/dev/null 2>&1

# Each fake prints its ports on its first line and runs until its input closes.
mkfifo "$work/oss.in" "$work/update.in" "$work/cloud.in"
/usr/bin/python3 "$root/tools/fakeoss/fakeoss.py" --scenario "$work/oss.json" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" <"$work/oss.in" >"$work/oss.out" 2>"$work/oss.log" &
pids+=($!)
exec 3>"$work/oss.in"
wait_line "$work/oss.out" '}' $! 30 "the fake object storage"
/usr/bin/python3 "$root/tools/fakeupdate/fakeupdate.py" --scenario "$work/update.json" \
  <"$work/update.in" >"$work/update.out" 2>"$work/update.log" &
pids+=($!)
exec 4>"$work/update.in"
wait_line "$work/update.out" '}' $! 30 "the fake update service"

# Alarm pictures are objects of the storage fake, whose host the messages name.
"$prog/tessel-demo-setup" --now "$now" --scenario-in "$bin/demo-cloud.json" \
  --scenario-out "$work/cloud.json" --picture-endpoint "localhost:$(port "$work/oss.out" oss)"
/usr/bin/python3 "$root/tools/fakecloud/fakecloud.py" --scenario "$work/cloud.json" \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" <"$work/cloud.in" >"$work/cloud.out" 2>"$work/cloud.log" &
pids+=($!)
exec 5>"$work/cloud.in"
wait_line "$work/cloud.out" '}' $! 30 "the fake cloud"
cloud_node=$(port "$work/cloud.out" node)

# The push broker takes a while to start; it prints "ready" when it takes MQTT.
"$bin/tessel-demo-alarms" --cloud "http://127.0.0.1:$cloud_node" \
  --devices NXDEMO0001,NXDEMO0002,NXDEMONVR4 --every "${DEMO_ALARM_EVERY:-30}" \
  >"$work/alarms.out" 2>"$work/alarms.log" &
pids+=($!)
wait_line "$work/alarms.out" '^ready$' $! 180 "the push broker"
pushhost=$(sed -n 's/^pushhost //p' "$work/alarms.out")

# The client's services, every one of them a local fake: no outside host is
# asked. The fakes' certificate names "localhost" and the client checks it
# against the throw-away CA. The default message node is the storage-token
# node; each device's alarm list is on the node its look-up names.
"$prog/tessel-demo-setup" \
  --rest "https://localhost:$(port "$work/cloud.out" rest)" \
  --status "https://localhost:$(port "$work/cloud.out" status)/NewAppApi/OpenPlatform/getDevicesOnlineStatus" \
  --node "http://127.0.0.1:$(port "$work/oss.out" node)" --cafile "$work/ca/ca.pem" \
  --update "http://127.0.0.1:$(port "$work/update.out" port)/" \
  --ossendpoint "localhost:$(port "$work/oss.out" oss)" --ossbucket tessel-demo-groups \
  --logproject "http://localhost:$(port "$work/oss.out" log)" --pushhost "$pushhost" \
  --simurl "https://localhost:$(port "$work/oss.out" sim)/IotCardManage/getTrafficBalance"

# The client starts only once the simulator's devices accept connections.
wait_line "$work/devsim.out" '^ready$' "$devsim" 180 "the device simulator"
say "devices ready: $(grep -c '^device ' "$work/devsim.out") device(s)"

export NEXA_RELAY=127.0.0.1:27900
# Without a display, a virtual screen of the demo's own.
screen="the display ${DISPLAY:-${WAYLAND_DISPLAY:-}}"
if [[ ${QT_QPA_PLATFORM:-} == offscreen ]]; then
  screen="no screen (offscreen)"
elif [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  Xvfb -displayfd 6 -screen 0 1600x900x24 -nolisten tcp 6>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  wait_line "$work/display" '[0-9]' $! 30 "Xvfb"
  export DISPLAY=:$(head -n 1 "$work/display")
  screen="a virtual screen, DISPLAY=$DISPLAY"
fi
client=("$prog/Tessel")
if ((seconds > 0)); then client=(timeout --preserve-status "$seconds" "${client[@]}"); fi
say "Tessel signs in as demo/demo123; its trace goes to $prog/logs/tessel.log"
# In the background, so that a signal to this script ends the demo at once.
# Its trace goes to its log file and, copied, to tessel.out: not to the terminal.
TESSEL_TRACE_STDERR=1 "${client[@]}" >"$work/tessel.out" 2>&1 &
pids=("$!" "${pids[@]}")
client_pid=$!

# Says when the client has come so far (a line of its trace), unless it ends first.
announce() {
  until grep -q -- "$1" "$work/tessel.out" 2>/dev/null; do
    kill -0 "$client_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  say "$2"
}
if announce 'main window shown' "the window is up on $screen"; then
  announce 'data loaded' "signed in as demo; the device list has loaded. Close the window (or press Ctrl-C) to end the demo" ||
    true
fi
wait "$client_pid" || true
if ! grep -q 'data loaded' "$work/tessel.out"; then
  say "the client ended before the device list had loaded; its last lines:" >&2
  tail -n 15 "$work/tessel.out" >&2
fi
