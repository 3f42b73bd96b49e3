#!/usr/bin/python3
"""Whole-program benchmark of the Tessel client at rest.

Runs the real Tessel program (Qt offscreen) signed in to the fake cloud, with
N cameras of the device simulator in the account (4 unless given), on ports
the system picks; lets it settle, then samples the process for a while and
prints, per round:

  - CPU: the share of one core the process used (utime + stime);
  - wake-ups: context switches per second, summed over all its threads
    (every timed wait that expires is one);
  - threads and resident memory.

Several rounds, each a fresh program, and the medians. The playing-tile rows
(CPU per shown frame against the ffmpeg tool, latency, DecoderLock) are
measured by bench/nexa (nexa_bench), which drives the same workers, rings,
decoder threads and surfaces in one process.

    bench/tessel/tessel_bench.py [--build DIR] [--cameras N] [--settle S]
                                 [--seconds S] [--rounds R]
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def devsim_config(n):
    size = {"width": 640, "height": 360, "fps": 25}
    devices = [{"id": "BENCH%04d" % i, "password": "pw", "label": "B%d" % i, "audio": "none",
                "main": {"width": 1280, "height": 720, "fps": 25}, "sub": size} for i in range(n)]
    return {"relay_port": 0, "control_port": -1, "loop_seconds": 2, "devices": devices}


def cloud_scenario(n):
    ids = ["BENCH%04d" % i for i in range(n)]
    devices = [{"orielid": d, "device_id": 500 + i, "nickname": "Bench %d" % i, "device_password": "pw",
                "serial_id": "ZRX%04d" % i, "channel_count": 1, "online": True,
                "cameralist": [{"camera_id": 5000 + i, "name": "CH1"}]} for i, d in enumerate(ids)]
    return {"accounts": [{"user": "bench", "password": "bench123", "devices": ids, "groups": []}],
            "devices": devices, "messages": []}


def relay_connections(pid, relay):
    """Established TCP connections of the process to the simulator's relay."""
    out = subprocess.run(["ss", "-Htnp", "state", "established"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return sum(1 for line in out.splitlines() if "pid=%d," % pid in line and line.split()[3].endswith(":%d" % relay))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def sample(pid):
    """CPU seconds, context switches (all threads), threads, RSS in KiB."""
    hz = os.sysconf("SC_CLK_TCK")
    stat = read("/proc/%d/stat" % pid)
    fields = stat[stat.rfind(")") + 2:].split()
    cpu = (int(fields[11]) + int(fields[12])) / hz
    switches = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        tasks = []
    for tid in tasks:
        for line in read("/proc/%d/task/%s/status" % (pid, tid)).splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    status = read("/proc/%d/status" % pid)
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    return cpu, switches, threads, rss


class Rig:
    """Simulator, fake cloud and client of one round."""

    def __init__(self, build, cameras):
        self.bin = os.path.join(build, "bin")
        self.work = tempfile.mkdtemp(prefix="tessel-bench-")
        self.procs = []
        self.cameras = cameras

    def start(self, name, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def up(self):
        w = self.work
        cfg = os.path.join(w, "devsim.json")
        with open(cfg, "w") as f:
            json.dump(devsim_config(self.cameras), f)
        sim = self.start("devsim", [os.path.join(self.bin, "nexa-devsim"), "--config", cfg],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        relay = None
        for _ in range(200):
            line = sim.stdout.readline()
            m = re.match(r"relay port (\d+)", line or "")
            if m:
                relay = int(m.group(1))
                break
        if relay is None:
            raise RuntimeError("the simulator did not report its relay port")
        self.relay = relay
        scenario_in = os.path.join(w, "scenario.json")
        with open(scenario_in, "w") as f:
            json.dump(cloud_scenario(self.cameras), f)
        setup = os.path.join(self.bin, "tessel-demo-setup")
        cloud_json = os.path.join(w, "cloud.json")
        subprocess.run([setup, "--user", "bench", "--password", "bench123", "--scenario-in", scenario_in,
                        "--scenario-out", cloud_json], check=True, stdout=subprocess.DEVNULL)
        ca = os.path.join(w, "ca")
        os.mkdir(ca)
        subprocess.run([os.path.join(ROOT, "tools/fakecloud/make_test_ca.sh"), ca], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cloud = self.start("cloud", ["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"),
                                     "--scenario", cloud_json, "--cert", os.path.join(ca, "server.pem"),
                                     "--key", os.path.join(ca, "server.key")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ports = json.loads(cloud.stdout.readline())
        subprocess.run([setup, "--rest", "https://localhost:%d" % ports["rest"],
                        "--status", "https://localhost:%d/NewAppApi/OpenPlatform/getDevicesOnlineStatus"
                        % ports["status"], "--node", "http://127.0.0.1:%d" % ports["node"],
                        "--cafile", os.path.join(ca, "ca.pem")], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, NEXA_RELAY="127.0.0.1:%d" % relay, QT_QPA_PLATFORM="offscreen")
        self.client = self.start("client", [os.path.join(self.bin, "Tessel")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.client.pid

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def round_at_rest(args):
    rig = Rig(args.build, args.cameras)
    try:
        pid = rig.up()
        time.sleep(args.settle)
        if rig.client.poll() is not None:
            raise RuntimeError("the client ended early")
        c0, s0, _, _ = sample(pid)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        c1, s1, threads, rss = sample(pid)
        span = time.monotonic() - t0
        return {"cpu": (c1 - c0) / span, "wakeups": (s1 - s0) / span, "threads": threads, "rss": rss,
                "connections": relay_connections(pid, rig.relay)}
    finally:
        rig.down()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--cameras", type=int, default=4)
    ap.add_argument("--settle", type=float, default=25)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    rows = []
    print("Tessel at rest: signed in, %d cameras in the account, no tile playing" % args.cameras)
    print("%5s %10s %12s %8s %9s %12s" % ("round", "CPU %core", "wake-ups/s", "threads", "RSS MiB", "device conns"))
    for r in range(args.rounds):
        row = round_at_rest(args)
        rows.append(row)
        print("%5d %10.2f %12.0f %8d %9.1f %12d" % (r + 1, 100 * row["cpu"], row["wakeups"], row["threads"],
                                                    row["rss"] / 1024, row["connections"]))
        sys.stdout.flush()
    med = lambda k: statistics.median(x[k] for x in rows)
    print("%5s %10.2f %12.0f %8d %9.1f" % ("median", 100 * med("cpu"), med("wakeups"), med("threads"),
                                           med("rss") / 1024))


if __name__ == "__main__":
    main()
