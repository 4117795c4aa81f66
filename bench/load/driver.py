#!/usr/bin/env python3
"""Load benchmark: tollmark against a direct call and against nginx as a plain reverse proxy,
all on loopback. Started by bench/load/run, which builds the binary and installs the tools.

Environment (all optional):
  LOAD_DURATION        seconds per wrk run (default 10; LOAD_QUICK=1 makes it 2)
  LOAD_QUICK           1: short runs, fewer samples, fewer streams; results.md is left alone
  LOAD_TTFB_SAMPLES    slow-stream requests per target for time to first byte (default 21)
  LOAD_BURST           slow streams opened together for their time to first event (default 500)
  LOAD_STREAMS         comma-separated open-stream levels for the memory phase (default 500,1000)
  LOAD_PROXY_WORKERS   nginx proxy worker processes (default: as many as tollmark has threads,
                       one per CPU)
  LOAD_UPSTREAM_WORKERS  fake upstream nginx worker processes (default 1)
  LOAD_OUT             where to write the Markdown results (default bench/load/results.md)
  LOAD_TMP             work directory (default: a new temp dir, removed at the end)
  TOLLMARK_BIN         binary under test (default build/release/tollmark)
"""
import asyncio
import datetime
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import bodies  # noqa: E402

QUICK = os.environ.get("LOAD_QUICK", "") not in ("", "0")
DURATION = int(os.environ.get("LOAD_DURATION", "2" if QUICK else "10"))
TTFB_SAMPLES = int(os.environ.get("LOAD_TTFB_SAMPLES", "7" if QUICK else "21"))
STREAM_LEVELS = [int(x) for x in os.environ.get("LOAD_STREAMS", "100,200" if QUICK else "500,1000").split(",") if x]
STARTS = 3 if QUICK else 9
BURST_STREAMS = int(os.environ.get("LOAD_BURST", "500"))
BURST_ROUNDS = 3
# Like for like: tollmark runs one thread per CPU (std::thread::hardware_concurrency).
PROXY_WORKERS = int(os.environ.get("LOAD_PROXY_WORKERS", str(os.cpu_count() or 1)))
UPSTREAM_WORKERS = int(os.environ.get("LOAD_UPSTREAM_WORKERS", "1"))
TOLLMARK_BIN = os.environ.get("TOLLMARK_BIN", os.path.join(ROOT, "build/release/tollmark"))
DEFAULT_OUT = os.path.join(HERE, "results.md")
OUT = os.environ.get("LOAD_OUT", "" if QUICK else DEFAULT_OUT)
CLK_TCK = os.sysconf("SC_CLK_TCK")
TARGETS = ("direct", "nginx", "tollmark")


def log(msg):
    print(f"[load] {msg}", file=sys.stderr, flush=True)


class Failure(Exception):
    pass


# --------------------------------------------------------------------------------------------
# Processes

class Procs:
    """Every process this benchmark starts; all of them are ended by cleanup(). Their pids are
    also written to <tmp>/pids so that bench/load/run can end them if this driver is killed."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = {}

    def start(self, name, argv, **kw):
        out = open(os.path.join(self.tmp, f"{name}.out"), "wb")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        self.procs[name] = p
        self._write_pids()
        return p

    def _write_pids(self):
        with open(os.path.join(self.tmp, "pids"), "w") as f:
            for p in self.procs.values():
                if p.poll() is None:
                    f.write(f"{p.pid}\n")

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            p.terminate()  # nginx: fast shutdown; tollmark: drain (at once when idle); python: exit
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._write_pids()

    def cleanup(self):
        for name in list(self.procs):
            self.stop(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0, interval=0.001):
    """Waits until 127.0.0.1:port accepts a connection; returns the seconds it took."""
    t0 = time.monotonic()
    while True:
        if proc.poll() is not None:
            raise Failure(f"process {proc.args[0]} exited with status {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return time.monotonic() - t0
        except OSError:
            if time.monotonic() - t0 > timeout:
                raise Failure(f"nothing listens on port {port} after {timeout} s")
            time.sleep(interval)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def proc_status(pid):
    """VmRSS and VmHWM in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                k, v = line.split(":", 1)
                out[k] = int(v.split()[0])
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


# --------------------------------------------------------------------------------------------
# Set-up

class Bench:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = Procs(tmp)
        self.upstream_port = free_port()
        self.slow_port = free_port()
        self.proxy_port = free_port()
        self.tollmark_port = free_port()
        self.unused_port = free_port()
        os.makedirs(os.path.join(tmp, "tmp"), exist_ok=True)
        self.notes = []
        self.startup_ms = []

    # -- files

    def write_bodies(self):
        files = {
            "small": bodies.small_body("bench-json"),
            "large": bodies.large_body("bench-json"),
            "sse": bodies.small_body("bench-sse", stream=True),
            "ttfb": bodies.small_body("bench-slow", stream=True),
            "hold": bodies.small_body("bench-hold", stream=True),
        }
        self.body_files = {}
        self.body_sizes = {}
        for name, data in files.items():
            path = os.path.join(self.tmp, f"body-{name}.json")
            with open(path, "wb") as f:
                f.write(data)
            self.body_files[name] = path
            self.body_sizes[name] = len(data)

    def nginx_conf(self, name):
        with open(os.path.join(HERE, f"{name}.conf")) as f:
            text = f.read()
        fields = {
            "USER_LINE": "user root;" if os.geteuid() == 0 else "",
            "UPSTREAM_WORKERS": str(UPSTREAM_WORKERS),
            "PROXY_WORKERS": str(PROXY_WORKERS),
            "UPSTREAM_PORT": str(self.upstream_port),
            "SLOW_PORT": str(self.slow_port),
            "PROXY_PORT": str(self.proxy_port),
        }
        for k, v in fields.items():
            text = text.replace(f"@{k}@", v)
        path = os.path.join(self.tmp, f"{name}.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def tollmark_conf(self):
        u, s = self.upstream_port, self.slow_port
        text = f"""# Generated by bench/load/driver.py
server:
  bind: "127.0.0.1:{self.tollmark_port}"
  upstream_url: "http://127.0.0.1:{u}/v1"
  upstream_timeout_secs: 600
llm:
  endpoint: "http://127.0.0.1:{self.unused_port}/v1/chat/completions"
logging:
  level: "warn"
# The ledger on, as shipped, but a fresh file of this run's own: the user's history is neither
# written to by the benchmark nor makes its figures depend on how large it has grown.
usage:
  ledger: "{os.path.join(self.tmp, "usage.db")}"
upstreams:
  - name: "fast-sse"
    url: "http://127.0.0.1:{u}/sse/v1"
    models: ["bench-sse"]
  - name: "slow-ttfb"
    url: "http://127.0.0.1:{s}/ttfb/v1"
    models: ["bench-slow"]
  - name: "slow-hold"
    url: "http://127.0.0.1:{s}/hold/v1"
    models: ["bench-hold"]
"""
        path = os.path.join(self.tmp, "tollmark.yaml")
        with open(path, "w") as f:
            f.write(text)
        return path

    # -- processes

    def start_nginx(self, name, port):
        conf = self.nginx_conf(name)
        p = self.procs.start(name, ["nginx", "-p", self.tmp + "/", "-e", os.path.join(self.tmp, f"{name}-error.log"),
                                    "-c", conf])
        wait_port(port, p)
        return p

    def start_upstreams(self):
        self.start_nginx("upstream", self.upstream_port)
        p = self.procs.start("slow", [sys.executable, os.path.join(HERE, "slow_upstream.py"),
                                      "--port", str(self.slow_port)])
        wait_port(self.slow_port, p)

    def start_proxy_nginx(self):
        return self.start_nginx("proxy", self.proxy_port)

    def start_tollmark(self):
        conf = self.tollmark_conf()
        p = self.procs.start("tollmark", [TOLLMARK_BIN, "--config", conf], cwd=self.tmp)
        self.startup_ms.append(wait_port(self.tollmark_port, p) * 1000)
        return p

    def start_proxies(self):
        self.start_proxy_nginx()
        self.start_tollmark()

    def restart_proxies(self):
        self.procs.stop("proxy")
        self.procs.stop("tollmark")
        self.start_proxies()

    # -- addressing

    def url(self, target, kind):
        """(port, path) of one kind of request ("small", "large", "sse", "ttfb", "hold")."""
        path = {"small": "/v1/chat/completions", "large": "/v1/chat/completions",
                "sse": "/sse/v1/chat/completions", "ttfb": "/ttfb/v1/chat/completions",
                "hold": "/hold/v1/chat/completions"}[kind]
        if target == "direct":
            port = self.slow_port if kind in ("ttfb", "hold") else self.upstream_port
        elif target == "nginx":
            port = self.proxy_port
        else:
            port, path = self.tollmark_port, "/v1/chat/completions"
        return port, path

    def request(self, target, kind, close):
        """(port, bytes) of one raw request of `kind` to `target`, from the kind's body file."""
        port, path = self.url(target, kind)
        with open(self.body_files[kind], "rb") as f:
            body = f.read()
        head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
                f"Authorization: Bearer test\r\nContent-Length: {len(body)}\r\n"
                + ("Connection: close\r\n" if close else "") + "\r\n")
        return port, head.encode() + body

    def proxy_pids(self, target):
        """(pids whose CPU is counted, pids whose memory is shown) of a proxy."""
        if target == "nginx":
            master = self.procs.procs["proxy"].pid
            workers = children(master)
            return [master] + workers, workers
        if target == "tollmark":
            pid = self.procs.procs["tollmark"].pid
            return [pid], [pid]
        return [], []

    # -- checks

    def post(self, target, kind, timeout=30):
        port, path = self.url(target, kind)
        with open(self.body_files[kind], "rb") as f:
            body = f.read()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("POST", path, body=body, headers={"Content-Type": "application/json",
                                                    "Authorization": "Bearer test"})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.getheader("content-type"), data

    def check_relay(self):
        """Every target must answer 200 with exactly the upstream's bytes before it is timed."""
        for kind in ("small", "large", "sse", "ttfb"):
            ref = self.post("direct", kind)
            if ref[0] != 200:
                raise Failure(f"direct {kind}: status {ref[0]}")
            for target in ("nginx", "tollmark"):
                got = self.post(target, kind)
                if got[0] != 200:
                    raise Failure(f"{target} {kind}: status {got[0]}: {got[2][:300]!r}")
                if got[2] != ref[2]:
                    raise Failure(f"{target} {kind}: body differs from the upstream's ({len(got[2])} vs {len(ref[2])} bytes)")
        log("relay check: nginx and tollmark return the upstream's bytes for every kind")

    def tollmark_stats(self):
        c = http.client.HTTPConnection("127.0.0.1", self.tollmark_port, timeout=10)
        c.request("GET", "/stats")
        data = json.loads(c.getresponse().read())
        c.close()
        return data

    # ----------------------------------------------------------------------------------------
    # wrk

    def wrk(self, target, kind, threads, conns, duration):
        port, path = self.url(target, kind)
        env = dict(os.environ, BODY_FILE=self.body_files[kind])
        argv = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--latency", "--timeout", "10s",
                "-s", os.path.join(HERE, "post.lua"), f"http://127.0.0.1:{port}{path}"]
        cpu_pids, _ = self.proxy_pids(target)
        cpu0 = sum(cpu_seconds(p) for p in cpu_pids)
        out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=duration + 60)
        cpu1 = sum(cpu_seconds(p) for p in cpu_pids)
        m = re.search(r"^RESULT (.*)$", out.stdout, re.M)
        if out.returncode != 0 or not m:
            raise Failure(f"wrk failed for {target} {kind}: {out.stdout}\n{out.stderr}")
        r = {k: float(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
        errors = r["err_connect"] + r["err_read"] + r["err_write"] + r["err_status"] + r["err_timeout"]
        if errors:
            raise Failure(f"wrk {target} {kind} c={conns}: {int(errors)} errors: {m.group(1)}")
        r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
        r["cpu"] = cpu1 - cpu0 if cpu_pids else None
        r["cpu_per_10k"] = r["cpu"] / r["requests"] * 10000 if cpu_pids and r["requests"] else None
        return r

    def run_wrk_matrix(self):
        scenarios = [("small", 1), ("small", 32), ("large", 1), ("large", 32), ("sse", 1), ("sse", 32)]
        self.wrk_results = {}
        # Warm the pools and caches of every target before anything is timed.
        for target in TARGETS:
            self.wrk(target, "small", 2, 32, 1)
        # The targets take turns scenario by scenario, so that a slow spell of the machine
        # falls on all three alike rather than on one of them.
        for kind, conns in scenarios:
            for target in TARGETS:
                threads = 1 if conns == 1 else 2
                r = self.wrk(target, kind, threads, conns, DURATION)
                self.wrk_results[(target, kind, conns)] = r
                cpu = f", proxy CPU {r['cpu']:.2f} s" if r["cpu"] is not None else ""
                log(f"{target:8} {kind:5} c={conns:<2}: {r['rps']:9.0f} req/s  p50 {r['p50_us']/1000:.3f} ms  "
                    f"p99 {r['p99_us']/1000:.3f} ms{cpu}")

    # ----------------------------------------------------------------------------------------
    # Time to first byte on a slow stream

    def first_bytes(self, target):
        """(seconds to the response head, seconds to the first event) of one slow stream."""
        port, req = self.request(target, "ttfb", close=True)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t0 = time.perf_counter()
        s.sendall(req)
        buf = b""
        t_head = t_first = None
        while t_first is None:
            data = s.recv(65536)
            if not data:
                break
            buf += data
            if t_head is None and b"\r\n\r\n" in buf:
                t_head = time.perf_counter() - t0
                status = buf.split(b" ", 2)[1]
                if status != b"200":
                    raise Failure(f"{target} slow stream: status {status!r}")
            if t_head is not None and b"data: " in buf.split(b"\r\n\r\n", 1)[1]:
                t_first = time.perf_counter() - t0
        # Read to the end so every proxy finishes the stream the same way.
        while s.recv(65536):
            pass
        s.close()
        if t_first is None:
            raise Failure(f"{target} slow stream: no event received")
        return t_head, t_first

    def run_ttfb(self):
        self.ttfb = {}
        for target in TARGETS:
            self.first_bytes(target)  # warm-up
            heads, firsts = [], []
            for _ in range(TTFB_SAMPLES):
                h, f = self.first_bytes(target)
                heads.append(h)
                firsts.append(f)
            self.ttfb[target] = (statistics.median(heads), statistics.median(firsts))
            log(f"{target:8} slow stream: head {self.ttfb[target][0]*1000:.2f} ms, first event "
                f"{self.ttfb[target][1]*1000:.2f} ms (median of {TTFB_SAMPLES})")

    async def burst(self, target, n):
        """Seconds to the first event of each of `n` slow streams started together, each timed
        from the moment its own connection was begun (so a proxy that accepts or connects one at
        a time shows it)."""
        port, req = self.request(target, "ttfb", close=True)
        start = asyncio.Event()

        async def one():
            await start.wait()
            t0 = time.perf_counter()
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            try:
                writer.write(req)
                await writer.drain()
                head = await reader.readuntil(b"\r\n\r\n")
                if b" 200 " not in head.split(b"\r\n", 1)[0]:
                    raise Failure(f"{target} burst: {head.splitlines()[0]!r}")
                seen = b""
                while b"data: " not in seen:
                    data = await reader.read(65536)
                    if not data:
                        raise Failure(f"{target} burst: stream ended before its first event")
                    seen += data
                first = time.perf_counter() - t0
                while await reader.read(65536):
                    pass
                return first
            finally:
                writer.close()

        tasks = [asyncio.create_task(one()) for _ in range(n)]
        await asyncio.sleep(0.1)  # every task waiting at the start line
        start.set()
        return await asyncio.wait_for(asyncio.gather(*tasks), timeout=60)

    def run_burst(self):
        """p50 and p90 time to first event of BURST_STREAMS slow streams opened together; the
        targets take turns, BURST_ROUNDS rounds, the median round's figures kept."""
        rounds = {t: [] for t in TARGETS}
        for _ in range(BURST_ROUNDS):
            for target in TARGETS:
                firsts = sorted(asyncio.run(self.burst(target, BURST_STREAMS)))
                rounds[target].append((firsts[len(firsts) // 2], firsts[int(len(firsts) * 0.9)]))
                time.sleep(0.5)
        self.burst_ttfb = {}
        for target in TARGETS:
            p50s = sorted(rounds[target])
            self.burst_ttfb[target] = p50s[len(p50s) // 2]
            log(f"{target:8} {BURST_STREAMS} slow streams at once: first event p50 "
                f"{self.burst_ttfb[target][0]*1000:.1f} ms, p90 {self.burst_ttfb[target][1]*1000:.1f} ms "
                f"(median of {BURST_ROUNDS} rounds)")

    # ----------------------------------------------------------------------------------------
    # Memory with many slow streams open

    async def hold_streams(self, target, levels):
        port, req = self.request(target, "hold", close=False)
        writers = []
        tasks = []
        failures = []

        async def one(ready):
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writers.append(writer)
                writer.write(req)
                await writer.drain()
                head = await reader.readuntil(b"\r\n\r\n")
                status_line = head.split(b"\r\n", 1)[0]
                if b" 200 " not in status_line:
                    raise Failure(f"status line {status_line!r}")
                seen = b""
                while b"data: " not in seen:
                    data = await reader.read(65536)
                    if not data:
                        raise Failure("stream ended before its first event")
                    seen += data
                ready.set_result(True)
                # Keep reading, as a real client does, until the stream is dropped.
                while await reader.read(65536):
                    pass
            except asyncio.CancelledError:
                raise
            except Exception as e:  # noqa: BLE001 - reported below
                if not ready.done():
                    ready.set_exception(e)
                else:
                    failures.append(e)

        samples = []
        loop = asyncio.get_running_loop()
        _, mem_pids = self.proxy_pids(target)
        opened = 0
        for level in levels:
            readies = []
            while opened < level:
                batch = min(100, level - opened)
                for _ in range(batch):
                    fut = loop.create_future()
                    readies.append(fut)
                    tasks.append(asyncio.create_task(one(fut)))
                opened += batch
                await asyncio.sleep(0.05)
            done = await asyncio.wait_for(asyncio.gather(*readies, return_exceptions=True), timeout=60)
            bad = [d for d in done if isinstance(d, BaseException)]
            if bad:
                raise Failure(f"{target}: {len(bad)} of {len(done)} new streams failed, first: {bad[0]!r}")
            await asyncio.sleep(2.0)  # a couple of events through every stream
            if failures:
                raise Failure(f"{target}: {len(failures)} streams broke, first: {failures[0]!r}")
            rss = sum(proc_status(p)["VmRSS"] for p in mem_pids)
            hwm = sum(proc_status(p)["VmHWM"] for p in mem_pids)
            samples.append((level, rss, hwm))
            log(f"{target:8} {level} slow streams open: RSS {rss/1024:.1f} MiB, HWM {hwm/1024:.1f} MiB")
        for w in writers:
            w.close()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return samples

    def run_memory(self):
        # Fresh proxies, so that the high-water marks belong to this phase alone; a few more
        # tollmark starts on the way give the start-up time a median.
        self.procs.stop("tollmark")
        for _ in range(STARTS):
            self.start_tollmark()
            self.procs.stop("tollmark")
        self.restart_proxies()
        time.sleep(0.5)
        self.idle = {}
        for target in ("nginx", "tollmark"):
            _, mem_pids = self.proxy_pids(target)
            self.idle[target] = sum(proc_status(p)["VmRSS"] for p in mem_pids)
        master = self.procs.procs["proxy"].pid
        self.nginx_master_rss = proc_status(master)["VmRSS"]
        self.memory = {}
        self.after_close = {}
        for target in ("nginx", "tollmark"):
            self.memory[target] = asyncio.run(self.hold_streams(target, STREAM_LEVELS))
            time.sleep(2.0)
            _, mem_pids = self.proxy_pids(target)
            self.after_close[target] = sum(proc_status(p)["VmRSS"] for p in mem_pids)
            log(f"{target:8} after closing the streams: RSS {self.after_close[target]/1024:.1f} MiB")


# --------------------------------------------------------------------------------------------
# Report

def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "—"
    return f"{a / b:.2f}"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = f", {kb / 1024 / 1024:.1f} GiB RAM"
    except (OSError, ValueError, IndexError):
        pass
    return f"{os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), {model}{mem}, {platform.platform()}"


def tool_versions():
    def first_line(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"
    return f"{first_line(['nginx', '-v'])}; {first_line(['wrk', '-v'])}; Python {platform.python_version()}"


def target_table(b):
    """The performance targets as a table: one row per target, nginx and tollmark side by side."""
    W, T = b.wrk_results, b.ttfb
    hwm = {lv: (n_hwm, t_hwm) for (lv, _, n_hwm), (_, _, t_hwm) in zip(b.memory["nginx"], b.memory["tollmark"])}
    rows = []

    def row(name, n, t, unit, target, higher_better, fmt="{:.0f}"):
        ratio = t / n if n else float("nan")
        ok = ratio >= target if higher_better else ratio <= target
        sign = "≥" if higher_better else "≤"
        u = f" {unit}" if unit else ""
        rows.append(f"| {name} | {fmt.format(n)}{u} | {fmt.format(t)}{u} | {ratio:.2f} | {sign} {target:.1f} | "
                    f"{'met' if ok else '**not met**'} |")

    def rps(kind, conns):
        return W[("nginx", kind, conns)]["rps"], W[("tollmark", kind, conns)]["rps"]

    def cpu(kind, conns):
        return W[("nginx", kind, conns)]["cpu_per_10k"], W[("tollmark", kind, conns)]["cpu_per_10k"]

    row("~1 KB JSON, c=1, requests/s", *rps("small", 1), "", 1.0, True)
    row("~1 KB JSON, c=1, p50", W[("nginx", "small", 1)]["p50_us"] / 1000, W[("tollmark", "small", 1)]["p50_us"] / 1000,
        "ms", 1.0, False, "{:.3f}")
    row("~1 KB JSON, c=32, requests/s", *rps("small", 32), "", 1.0, True)
    row("~150 KB JSON, c=1, requests/s", *rps("large", 1), "", 0.8, True)
    row("~150 KB JSON, c=32, requests/s", *rps("large", 32), "", 0.8, True)
    row("event stream (24 events), c=32, streams/s", *rps("sse", 32), "", 1.0, True)
    row("slow stream, time to first byte, c=1", T["nginx"][0] * 1000, T["tollmark"][0] * 1000, "ms", 1.0, False,
        "{:.2f}")
    B = b.burst_ttfb
    row(f"slow streams, {BURST_STREAMS} opened together, first event p50", B["nginx"][0] * 1000,
        B["tollmark"][0] * 1000, "ms", 1.0, False, "{:.1f}")
    for level in sorted(hwm):
        n, t = hwm[level]
        row(f"peak RSS, {level} open slow streams", n / 1024, t / 1024, "MiB", 1.0, False, "{:.1f}")
    row("CPU per 10k requests, 1 KB c=32", *cpu("small", 32), "s", 1.5, False, "{:.2f}")
    row("CPU per 10k requests, 150 KB c=32", *cpu("large", 32), "s", 1.5, False, "{:.2f}")
    row("CPU per 10k streams, c=32", *cpu("sse", 32), "s", 1.5, False, "{:.2f}")
    return ["| scenario | nginx | tollmark | tollmark ÷ nginx | target | |", "|---|---:|---:|---:|---:|---|"] + rows


def report(b, command):
    W = b.wrk_results
    lines = []
    add = lines.append
    add("# Load benchmark: direct vs nginx vs tollmark")
    add("")
    add(f"- Command: `{command}`")
    add(f"- Date: {datetime.datetime.now(datetime.timezone.utc).strftime('%Y-%m-%d %H:%M UTC')}")
    add(f"- Machine: {machine()}")
    add(f"- Tools: {tool_versions()}")
    add(f"- wrk runs of {DURATION} s; c=1 is `wrk -t1 -c1`, c=32 is `wrk -t2 -c32`; every run had no "
        "socket errors and no non-2xx answers (a run with any is refused).")
    add(f"- Bodies: small {b.body_sizes['small']} B (system + user + assistant + user), large "
        f"{b.body_sizes['large']} B (system + {(bodies_turns(b))} turns of prose, C++/Python code, a diff, "
        "a file listing), stream bodies add `\"stream\":true`.")
    add(f"- Processes: nginx proxy with `worker_processes {PROXY_WORKERS}`, keep-alive to the upstream, "
        "`proxy_buffering off`, `proxy_request_buffering on` with `client_body_buffer_size 1m` (it reads "
        "a whole request body before sending it on, as tollmark does; master not counted in memory, "
        "counted in CPU); tollmark as built: one thread per core "
        f"({os.cpu_count()} here), each with its own event loop and outgoing connection pool. The fake "
        "upstream is nginx with "
        f"`worker_processes {UPSTREAM_WORKERS}`; wrk, the fakes and the proxies share the same "
        f"{os.cpu_count()} cores, so absolute figures are lower than on separate machines.")
    add("- Fake upstreams: nginx `return 200` of a fixed JSON answer (with `usage`) and of a fixed "
        "event stream (24 events: a role chunk, 20 content chunks, the stop chunk, a usage-only chunk, "
        "`[DONE]`); the slow stream is "
        "bench/load/slow_upstream.py (asyncio), which sends the head at once, the first event after "
        "50 ms, then 7 more 20 ms apart, each event in its own chunk. nginx `limit_rate` was not used: "
        "it paces bytes, not events, so it cannot show whether a proxy holds events back.")
    add("- Ratios are plain quotients of the figures (for latency and memory, lower is better).")
    add(f"- Load on the machine when the run started (1, 5, 15 min): {b.load_before}; other processes "
        "that used CPU during the run are not excluded, so compare columns of one run.")
    add("")
    add("## Summary: tollmark against nginx")
    add("")
    lines.extend(target_table(b))
    add("")
    add("## Throughput and latency")
    add("")
    add("| scenario | metric | direct | nginx | tollmark | tollmark ÷ direct | tollmark ÷ nginx | nginx ÷ direct |")
    add("|---|---|---:|---:|---:|---:|---:|---:|")
    names = {"small": "JSON ~1 KB", "large": "JSON ~150 KB", "sse": "stream (fast SSE)"}
    for kind in ("small", "large", "sse"):
        for conns in (1, 32):
            d, n, t = (W[(x, kind, conns)] for x in TARGETS)
            label = f"{names[kind]}, c={conns}"
            unit = "answers/s" if kind == "sse" else "requests/s"
            add(f"| {label} | {unit} | {d['rps']:.0f} | {n['rps']:.0f} | {t['rps']:.0f} | "
                f"{fmt_ratio(t['rps'], d['rps'])} | {fmt_ratio(t['rps'], n['rps'])} | {fmt_ratio(n['rps'], d['rps'])} |")
            for p in ("p50", "p99"):
                k = f"{p}_us"
                add(f"| {label} | {p} ms | {d[k]/1000:.3f} | {n[k]/1000:.3f} | {t[k]/1000:.3f} | "
                    f"{fmt_ratio(t[k], d[k])} | {fmt_ratio(t[k], n[k])} | {fmt_ratio(n[k], d[k])} |")
            add(f"| {label} | added p50 over direct, ms | — | {(n['p50_us'] - d['p50_us'])/1000:.3f} | "
                f"{(t['p50_us'] - d['p50_us'])/1000:.3f} | — | {fmt_ratio(t['p50_us'] - d['p50_us'], n['p50_us'] - d['p50_us'])} | — |")
    add("")
    add("## CPU of the proxy process(es) per 10,000 requests")
    add("")
    add("utime + stime from /proc/<pid>/stat over each wrk run (nginx: master + workers; tollmark: "
        "the whole process, all threads).")
    add("")
    add("| scenario | nginx, CPU s | tollmark, CPU s | tollmark ÷ nginx |")
    add("|---|---:|---:|---:|")
    for kind in ("small", "large", "sse"):
        for conns in (1, 32):
            n, t = W[("nginx", kind, conns)], W[("tollmark", kind, conns)]
            add(f"| {names[kind]}, c={conns} | {n['cpu_per_10k']:.3f} | {t['cpu_per_10k']:.3f} | "
                f"{fmt_ratio(t['cpu_per_10k'], n['cpu_per_10k'])} |")
    add("")
    add("## Slow streams")
    add("")
    add(f"Time to first byte: median of {TTFB_SAMPLES} sequential requests, new connection each, "
        "timed from sending the request; the upstream sends its first event 50 ms after its head.")
    add("")
    add("| metric | direct | nginx | tollmark | tollmark ÷ direct | tollmark ÷ nginx |")
    add("|---|---:|---:|---:|---:|---:|")
    T = b.ttfb
    for i, name in ((0, "response head, ms"), (1, "first event, ms")):
        d, n, t = (T[x][i] * 1000 for x in TARGETS)
        add(f"| {name} | {d:.2f} | {n:.2f} | {t:.2f} | {fmt_ratio(t, d)} | {fmt_ratio(t, n)} |")
    d, n, t = (T[x][1] * 1000 for x in TARGETS)
    add(f"| first event, added over direct, ms | — | {n - d:.2f} | {t - d:.2f} | — | {fmt_ratio(t - d, n - d)} |")
    add("")
    add(f"{BURST_STREAMS} of the same streams started together (one client process, each stream on a new "
        "connection, timed from the start of its own connect to its first event; the median of "
        f"{BURST_ROUNDS} rounds, the targets taking turns):")
    add("")
    add("| metric | direct | nginx | tollmark | tollmark ÷ direct | tollmark ÷ nginx |")
    add("|---|---:|---:|---:|---:|---:|")
    for i, name in ((0, "first event p50, ms"), (1, "first event p90, ms")):
        d, n, t = (b.burst_ttfb[x][i] * 1000 for x in TARGETS)
        add(f"| {name} | {d:.1f} | {n:.1f} | {t:.1f} | {fmt_ratio(t, d)} | {fmt_ratio(t, n)} |")
    add("")
    add("Resident memory in MiB with slow streams held open (bench/load/slow_upstream.py `/hold/`: one "
        "event a second; every stream had received its first event, then 2 s more). Fresh proxy "
        "processes for this phase. nginx figures are its worker process(es); its master held another "
        f"{b.nginx_master_rss/1024:.1f} MiB.")
    add("")
    add("| metric | nginx | tollmark | tollmark ÷ nginx |")
    add("|---|---:|---:|---:|")
    add(f"| idle RSS | {b.idle['nginx']/1024:.1f} | {b.idle['tollmark']/1024:.1f} | {fmt_ratio(b.idle['tollmark'], b.idle['nginx'])} |")
    for (level, n_rss, n_hwm), (_, t_rss, t_hwm) in zip(b.memory["nginx"], b.memory["tollmark"]):
        add(f"| RSS, {level} streams open | {n_rss/1024:.1f} | {t_rss/1024:.1f} | {fmt_ratio(t_rss, n_rss)} |")
        add(f"| VmHWM, {level} streams open | {n_hwm/1024:.1f} | {t_hwm/1024:.1f} | {fmt_ratio(t_hwm, n_hwm)} |")
        n_per = (n_rss - b.idle["nginx"]) / level
        t_per = (t_rss - b.idle["tollmark"]) / level
        add(f"| KiB per stream above idle, {level} open | {n_per:.1f} | {t_per:.1f} | {fmt_ratio(t_per, n_per)} |")
    add(f"| RSS 2 s after the streams closed | {b.after_close['nginx']/1024:.1f} | {b.after_close['tollmark']/1024:.1f} | "
        f"{fmt_ratio(b.after_close['tollmark'], b.after_close['nginx'])} |")
    add("")
    add("## tollmark start-up")
    add("")
    add(f"Time from process start to accepting connections (polled every millisecond): "
        f"{', '.join(f'{x:.1f}' for x in b.startup_ms)} ms ({len(b.startup_ms)} starts, the first cold).")
    add("")
    add("## Against the performance targets")
    add("")
    add("Read from this run (see Performance targets in the design notes): tollmark ÷ nginx, like for "
        "like. The same table opens this file.")
    add("")
    lines.extend(target_table(b))
    add("")
    add(f"- Idle resident memory under 16 MB: {b.idle['tollmark']/1024:.1f} MiB, "
        f"{'met' if b.idle['tollmark'] < 16 * 1024 else '**not met**'}.")
    startup = statistics.median(b.startup_ms)
    add(f"- Start-up to listening under 50 ms: median of {len(b.startup_ms)} starts {startup:.1f} ms, "
        f"{'met' if startup < 50 else '**not met**'}.")
    add("")
    if b.stats_summary:
        add(f"tollmark /stats after the load runs: `{json.dumps(b.stats_summary, separators=(',', ':'))}`")
        add("")
    return "\n".join(lines)


def bodies_turns(b):
    with open(b.body_files["large"], "rb") as f:
        msgs = json.loads(f.read())["messages"]
    return len(msgs) - 1


def main():
    command = os.environ.get("LOAD_COMMAND", "bash bench/load/run")
    if not os.access(TOLLMARK_BIN, os.X_OK):
        raise Failure(f"{TOLLMARK_BIN} is missing; build it first (bench/load/run does)")
    own_tmp = "LOAD_TMP" not in os.environ
    tmp = os.environ.get("LOAD_TMP") or tempfile.mkdtemp(prefix="tollmark-load-")
    b = Bench(tmp)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    try:
        log(f"work directory {tmp}; {DURATION} s per wrk run{' (quick mode)' if QUICK else ''}")
        b.load_before = ", ".join(f"{x:.2f}" for x in os.getloadavg())
        b.write_bodies()
        b.start_upstreams()
        b.start_proxies()
        b.check_relay()
        b.run_wrk_matrix()
        stats = b.tollmark_stats()
        b.stats_summary = {k: stats[k] for k in ("llm", "local", "remote") if k in stats}
        b.run_ttfb()
        b.run_burst()
        b.run_memory()
        text = report(b, command)
        print(text)
        if OUT:
            with open(OUT, "w") as f:
                f.write(text + "\n")
            log(f"results written to {OUT}")
        return 0
    except Failure as e:
        log(f"FAILED: {e}")
        for name in ("tollmark", "proxy", "upstream", "slow"):
            path = os.path.join(tmp, f"{name}.out")
            if os.path.exists(path) and os.path.getsize(path):
                with open(path, "rb") as f:
                    tail = f.read()[-2000:].decode(errors="replace")
                log(f"--- {name} output (tail) ---\n{tail}")
        return 1
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        b.procs.cleanup()
        if own_tmp and not os.environ.get("LOAD_KEEP"):
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
