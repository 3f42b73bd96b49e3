#!/usr/bin/python3
"""Whole-program benchmark of the Tessel client, at rest and with tiles playing.

Runs the real Tessel program (Qt offscreen) from a folder of its own, signed
in to the fake cloud, with cameras of the device simulator in the account, on
ports the system picks. Per row:

  - 0 tiles: the program at rest, signed in, its cameras connected (4 unless
    --idle-cameras says otherwise), nothing playing;
  - N tiles (1, 16, 64 by default): an account of N cameras, the wall laid
    out with N tiles (option.ini's defaultmode 1, 4 or 8) and played with the
    side panel's loop button, which puts every online camera on the wall.
    The program presses the button itself on SIGUSR1 when TESSEL_WALL_STATS
    is set, and writes the wall's counters to that file (wallstats.h).

Printed per row: the program's CPU share of a core (utime + stime; the
counters' own sampler thread taken off), wake-ups (context switches, the sampler's own taken off too) per
second, threads, resident memory, frames shown per second per tile, frames
dropped (written into a tile's ring but never shown), CPU per shown frame,
and the latency from the simulator's time stamp to the frame being shown
(p50/p99). Right after each row the ffmpeg tool decodes the same streams (the
simulator's loops with the same labels, written by tessel_bench_streams), one
process per peer, "-threads 1" per stream, as two peers:

  - "tool": converts each picture to BGRA at the video's size
    ("-vf format=bgra -f null -") and shows nothing;
  - "scaled": does the program's work, converting each picture to BGRA at its
    tile's size in device pixels in one scaler pass
    ("-filter_threads 1 ... -vf scale=W:H:flags=neighbor,format=bgra -f null
    -"), W x H per stream
    from the sizes the wall reports for its playing tiles ("tile_sizes"); the
    run checks with "-v verbose" that only that one scaler runs.

Each ratio is the program's CPU per shown frame to the peer's CPU per decoded
frame. Rows are interleaved within each round; the summary gives the medians
of the rounds.

    bench/tessel/tessel_bench.py [--build DIR] [--tiles 0,1,16,64] [--rounds R]
                                 [--settle S] [--seconds S] [--size WxH] [--threads]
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
FPS = 25
LOOP_SECONDS = 2
SCREEN = (1920, 1080)


def side(tiles):
    """Tiles per side of the layout that shows this many tiles."""
    for n in range(1, 9):
        if n * n >= tiles:
            return n
    raise ValueError("at most 64 tiles")


def devsim_config(n, size):
    # The wall opens sub streams in these layouts (the main stream only at
    # 2 x 2 with full HD on): main = sub spares the simulator's start-up
    # encoding a loop nobody plays.
    stream = {"width": size[0], "height": size[1], "fps": FPS}
    devices = [{"id": "BENCH%04d" % i, "password": "pw", "label": "B%d" % i, "audio": "none",
                "main": stream, "sub": stream} for i in range(n)]
    return {"relay_port": 0, "control_port": -1, "loop_seconds": LOOP_SECONDS, "devices": devices}


def cloud_scenario(n):
    ids = ["BENCH%04d" % i for i in range(n)]
    devices = [{"orielid": d, "device_id": 500 + i, "nickname": "Bench %d" % i, "device_password": "pw",
                "serial_id": "ZRX%04d" % i, "channel_count": 1, "online": True,
                "cameralist": [{"camera_id": 5000 + i, "name": "CH1"}]} for i, d in enumerate(ids)]
    return {"accounts": [{"user": "bench", "password": "bench123", "devices": ids, "groups": []}],
            "devices": devices, "messages": []}


def set_options(path, values):
    """Sets keys of option.ini's [option] section, keeping everything else."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next((i for i, l in enumerate(lines) if l.strip().lower() == "[option]"), None)
    if start is None:
        lines += ["[option]"]
        start = len(lines) - 1
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("[")), len(lines))
    for key, value in values.items():
        hit = next((i for i in range(start + 1, end) if lines[i].split("=", 1)[0].strip().lower() == key), None)
        if hit is None:
            lines.insert(end, "%s=%s" % (key, value))
            end += 1
        else:
            lines[hit] = "%s=%s" % (key, value)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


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


def thread_switches(pid):
    """Per thread: {tid: (name, switches, involuntary switches, CPU seconds,
    kernel CPU seconds)}; the main thread, which runs the UI, is named so.
    CPU comes from the scheduler's own count in nanoseconds (schedstat),
    kernel time from the clock ticks of stat."""
    out = {}
    hz = os.sysconf("SC_CLK_TCK")
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tasks:
        status = read("/proc/%d/task/%s/status" % (pid, tid))
        name = re.search(r"^Name:\s*(.*)$", status, re.M)
        voluntary = sum(int(v) for v in re.findall(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M))
        involuntary = sum(int(v) for v in re.findall(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M))
        stat = read("/proc/%d/task/%s/stat" % (pid, tid))
        fields = stat[stat.rfind(")") + 2:].split()
        ticks = (int(fields[11]) + int(fields[12])) / hz if len(fields) > 12 else 0.0
        kernel = int(fields[12]) / hz if len(fields) > 12 else 0.0
        sched = read("/proc/%d/task/%s/schedstat" % (pid, tid)).split()
        cpu = int(sched[0]) / 1e9 if sched else ticks
        out[int(tid)] = ("UI (main)" if int(tid) == pid else (name.group(1) if name else "?"),
                         voluntary + involuntary, involuntary, cpu, kernel)
    return out


def by_thread_name(before, after, span, shown_per_s):
    """Per thread name, most wake-ups first: wake-ups (context switches) per
    second and per shown frame, the involuntary ones (preemptions) among them
    per shown frame, CPU and kernel CPU per shown frame (us); threads that
    came or went during the window count from 0 or to their end."""
    rows = {}
    for tid, (name, *now) in after.items():
        then = before.get(tid, (name, 0, 0, 0.0, 0.0))[1:]
        count, sums = rows.get(name, (0, [0.0] * len(now)))
        rows[name] = (count + 1, [a + (b - c) / span for a, b, c in zip(sums, now, then)])
    out = []
    per = (lambda v: v / shown_per_s) if shown_per_s else (lambda v: 0)
    for name, (count, (rate, preempted, cpu, kernel)) in sorted(rows.items(), key=lambda kv: -kv[1][1][0]):
        out.append("%14s %-16s %4d threads %8.1f/s %6.2f per shown frame (%4.2f preempted) %7.1f us CPU %6.1f us kernel"
                   % ("", name, count, rate, per(rate), per(preempted), per(cpu) * 1e6, per(kernel) * 1e6))
    return out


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


def wall_stats(path):
    try:
        return json.loads(read(path))
    except ValueError:
        return None


def wait_for(what, limit, test, alive):
    end = time.monotonic() + limit
    while not test():
        if not alive():
            raise RuntimeError("the client ended while waiting: " + what)
        if time.monotonic() > end:
            raise RuntimeError("not within %d s: %s" % (limit, what))
        time.sleep(0.5)


def fresh_stats(path):
    """The wall's figures just after the program replaced them (once a
    second), so that they line up with the CPU sampled right after."""
    before = read(path)
    end = time.monotonic() + 5
    while time.monotonic() < end:
        now = read(path)
        if now != before and now:
            return json.loads(now)
        time.sleep(0.01)
    raise RuntimeError("the wall's figures were not renewed")


def percentile(hist, p):
    """p-quantile of a {ms: count} histogram."""
    total = sum(hist.values())
    if not total:
        return 0
    seen = 0
    for ms in sorted(hist):
        seen += hist[ms]
        if seen >= p * total:
            return ms
    return max(hist)


class Rig:
    """Simulator, fake cloud and client of one row."""

    def __init__(self, build, cameras, tiles, size):
        self.bin = os.path.join(build, "bin")
        self.work = tempfile.mkdtemp(prefix="tessel-bench-")
        self.procs = []
        self.cameras = cameras
        self.tiles = tiles
        self.size = size
        self.stats = os.path.join(self.work, "wall.json")

    def start(self, args, **kw):
        p = subprocess.Popen(args, **kw)
        self.procs.append(p)
        return p

    def up(self):
        w = self.work
        # A copy of the client with its own option.ini and logs; it finds its
        # libraries in the build folder.
        prog = os.path.join(w, "program")
        os.mkdir(prog)
        for name in ("Tessel", "tessel-demo-setup"):
            shutil.copy2(os.path.join(self.bin, name), prog)
        env = dict(os.environ, LD_LIBRARY_PATH=self.bin + (":" + os.environ["LD_LIBRARY_PATH"]
                                                            if os.environ.get("LD_LIBRARY_PATH") else ""))
        cfg = os.path.join(w, "devsim.json")
        with open(cfg, "w") as f:
            json.dump(devsim_config(self.cameras, self.size), f)
        sim = self.start([os.path.join(self.bin, "nexa-devsim"), "--config", cfg],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        relay = None
        for line in sim.stdout:
            m = re.match(r"relay port (\d+)", line)
            if m:
                relay = int(m.group(1))
            if line.strip() == "ready":
                break
        if relay is None:
            raise RuntimeError("the simulator did not report its relay port")
        self.relay = relay
        scenario_in = os.path.join(w, "scenario.json")
        with open(scenario_in, "w") as f:
            json.dump(cloud_scenario(self.cameras), f)
        setup = os.path.join(prog, "tessel-demo-setup")
        cloud_json = os.path.join(w, "cloud.json")
        subprocess.run([setup, "--user", "bench", "--password", "bench123", "--scenario-in", scenario_in,
                        "--scenario-out", cloud_json, "--now", str(int(time.time())),
                        "--picture-endpoint", "localhost:1"], check=True, stdout=subprocess.DEVNULL, env=env)
        ca = os.path.join(w, "ca")
        os.mkdir(ca)
        subprocess.run([os.path.join(ROOT, "tools/fakecloud/make_test_ca.sh"), ca], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cloud = self.start(["/usr/bin/python3", os.path.join(ROOT, "tools/fakecloud/fakecloud.py"),
                            "--scenario", cloud_json, "--cert", os.path.join(ca, "server.pem"),
                            "--key", os.path.join(ca, "server.key")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(w, "cloud.log"), "w"), text=True)
        ports = json.loads(cloud.stdout.readline())
        subprocess.run([setup, "--rest", "https://localhost:%d" % ports["rest"],
                        "--status", "https://localhost:%d/NewAppApi/OpenPlatform/getDevicesOnlineStatus"
                        % ports["status"], "--node", "http://127.0.0.1:%d" % ports["node"],
                        "--cafile", os.path.join(ca, "ca.pem"),
                        # No service of the machine's outside: the alarm push, the SIM-card and log
                        # services and the storage are a closed local port.
                        "--pushhost", "127.0.0.1:1", "--simurl", "https://127.0.0.1:1/IotCardManage/getTrafficBalance",
                        "--logproject", "http://127.0.0.1:1", "--ossendpoint", "localhost:1"],
                       check=True, stdout=subprocess.DEVNULL, env=env)
        # The layout the wall starts with after sign-in, and the largest one.
        set_options(os.path.join(prog, "option.ini"), {"defaultmode": side(max(self.tiles, 1)), "maxscreen": 8})
        # The offscreen screen of a usual wall monitor (its default is 800 x
        # 600): the tiles convert pictures to their own size.
        screen = os.path.join(w, "screen.json")
        with open(screen, "w") as f:
            json.dump({"screens": [{"name": "bench", "x": 0, "y": 0, "width": SCREEN[0], "height": SCREEN[1],
                                    "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}, f)
        env.update(NEXA_RELAY="127.0.0.1:%d" % relay, QT_QPA_PLATFORM="offscreen:configfile=" + screen,
                   TESSEL_WALL_STATS=self.stats)
        self.client = self.start([os.path.join(prog, "Tessel")], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.client.pid

    def alive(self):
        return self.client.poll() is None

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


def run_row(args, tiles):
    cameras = tiles or args.idle_cameras
    rig = Rig(args.build, cameras, tiles, args.size)
    try:
        pid = rig.up()
        # Signed in, every camera's own worker connected to its device.
        wait_for("%d device connections" % cameras, 180,
                 lambda: relay_connections(pid, rig.relay) >= cameras, rig.alive)
        time.sleep(args.settle)
        if tiles:
            os.kill(pid, signal.SIGUSR1)
            wait_for("the wall showing frames", 60,
                     lambda: (wall_stats(rig.stats) or {}).get("shown", 0) > 0, rig.alive)
            time.sleep(args.settle)
        s0 = fresh_stats(rig.stats) if tiles else {}
        c0, w0, _, _ = sample(pid)
        p0 = thread_switches(pid) if args.threads else {}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        s1 = fresh_stats(rig.stats) if tiles else {}
        c1, w1, threads, rss = sample(pid)
        p1 = thread_switches(pid) if args.threads else {}
        span = time.monotonic() - t0
        if not rig.alive():
            raise RuntimeError("the client ended early")
        frames_span = s1.get("time", 0) - s0.get("time", 0) or span
        sampler = s1.get("sampler_cpu", 0) - s0.get("sampler_cpu", 0)
        sampler_switches = s1.get("sampler_switches", 0) - s0.get("sampler_switches", 0)
        cpu = c1 - c0 - sampler
        shown = s1.get("shown", 0) - s0.get("shown", 0)
        written = s1.get("written", 0) - s0.get("written", 0)
        h0, h1 = s0.get("latency", {}), s1.get("latency", {})
        hist = {int(k): v - h0.get(k, 0) for k, v in h1.items() if v - h0.get(k, 0) > 0}
        return {"cpu": cpu / span, "wakeups": (w1 - w0 - sampler_switches) / span, "threads": threads, "rss": rss / 1024,
                "fps": shown / frames_span / tiles if tiles else 0, "dropped": max(0, written - shown),
                "per_frame": cpu * 1e6 / shown if shown else 0,
                "p50": percentile(hist, 0.5), "p99": percentile(hist, 0.99),
                "tile_sizes": s1.get("tile_sizes", []),
                "by_thread": by_thread_name(p0, p1, span, shown / frames_span) if args.threads else []}
    finally:
        rig.down()


def stream_sizes(tile_sizes, streams):
    """One tile size per stream from the wall's [[w, h, tiles], ...]: the
    sizes as the program reported them, the most common one filling up when
    fewer tiles were counted than streams play."""
    sizes = [(w, h) for w, h, n in tile_sizes for _ in range(n)][:streams]
    if not sizes:
        raise RuntimeError("the wall reported no playing tile's size")
    return sizes + [sizes[0]] * (streams - len(sizes))


def tool_cpu(cmd, frames):
    """CPU per frame (us) of one ffmpeg run; its stderr too."""
    out = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True).stderr
    # -benchmark: CPU of the decoding loop, without start-up and probing.
    u = float(re.search(r"utime=([\d.]+)s", out).group(1))
    s = float(re.search(r"stime=([\d.]+)s", out).group(1))
    return (u + s) * 1e6 / frames, out


def run_tool(args, streams, tile_sizes):
    """The ffmpeg tool's CPU per frame (us) on the same streams, as two peers:
    decoding and converting to BGRA at the video's size; and decoding and
    converting to BGRA at each tile's size in one scaler pass (the work the
    program does for every frame it shows)."""
    work = tempfile.mkdtemp(prefix="tessel-bench-tool-")
    # At least 2000 frames in all, so that one stream is timed as well as many.
    seconds = max(args.tool_seconds, -(-2000 // (FPS * streams)))
    try:
        labels = ["B%d" % i for i in range(streams)]
        w, h = args.size
        subprocess.run([os.path.join(args.build, "bin", "tessel_bench_streams"), work, str(w), str(h), str(FPS),
                        str(LOOP_SECONDS), str(seconds)] + labels, check=True)
        head = ["ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-nostdin"]
        inputs = []
        for label in labels:
            inputs += ["-threads", "1", "-f", "h264", "-framerate", str(FPS), "-i", os.path.join(work, label + ".h264")]
        frames = streams * seconds * FPS
        plain = head + inputs
        for i in range(streams):
            plain += ["-map", "%d:v" % i, "-vf", "format=bgra", "-f", "null", "-"]
        # One filter thread, as the program scales each tile's pictures on
        # that tile's one thread.
        scaled = head + ["-v", "verbose", "-filter_threads", "1"] + inputs
        for i, (tw, th) in enumerate(stream_sizes(tile_sizes, streams)):
            scaled += ["-map", "%d:v" % i, "-vf", "scale=%d:%d:flags=neighbor,format=bgra" % (tw, th), "-f", "null", "-"]
        tool, _ = tool_cpu(plain, frames)
        tool_scaled, log = tool_cpu(scaled, frames)
        # One scaler per stream, converting and resizing at once: the scale
        # filter's own, and no converter added behind it.
        passes = len(re.findall(r"\[Parsed_scale_\d+ @ [^]]*\] w:\d+ h:\d+ fmt:\S+ .*-> w:\d+ h:\d+ fmt:bgra", log))
        if passes != streams or "auto_scale" in log:
            raise RuntimeError("the scaled peer did not run one scaler per stream:\n" + log[-2000:])
        return tool, tool_scaled
    finally:
        shutil.rmtree(work, ignore_errors=True)


HEAD = "%6s %5s %9s %10s %7s %8s %8s %8s %9s %8s %8s %9s %8s %7s" % (
    "tiles", "round", "CPU %core", "wake-ups/s", "threads", "RSS MiB", "fps/tile", "dropped", "us/frame",
    "tool us", "ratio", "scaled us", "ratio", "p50/p99")


def line(tiles, label, r):
    lat = "%d/%d" % (r["p50"], r["p99"]) if tiles else "-"
    return "%6d %5s %9.2f %10.0f %7d %8.1f %8.1f %8d %9.0f %8.0f %8.2f %9.0f %8.2f %7s" % (
        tiles, label, 100 * r["cpu"], r["wakeups"], r["threads"], r["rss"], r["fps"], r["dropped"],
        r["per_frame"], r["tool"], r["ratio"], r["tool_scaled"], r["ratio_scaled"], lat)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--tiles", default="0,1,16,64")
    ap.add_argument("--idle-cameras", type=int, default=4)
    ap.add_argument("--settle", type=float, default=8)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--tool-seconds", type=int, default=10)  # per stream, more for few streams
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--size", default="640x360")
    # Wake-ups (the preemptions among them), CPU and kernel CPU per thread
    # name as well: the tile decoders (with their decoding threads), the UI,
    # the figures' sampler, MQTT's; the rest (the
    # SDK's receive and callback threads, the camera workers, the group
    # rotation...) go by the program's own name.
    ap.add_argument("--threads", action="store_true")
    args = ap.parse_args()
    args.size = tuple(int(v) for v in args.size.split("x"))
    counts = [int(t) for t in args.tiles.split(",")]
    print("Tessel, signed in; rows interleaved per round; load average %.1f at start" % os.getloadavg()[0])
    print("streams %dx%d at %d frames/s; 0 tiles: %d cameras connected, nothing playing"
          % (args.size[0], args.size[1], FPS, args.idle_cameras))
    print(HEAD)
    rows = {n: [] for n in counts}
    for rnd in range(args.rounds):
        for n in counts:
            r = run_row(args, n)
            sizes = r.pop("tile_sizes")
            by_thread = r.pop("by_thread")
            r["tool"], r["tool_scaled"] = run_tool(args, n, sizes) if n else (0, 0)
            r["ratio"] = r["per_frame"] / r["tool"] if r["tool"] else 0
            r["ratio_scaled"] = r["per_frame"] / r["tool_scaled"] if r["tool_scaled"] else 0
            rows[n].append(r)
            print(line(n, str(rnd + 1), r))
            if n:
                print("%12s tiles' sizes (device pixels): %s" % ("", ", ".join("%dx%d x %d" % tuple(t) for t in sizes)))
            print("\n".join(by_thread))
            sys.stdout.flush()
    print("medians of %d rounds (load average %.1f at the end):" % (args.rounds, os.getloadavg()[0]))
    print(HEAD)
    base = None
    for n in counts:
        med = {k: statistics.median(x[k] for x in rows[n]) for k in rows[n][0]}
        print(line(n, "med", med))
        if n == 1:
            base = med["rss"]
    for n in counts:
        if n > 1 and base is not None:
            med_rss = statistics.median(x["rss"] for x in rows[n])
            print("RSS per tile, %d tiles against 1: %.2f MiB" % (n, (med_rss - base) / (n - 1)))


if __name__ == "__main__":
    main()
