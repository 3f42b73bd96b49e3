#!/usr/bin/python3
"""Whole-program benchmark of the Tessel client, at rest and with tiles playing.

Runs the real Tessel program from a folder of its own, signed in to the fake
cloud, with cameras of the device simulator in the account, on ports the
system picks, on an Xvfb screen of its own (1920x1080; --offscreen runs it
on Qt's offscreen screen instead and leaves mpv out). Per row:

  - 0 tiles: the program at rest, signed in, its cameras connected (4 unless
    --idle-cameras says otherwise), nothing playing;
  - N tiles (1, 16, 64 by default): an account of N cameras, the wall laid
    out with N tiles (option.ini's defaultmode 1, 4 or 8) and played with the
    side panel's loop button, which puts every online camera on the wall.
    The program presses the button itself on SIGUSR1 when TESSEL_WALL_STATS
    is set, and writes the wall's counters to that file (wallstats.h).

Printed per row: the program's CPU share of a core and wake-ups (context
switches) per second, both the process's own totals with threads that ended
included, the counters' sampler taken off; threads; resident memory, as read
and at the steady state (with the part of the tiles' rings no frame has
reached yet, which the program takes on over the rings' first lap, minutes
at a sub stream's rate); frames shown per second per tile, frames dropped
(written into a tile's ring but not shown), CPU per shown frame, the X
server's CPU per shown frame, the time from the button's press to the first
picture and to the last tile's first picture, and the latency from the
simulator's time stamp to the frame being shown (p50/p99).

Peers, right after each row, on the same streams (the simulator's loops with
the same labels, written by tessel_bench_streams):

  - "1 stream": the ffmpeg tool decoding one stream and converting it to
    BGRA at the video's size ("-threads 1 ... -vf format=bgra -f null -"),
    once per round;
  - "N procs": the same in N processes of one stream each, run together;
  - "scaled": N processes doing the program's work, converting each picture
    to BGRA at its tile's size in device pixels in one scaler pass
    ("-filter_threads 1 ... -vf scale=W:H:flags=neighbor,format=bgra"), W x H
    from the sizes the wall reports for its playing tiles; the run checks with
    "-v verbose" that only that one scaler runs;
  - "mpv windows": N mpv players in real time on the same X server, each in a
    window of its tile's size at its tile's place (software decoding on one
    thread, the X11 output with the nearest-pixel scaler);
  - "mpv mosaic": one mpv showing the N streams, each scaled nearest-pixel to
    the tile's size, in one xstack grid in one window (16 and 64 tiles).

The tool's ratios are the program's CPU per shown frame to the tool's CPU
per decoded frame; mpv's compare CPU per shown frame with the X server's on
each side (program and its X server against mpv and its X server). Rows are
interleaved within each round; the summary gives the medians of the rounds.

    bench/tessel/tessel_bench.py [--build DIR] [--tiles 0,1,16,64] [--rounds R]
                                 [--settle S] [--seconds S] [--size WxH] [--threads]
                                 [--offscreen] [--no-mpv]
"""
import argparse
import json
import os
import random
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

    def __init__(self, build, cameras, tiles, size, display):
        self.display = display  # an X display name, or None for Qt's offscreen screen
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
        if self.display:
            env.update(QT_QPA_PLATFORM="xcb", DISPLAY=self.display)
        else:
            # The offscreen screen of a usual wall monitor (its default is 800
            # x 600): the tiles convert pictures to their own size.
            screen = os.path.join(w, "screen.json")
            with open(screen, "w") as f:
                json.dump({"screens": [{"name": "bench", "x": 0, "y": 0, "width": SCREEN[0], "height": SCREEN[1],
                                        "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]}, f)
            env.update(QT_QPA_PLATFORM="offscreen:configfile=" + screen)
        env.update(NEXA_RELAY="127.0.0.1:%d" % relay, TESSEL_WALL_STATS=self.stats)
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


def proc_cpu(pid):
    """CPU seconds of a process, its ended threads included."""
    stat = read("/proc/%d/stat" % pid)
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK") if len(fields) > 12 else 0.0


def rss_kib(pid):
    m = re.search(r"^VmRSS:\s+(\d+)", read("/proc/%d/status" % pid), re.M)
    return int(m.group(1)) if m else 0


def run_row(args, tiles):
    cameras = tiles or args.idle_cameras
    rig = Rig(args.build, cameras, tiles, args.size, args.display)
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
        s0 = fresh_stats(rig.stats)
        x0 = proc_cpu(args.xpid) if args.xpid else 0.0
        p0 = thread_switches(pid) if args.threads else {}
        t0 = time.monotonic()
        time.sleep(args.seconds)
        s1 = fresh_stats(rig.stats)
        x1 = proc_cpu(args.xpid) if args.xpid else 0.0
        _, _, threads, rss = sample(pid)
        p1 = thread_switches(pid) if args.threads else {}
        span = time.monotonic() - t0
        if not rig.alive():
            raise RuntimeError("the client ended early")
        frames_span = s1["time"] - s0["time"] or span
        # The process's own totals, threads that ended meanwhile included;
        # the sampler's share taken off.
        cpu = (s1["cpu"] - s0["cpu"]) - (s1["sampler_cpu"] - s0["sampler_cpu"])
        switches = (s1["switches"] - s0["switches"]) - (s1["sampler_switches"] - s0["sampler_switches"])
        shown = s1.get("shown", 0) - s0.get("shown", 0)
        written = s1.get("written", 0) - s0.get("written", 0)
        h0, h1 = s0.get("latency", {}), s1.get("latency", {})
        hist = {int(k): v - h0.get(k, 0) for k, v in h1.items() if v - h0.get(k, 0) > 0}
        return {"cpu": cpu / frames_span, "wakeups": switches / frames_span, "threads": threads,
                "rss": rss / 1024, "rss_steady": (rss + s1.get("ring_untouched", 0) / 1024) / 1024,
                "fps": shown / frames_span / tiles if tiles else 0, "dropped": max(0, written - shown),
                "per_frame": cpu * 1e6 / shown if shown else 0,
                "x_per_frame": (x1 - x0) * 1e6 / shown if shown else 0,
                "first_ms": 1000 * s1.get("first_picture", 0), "all_ms": 1000 * s1.get("all_pictures", 0),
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


def tool_cpu(cmds, frames):
    """CPU per frame (us) of ffmpeg runs made together, one per command; the
    last one's stderr too."""
    procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for c in cmds]
    total, out = 0.0, ""
    for c, p in zip(cmds, procs):
        out = p.communicate()[1]
        if p.returncode != 0:
            raise RuntimeError("ffmpeg failed: %s\n%s" % (" ".join(c), out[-2000:]))
        # -benchmark: CPU of the decoding loop, without start-up and probing.
        total += float(re.search(r"utime=([\d.]+)s", out).group(1)) + float(re.search(r"stime=([\d.]+)s", out).group(1))
    return total * 1e6 / frames, out


def write_streams(args, work, streams, seconds):
    labels = ["B%d" % i for i in range(streams)]
    w, h = args.size
    subprocess.run([os.path.join(args.build, "bin", "tessel_bench_streams"), work, str(w), str(h), str(FPS),
                    str(LOOP_SECONDS), str(seconds)] + labels, check=True)
    return [os.path.join(work, label + ".h264") for label in labels]


def run_tool(args, streams, tile_sizes):
    """The ffmpeg tool's CPU per frame (us) on the same streams: decoding and
    converting to BGRA at the video's size in N processes of one stream each;
    and decoding and converting to BGRA at each tile's size in one scaler
    pass, likewise (the work the program does for every frame it shows)."""
    work = tempfile.mkdtemp(prefix="tessel-bench-tool-")
    # At least 2000 frames in all, so that one stream is timed as well as many.
    seconds = max(args.tool_seconds, -(-2000 // (FPS * streams)))
    try:
        files = write_streams(args, work, streams, seconds)
        head = ["ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-nostdin"]
        frames = streams * seconds * FPS
        plain = [head + ["-threads", "1", "-f", "h264", "-framerate", str(FPS), "-i", f,
                         "-vf", "format=bgra", "-f", "null", "-"] for f in files]
        # One filter thread, as the program scales each tile's pictures on
        # that tile's one thread.
        scaled = [head + ["-v", "verbose", "-filter_threads", "1", "-threads", "1", "-f", "h264", "-framerate",
                          str(FPS), "-i", f, "-vf", "scale=%d:%d:flags=neighbor,format=bgra" % (tw, th),
                          "-f", "null", "-"]
                  for f, (tw, th) in zip(files, stream_sizes(tile_sizes, streams))]
        tool, _ = tool_cpu(plain, frames)
        tool_scaled, log = tool_cpu(scaled, frames)
        # One scaler, converting and resizing at once: the scale filter's own,
        # and no converter added behind it (the last run's log).
        passes = len(re.findall(r"\[Parsed_scale_\d+ @ [^]]*\] w:\d+ h:\d+ fmt:\S+ .*-> w:\d+ h:\d+ fmt:bgra", log))
        if passes != 1 or "auto_scale" in log:
            raise RuntimeError("the scaled peer did not run one scaler per stream:\n" + log[-2000:])
        return tool, tool_scaled
    finally:
        shutil.rmtree(work, ignore_errors=True)


def one_stream_tool(args):
    """The tool's CPU per frame on one stream, alone."""
    work = tempfile.mkdtemp(prefix="tessel-bench-tool-")
    try:
        seconds = max(args.tool_seconds, 2000 // FPS)
        files = write_streams(args, work, 1, seconds)
        cmd = ["ffmpeg", "-hide_banner", "-nostats", "-benchmark", "-nostdin", "-threads", "1", "-f", "h264",
               "-framerate", str(FPS), "-i", files[0], "-vf", "format=bgra", "-f", "null", "-"]
        return tool_cpu([cmd], seconds * FPS)[0]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def mpv_query(path, prop):
    """A property of a running mpv through its IPC socket (0 when it has none)."""
    import socket
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(5)
        c.connect(path)
        c.sendall((json.dumps({"command": ["get_property", prop]}) + "\n").encode())
        buf = b""
        while True:
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                msg = json.loads(line) if line.strip() else {}
                if "error" in msg:  # the reply; events carry "event" instead
                    return msg.get("data") or 0
            chunk = c.recv(4096)
            if not chunk:
                return 0
            buf += chunk


def run_mpv(args, streams, tile_sizes):
    """mpv on the same streams and X server, in real time: N windows of the
    tiles' sizes at the tiles' places, and one window with the N streams in
    one xstack grid. Per peer: mpv's CPU and the X server's per shown frame,
    frames shown per second per stream, and mpv's memory."""
    work = tempfile.mkdtemp(prefix="tessel-bench-mpv-")
    n = side(streams)
    sizes = stream_sizes(tile_sizes, streams)
    # Long enough never to loop while measured.
    seconds = int(args.settle + args.seconds + 20)
    common = ["mpv", "--no-config", "--really-quiet", "--no-audio", "--vo=x11", "--hwdec=no", "--sws-scaler=point",
              "--vd-lavc-threads=1", "--demuxer-lavf-format=h264", "--fps=%d" % FPS,
              "--no-border", "--no-keepaspect", "--no-osc", "--osd-level=0", "--no-input-default-bindings",
              "--no-input-terminal", "--idle=no"]
    env = dict(os.environ, DISPLAY=args.display)
    results = {}
    try:
        files = write_streams(args, work, streams, seconds)
        peers = [("windows", [common + ["--geometry=%dx%d+%d+%d" % (w, h, (i % n) * sizes[0][0], (i // n) * sizes[0][1]),
                                        "--input-ipc-server=%s/ipc%d" % (work, i), f]
                              for i, (f, (w, h)) in enumerate(zip(files, sizes))])]
        if streams > 1:
            # Even sizes: the grid is 4:2:0, and mpv fails on an odd one.
            w, h = sizes[0][0] // 2 * 2, sizes[0][1] // 2 * 2
            graph = ";".join("[vid%d]scale=%d:%d:flags=neighbor[t%d]" % (i + 1, w, h, i) for i in range(streams))
            layout = "|".join("%d_%d" % ((i % n) * w, (i // n) * h) for i in range(streams))
            graph += ";" + "".join("[t%d]" % i for i in range(streams)) + \
                "xstack=inputs=%d:layout=%s:fill=black[vo]" % (streams, layout)
            peers.append(("mosaic", [common + ["--geometry=%dx%d+0+0" % (n * w, ((streams - 1) // n + 1) * h),
                                               "--input-ipc-server=%s/ipc0" % work, "--lavfi-complex=" + graph,
                                               files[0], "--external-files=" + ":".join(files[1:])]]))
        for name, cmds in peers:
            procs = [subprocess.Popen(c, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in cmds]
            try:
                time.sleep(max(3, args.settle))
                if any(p.poll() is not None for p in procs):
                    raise RuntimeError("mpv ended early: " + " ".join(cmds[0]))
                socks = ["%s/ipc%d" % (work, i) for i in range(len(procs))]
                # Frames shown: the stream time played (raw streams have no
                # frame count) at the frame rate, less the frames dropped.
                def played():
                    return [FPS * mpv_query(s_, "time-pos") - mpv_query(s_, "frame-drop-count") for s_ in socks]
                f0 = played()
                c0 = sum(proc_cpu(p.pid) for p in procs)
                x0 = proc_cpu(args.xpid)
                t0 = time.monotonic()
                time.sleep(args.seconds)
                f1 = played()
                c1 = sum(proc_cpu(p.pid) for p in procs)
                x1 = proc_cpu(args.xpid)
                span = time.monotonic() - t0
                rss = sum(rss_kib(p.pid) for p in procs) / 1024
                # The mosaic shows all N streams in each of its frames.
                shown = sum(b - a for a, b in zip(f0, f1)) * (streams if name == "mosaic" else 1)
                results[name] = {"per_frame": (c1 - c0) * 1e6 / shown if shown else 0,
                                 "x_per_frame": (x1 - x0) * 1e6 / shown if shown else 0,
                                 "fps": shown / span / streams, "rss": rss}
            finally:
                for p in procs:
                    if p.poll() is None:
                        p.terminate()
                for p in procs:
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
        return results
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Xvfb:
    """An X server of the run's own, on a free display number."""

    def __init__(self):
        self.proc = None
        for number in random.sample(range(50, 100), 50):
            if os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
                continue
            self.proc = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "%dx%dx24" % SCREEN,
                                          "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.display = ":%d" % number
            end = time.monotonic() + 10
            while time.monotonic() < end and self.proc.poll() is None:
                if os.path.exists("/tmp/.X11-unix/X%d" % number):
                    return
                time.sleep(0.1)
            self.close()
        raise RuntimeError("no X server could be started")

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


HEAD = "%5s %5s %7s %7s %7s %6s %6s %6s %5s %7s %6s %8s %6s %6s %6s %6s %6s %6s %6s %6s %13s %6s %13s %6s %7s" % (
    "tiles", "round", "CPU %", "wake/s", "threads", "RSS", "steady", "fps", "drop", "us/fr", "X us", "first ms",
    "1str", "ratio", "Nproc", "ratio", "scaled", "ratio", "", "", "mpv win+X", "ratio", "mpv mosaic+X", "ratio",
    "p50/p99")


def line(tiles, label, r):
    lat = "%d/%d" % (r["p50"], r["p99"]) if tiles else "-"
    first = "%d/%d" % (r["first_ms"], r["all_ms"]) if tiles else "-"
    win = "%.0f+%.0f" % (r["mpv_windows"], r["mpv_windows_x"]) if r["mpv_windows"] else "-"
    mos = "%.0f+%.0f" % (r["mpv_mosaic"], r["mpv_mosaic_x"]) if r["mpv_mosaic"] else "-"
    return ("%5d %5s %7.2f %7.0f %7d %6.0f %6.0f %6.1f %5d %7.0f %6.0f %8s %6.0f %6.2f %6.0f %6.2f %6.0f %6.2f %6s %6s "
            "%13s %6.2f %13s %6.2f %7s") % (
        tiles, label, 100 * r["cpu"], r["wakeups"], r["threads"], r["rss"], r["rss_steady"], r["fps"], r["dropped"],
        r["per_frame"], r["x_per_frame"], first, r["tool1"], r["ratio1"], r["tool"], r["ratio"], r["tool_scaled"],
        r["ratio_scaled"], "", "", win, r["ratio_windows"], mos, r["ratio_mosaic"], lat)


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
    ap.add_argument("--offscreen", action="store_true", help="Qt's offscreen screen, no X server, no mpv")
    ap.add_argument("--no-mpv", action="store_true")
    # Wake-ups (the preemptions among them), CPU and kernel CPU per thread
    # name as well: the tile decoders (with their decoding threads), the UI,
    # the figures' sampler, MQTT's; the rest (the
    # SDK's receive and callback threads, the camera workers, the group
    # rotation...) go by the program's own name.
    ap.add_argument("--threads", action="store_true")
    args = ap.parse_args()
    args.size = tuple(int(v) for v in args.size.split("x"))
    counts = [int(t) for t in args.tiles.split(",")]
    xserver = None if args.offscreen else Xvfb()
    args.display = xserver.display if xserver else None
    args.xpid = xserver.proc.pid if xserver else None
    mpv = bool(xserver) and not args.no_mpv
    if mpv and not shutil.which("mpv"):
        print("mpv is not installed (scripts/setup installs it): its peers are left out")
        mpv = False
    try:
        print("Tessel, signed in, on %s; rows interleaved per round; load average %.1f at start"
              % ("Xvfb %dx%d" % SCREEN if xserver else "Qt's offscreen screen", os.getloadavg()[0]))
        print("streams %dx%d at %d frames/s; 0 tiles: %d cameras connected, nothing playing; us per shown frame;"
              " mpv: its CPU + the X server's; ratios to mpv: (program + X) / (mpv + X)"
              % (args.size[0], args.size[1], FPS, args.idle_cameras))
        print(HEAD)
        rows = {n: [] for n in counts}
        for rnd in range(args.rounds):
            tool1 = one_stream_tool(args) if any(counts) else 0
            for n in counts:
                r = run_row(args, n)
                sizes = r.pop("tile_sizes")
                by_thread = r.pop("by_thread")
                r["tool"], r["tool_scaled"] = run_tool(args, n, sizes) if n else (0, 0)
                r["tool1"] = tool1 if n else 0
                peers = run_mpv(args, n, sizes) if n and mpv else {}
                for name in ("windows", "mosaic"):
                    p = peers.get(name, {})
                    r["mpv_" + name] = p.get("per_frame", 0)
                    r["mpv_%s_x" % name] = p.get("x_per_frame", 0)
                    whole = r["mpv_" + name] + r["mpv_%s_x" % name]
                    r["ratio_" + name] = (r["per_frame"] + r["x_per_frame"]) / whole if whole else 0
                r["ratio1"] = r["per_frame"] / r["tool1"] if r["tool1"] else 0
                r["ratio"] = r["per_frame"] / r["tool"] if r["tool"] else 0
                r["ratio_scaled"] = r["per_frame"] / r["tool_scaled"] if r["tool_scaled"] else 0
                rows[n].append(r)
                print(line(n, str(rnd + 1), r))
                if n:
                    print("%12s tiles' sizes (device pixels): %s" % ("", ", ".join("%dx%d x %d" % tuple(t) for t in sizes)))
                for name, p in peers.items():
                    print("%12s mpv %s: %.1f frames/s shown per stream, %.0f MiB" % ("", name, p["fps"], p["rss"]))
                print("%12s load average %.1f" % ("", os.getloadavg()[0]))
                print("\n".join(by_thread))
                sys.stdout.flush()
        print("medians of %d rounds (load average %.1f at the end):" % (args.rounds, os.getloadavg()[0]))
        print(HEAD)
        base = None
        for n in counts:
            med = {k: statistics.median(x[k] for x in rows[n]) for k in rows[n][0]}
            print(line(n, "med", med))
            if n == 1:
                base = med["rss_steady"]
        for n in counts:
            if n > 1 and base is not None:
                med_rss = statistics.median(x["rss_steady"] for x in rows[n])
                print("steady RSS per tile, %d tiles against 1: %.2f MiB" % (n, (med_rss - base) / (n - 1)))
    finally:
        if xserver:
            xserver.close()


if __name__ == "__main__":
    main()
