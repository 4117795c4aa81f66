#!/usr/bin/env python3
"""What a polling dashboard adds to the requests relayed meanwhile, on a large ledger.

Started by bench/ledger/run with the ledger already generated. Runs the fast fake upstream of
the load benchmark (nginx) and tollmark on that ledger, then `wrk` posting small chat bodies,
in alternating rounds: without a dashboard, and with one refreshing every POLL_EVERY seconds
(the page refreshes every 5 s; a refresh is the four documents it reads). Prints the p50 and
p99 of each round and the p99 difference.

Environment: LEDGER (the file), WORK (a work directory), TOLLMARK_BIN, and optionally
POLL_DURATION (seconds per wrk round, default 10), POLL_ROUNDS (default 3), POLL_EVERY
(default 1.0), POLL_CONNS (wrk connections, default 4).
"""
import http.client
import os
import re
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LEDGER = os.environ["LEDGER"]
WORK = os.environ["WORK"]
TOLLMARK_BIN = os.environ.get("TOLLMARK_BIN", os.path.join(ROOT, "build/release/tollmark"))
DURATION = int(os.environ.get("POLL_DURATION", "10"))
ROUNDS = int(os.environ.get("POLL_ROUNDS", "3"))
EVERY = float(os.environ.get("POLL_EVERY", "1.0"))
CONNS = int(os.environ.get("POLL_CONNS", "4"))
DOCS = [
    "/api/usage/summary?since=7d",
    "/api/usage/series?bucket=day&by=model&metric=tokens&since=30d",
    "/api/usage/series?bucket=hour&by=route&metric=requests&since=24h",
    "/api/usage/recent?limit=50",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0):
    t0 = time.monotonic()
    while True:
        if proc.poll() is not None:
            sys.exit(f"{proc.args[0]} exited with status {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            if time.monotonic() - t0 > timeout:
                sys.exit(f"nothing listens on port {port}")
            time.sleep(0.01)


def start_upstream(port):
    with open(os.path.join(ROOT, "bench/load/upstream.conf")) as f:
        text = f.read()
    for k, v in {"USER_LINE": "user root;" if os.geteuid() == 0 else "", "UPSTREAM_WORKERS": "1",
                 "UPSTREAM_PORT": str(port)}.items():
        text = text.replace(f"@{k}@", v)
    conf = os.path.join(WORK, "upstream.conf")
    with open(conf, "w") as f:
        f.write(text)
    for d in ("tmp", "empty"):
        os.makedirs(os.path.join(WORK, d), exist_ok=True)
    p = subprocess.Popen(["nginx", "-p", WORK + "/", "-e", os.path.join(WORK, "upstream-error.log"), "-c", conf])
    wait_port(port, p)
    return p


def start_tollmark(port, upstream_port):
    conf = os.path.join(WORK, "tollmark.yaml")
    with open(conf, "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream_url: "http://127.0.0.1:{upstream_port}/v1"
logging:
  level: "warn"
usage:
  ledger: "{LEDGER}"
  retention_days: 0
""")
    p = subprocess.Popen([TOLLMARK_BIN, "--config", conf], cwd=WORK)
    wait_port(port, p)
    return p


def refresh(port, took):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for doc in DOCS:
        t0 = time.monotonic()
        c.request("GET", doc)
        r = c.getresponse()
        r.read()
        took.setdefault(doc, []).append((time.monotonic() - t0) * 1000)
        if r.status != 200:
            sys.exit(f"{doc}: status {r.status}")
    c.close()


def wrk(port, body_file):
    out = subprocess.run(["wrk", "-t1", f"-c{CONNS}", f"-d{DURATION}s", "--latency", "--timeout", "10s", "-s",
                          os.path.join(ROOT, "bench/load/post.lua"), f"http://127.0.0.1:{port}/v1/chat/completions"],
                         env=dict(os.environ, BODY_FILE=body_file), capture_output=True, text=True)
    m = re.search(r"RESULT requests=(\d+) .*p50_us=(\d+) p90_us=(\d+) p99_us=(\d+) max_us=(\d+).*err_connect=(\d+) "
                  r"err_read=(\d+) err_write=(\d+) err_status=(\d+) err_timeout=(\d+)", out.stdout)
    if not m:
        sys.exit(f"wrk: {out.stdout}\n{out.stderr}")
    if sum(int(x) for x in m.groups()[5:]):
        sys.exit(f"wrk saw errors: {m.group(0)}")
    return {"requests": int(m.group(1)), "p50": int(m.group(2)) / 1000, "p99": int(m.group(4)) / 1000,
            "max": int(m.group(5)) / 1000}


def main():
    body_file = os.path.join(WORK, "small.json")
    with open(body_file, "w") as f:
        f.write('{"model":"gpt-bench","messages":[{"role":"system","content":"You are a careful reviewer."},'
                '{"role":"user","content":"Explain what this function does and suggest one improvement."}]}')
    up_port, port = free_port(), free_port()
    procs = [start_upstream(up_port)]
    try:
        procs.append(start_tollmark(port, up_port))
        took = {}
        refresh(port, took)  # warm: the reader's connection and the file's pages
        took.clear()
        results = {"without": [], "with": []}
        for _ in range(ROUNDS):
            for mode in ("without", "with"):
                stop = threading.Event()
                poller = None
                if mode == "with":
                    def poll():
                        while not stop.is_set():
                            refresh(port, took)
                            stop.wait(EVERY)
                    poller = threading.Thread(target=poll)
                    poller.start()
                results[mode].append(wrk(port, body_file))
                stop.set()
                if poller:
                    poller.join()
        print(f"wrk -t1 -c{CONNS} -d{DURATION}s, small chat bodies; dashboard refresh every {EVERY:g} s "
              f"({len(DOCS)} documents)")
        print(f"{'round':<8} {'dashboard':<10} {'req/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
        for i in range(ROUNDS):
            for mode in ("without", "with"):
                r = results[mode][i]
                print(f"{i + 1:<8} {mode:<10} {r['requests'] / DURATION:>8.0f} {r['p50']:>8.3f} {r['p99']:>8.3f} "
                      f"{r['max']:>8.3f}")
        med = lambda xs: sorted(xs)[len(xs) // 2]
        p99_without = med([r["p99"] for r in results["without"]])
        p99_with = med([r["p99"] for r in results["with"]])
        print(f"median p99: {p99_without:.3f} ms without, {p99_with:.3f} ms with a polling dashboard: "
              f"{p99_with - p99_without:+.3f} ms")
        for doc, xs in took.items():
            xs.sort()
            print(f"  {doc}: median {med(xs):.1f} ms, most {xs[-1]:.1f} ms over {len(xs)} reads")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


if __name__ == "__main__":
    main()
