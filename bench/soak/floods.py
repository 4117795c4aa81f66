"""The flood phase of the soak run: hostile clients and upstreams against tollmark's bounds.

A second tollmark runs with a low descriptor limit (NOFILE, soft and hard) on its own fake
upstream (FloodFake in fakes.py), and four floods run one after the other, each with the bound
it must keep:

- model names: names longer than 256 bytes (refused, nothing counted or logged) and thousands
  of distinct valid names (/stats keeps 1,000 and "(other)", /metrics 100 others);
- huge answers: over 64 MiB announced and chunked (502 naming the limit) and large ones under
  it (relayed whole); resident memory comes back afterwards;
- pipelining during streams: each client sends 4 MiB ahead while its stream is relayed; at
  most 64 KiB of it is kept, the stream finishes and the connection ends after it;
- slow connections, more than the connection limit: each sends a few bytes of a request head
  and nothing more. tollmark holds at most its limit, never runs out of descriptors, closes
  each one 30 s after its first byte, and the others wait until a place is free.
"""

import asyncio
import json
import os
import resource
import subprocess
import time
from collections import Counter

NOFILE = 512                              # the flood instance's descriptor limit
RESERVED = 64                             # kReservedDescriptors in src/app/app.hpp
# A quarter of what is left (1024 at most) for idle upstream connections, then half for clients
# (idle_connection_limit and connection_limit in src/app/app.cpp).
IDLE_UPSTREAM = min(max((NOFILE - RESERVED) // 4, 1), 1024)
MAX_CONNECTIONS = (NOFILE - RESERVED - IDLE_UPSTREAM) // 2
HEAD_TIMEOUT = 30.0                       # kHeadTimeout in src/http/server/session.cpp
ANSWER_LIMIT = 64 << 20                   # server.max_answer_bytes, default
PIPELINE_KEPT = 64 << 10                  # kPipelineLimit in src/http/server/session.cpp
MODEL_STATS_LIMIT = 1000                  # Stats::kMaxModels
MODEL_METRICS_OTHERS = 100                # Metrics::kMaxOtherModels
MIB = 1 << 20


def body(kind, model="flood-model", size=None, stream=False):
    tag = "flood=%s" % kind + (" size=%d" % size if size is not None else "")
    doc = {"model": model, "messages": [{"role": "user", "content": "hello there " + tag}]}
    if stream:
        doc["stream"] = True
    return json.dumps(doc).encode()


def request(port, data):
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\ncontent-type: application/json\r\n"
            b"content-length: %d\r\n\r\n" % (port, len(data)) + data)


async def read_answer(reader):
    """(status, headers, body, complete) of one answer; raises on a connection that ends first."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(b":")
        headers[k.strip().lower()] = v.strip()
    if b"content-length" in headers:
        return status, headers, await reader.readexactly(int(headers[b"content-length"])), True
    parts = []
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        if size == 0:
            await reader.readuntil(b"\r\n")
            return status, headers, b"".join(parts), True
        parts.append((await reader.readexactly(size + 2))[:-2])


class Sampler:
    """Samples tollmark's resident memory and descriptors while a flood runs."""

    def __init__(self, soak, pid, port):
        self.soak, self.pid, self.port = soak, pid, port
        self.peak_rss = 0
        self.peak_fds = 0
        self.peak_inbound = 0
        self.task = None

    async def run(self, inbound):
        while True:
            self.peak_rss = max(self.peak_rss, self.soak.rss_kb(self.pid))
            try:
                self.peak_fds = max(self.peak_fds, len(os.listdir("/proc/%d/fd" % self.pid)))
            except OSError:
                pass
            if inbound:
                fig, _ = self.soak.fd_figures(self.pid, self.port, set())
                self.peak_inbound = max(self.peak_inbound, fig["inbound"])
            await asyncio.sleep(0.1 if not inbound else 0.5)

    def start(self, inbound=False):
        self.task = asyncio.ensure_future(self.run(inbound))

    async def stop(self):
        self.task.cancel()
        await asyncio.gather(self.task, return_exceptions=True)


def log_lines(path, text):
    with open(path, errors="replace") as f:
        return sum(1 for line in f if text in line)


# ---------------------------------------------------------------------------------------------
# The floods

async def model_names(port):
    """Names over 256 bytes, then distinct valid names, over 16 keep-alive connections each."""
    long_statuses, long_bodies = Counter(), Counter()
    valid = Counter()
    sizes = [257, 300, 4096, 65536, MIB, MIB + MIB // 2]

    async def one_client(i, items):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=4 * MIB)
        try:
            for kind, model in items:
                writer.write(request(port, body("small", model)))
                await writer.drain()
                status, _, data, _ = await read_answer(reader)
                if kind == "long":
                    long_statuses[status] += 1
                    long_bodies[b"model name longer than 256 bytes" in data] += 1
                else:
                    valid[status] += 1
        finally:
            writer.close()

    longs = [("long", "n" * sizes[i % len(sizes)]) for i in range(2000)]
    await asyncio.gather(*(one_client(i, longs[i::16]) for i in range(16)))
    names = [("valid", "flood-model-%05d-%s" % (i, "v" * 200)) for i in range(3000)]
    await asyncio.gather(*(one_client(i, names[i::16]) for i in range(16)))
    return long_statuses, long_bodies, valid


async def huge_answers(port):
    """4 clients, each: an answer announced over the limit, one sent chunked over it, one under it."""
    plan = [("huge_cl", ANSWER_LIMIT + MIB), ("huge_chunked", ANSWER_LIMIT + MIB), ("big", 48 * MIB)]
    results = []

    async def one_client():
        for kind, size in plan * 2:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=4 * MIB)
            try:
                writer.write(request(port, body(kind, size=size)))
                await writer.drain()
                status, _, data, complete = await read_answer(reader)
                results.append((kind, status, len(data) if kind == "big" else data[:200], complete))
            finally:
                writer.close()

    await asyncio.gather(*(one_client() for _ in range(4)))
    return results


async def pipelined_streams(port, clients=64):
    """Each client: a stream, 4 MiB sent ahead once its head is in, the answer, then the end."""
    junk = b"j" * (4 * MIB)
    results = []

    async def one_client():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=4 * MIB)
        outcome = {"status": None, "complete": False, "done": False, "closed_after": False}
        try:
            writer.write(request(port, body("stream", stream=True)))
            await writer.drain()
            head_task = asyncio.ensure_future(read_answer(reader))
            await asyncio.sleep(0.05)  # the stream is open: its events come 0.2 s apart
            writer.write(junk)
            await writer.drain()
            status, _, data, complete = await head_task
            outcome.update(status=status, complete=complete, done=data.endswith(b"data: [DONE]\n\n"))
            try:
                outcome["closed_after"] = await asyncio.wait_for(reader.read(), 10) == b""
            except (asyncio.TimeoutError, ConnectionError):
                pass
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            outcome["error"] = str(e)
        finally:
            writer.close()
        results.append(outcome)

    await asyncio.gather(*(one_client() for _ in range(clients)))
    return results


async def slow_connections(port, clients):
    """Clients that send a few bytes of a head and nothing more; one normal client among them."""
    results = []

    async def slow():
        start = time.monotonic()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError as e:
            results.append(("refused: %s" % e, 0.0))
            return
        try:
            writer.write(b"POST /v1/chat/completions HTTP/1.1\r\nHo")
            await writer.drain()
            data = await asyncio.wait_for(reader.read(), 4 * HEAD_TIMEOUT)
            results.append(("closed" if data == b"" else "answered", time.monotonic() - start))
        except asyncio.TimeoutError:
            results.append(("still open", time.monotonic() - start))
        except ConnectionError as e:
            results.append(("reset: %s" % e, time.monotonic() - start))
        finally:
            writer.close()

    async def normal():
        await asyncio.sleep(2)
        start = time.monotonic()
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: close\r\n\r\n")
            await writer.drain()
            status, _, _, _ = await asyncio.wait_for(read_answer(reader), 4 * HEAD_TIMEOUT)
            return status, time.monotonic() - start
        except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError) as e:
            return str(e), time.monotonic() - start
        finally:
            writer.close()

    tasks = [asyncio.ensure_future(slow()) for _ in range(clients)]
    control = await normal()
    await asyncio.gather(*tasks)
    return results, control


# ---------------------------------------------------------------------------------------------

def run(soak, args, work, checks, summary, procs, fport):
    """Starts the flood instance, runs the floods, adds their checks and figures."""
    port = soak.free_port()
    config = os.path.join(work, "flood.yaml")
    with open(config, "w") as f:
        f.write("""server:
  bind: "127.0.0.1:%d"
  upstream_url: "http://127.0.0.1:%d/v1"
llm:
  endpoint: "http://127.0.0.1:%d/v1/chat/completions"
routing:
  fast_local_intents: []
logging:
  level: "warn"
usage:
  ledger: "%s"
""" % (port, fport, fport, os.path.join(work, "flood-usage.db")))
    log_path = os.path.join(work, "flood-tollmark.log")
    log = open(log_path, "w")

    def low_descriptor_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))

    proxy = subprocess.Popen([args.binary, "--config", config], stdout=log, stderr=subprocess.STDOUT, cwd=work,
                             preexec_fn=low_descriptor_limit)
    procs.append(proxy)
    soak.wait_for(lambda: soak.http_call(port, "GET", "/health", timeout=1)[0] == 200, 10, "the flood tollmark")
    print("flood phase: tollmark pid %d on port %d, descriptor limit %d, connection limit %d" % (
        proxy.pid, port, NOFILE, MAX_CONNECTIONS), flush=True)
    loop = asyncio.new_event_loop()
    # A first round of each kind of request, so that what tollmark sets up once is in place.
    loop.run_until_complete(pipelined_streams(port, clients=1))
    soak.http_call(port, "POST", "/v1/chat/completions", body("small"))
    time.sleep(args.settle)
    rss_base = soak.rss_kb(proxy.pid)
    fds_base = len(os.listdir("/proc/%d/fd" % proxy.pid))
    summary.append("flood tollmark: descriptor limit %d, connection limit %d (derived); VmRSS %d kB and %d "
                   "descriptors after warm-up" % (NOFILE, MAX_CONNECTIONS, rss_base, fds_base))

    def measured(name, coro, inbound=False):
        before = soak.rss_kb(proxy.pid)
        log_before = os.path.getsize(log_path)
        sampler = Sampler(soak, proxy.pid, port)

        async def go():
            sampler.start(inbound)
            try:
                return await coro
            finally:
                await sampler.stop()
        began = time.monotonic()
        result = loop.run_until_complete(go())
        took = time.monotonic() - began
        time.sleep(args.settle)
        after = soak.rss_kb(proxy.pid)
        log_growth = os.path.getsize(log_path) - log_before
        summary.append("flood %s: %.1f s; VmRSS %d kB before, peak %d kB, %d kB after %.0f s settle; peak "
                       "descriptors %d; log +%d bytes" % (name, took, before, sampler.peak_rss, after, args.settle,
                                                           sampler.peak_fds, log_growth))
        return result, before, after, sampler, log_growth, took

    # Model names.
    stats_before = soak.get_json(port, "/stats")
    (longs, long_bodies, valid), before, after, sampler, growth, _ = measured("model names", model_names(port))
    stats = soak.get_json(port, "/stats")
    _, metrics, _ = soak.http_call(port, "GET", "/metrics")
    labels = {line.split('model="', 1)[1].split('"', 1)[0] for line in metrics.decode().splitlines()
              if line.startswith("tollmark_requests_total{") and 'model="' in line}
    checks.add("flood: model names over 256 bytes refused with 400 before anything is counted",
               longs == Counter({400: 2000}) and long_bodies == Counter({True: 2000})
               and stats["requests_processed"] == stats_before["requests_processed"] + 3000,
               "statuses %s; requests_processed %d -> %d (the 3000 valid names only)" % (
                   dict(longs), stats_before["requests_processed"], stats["requests_processed"]))
    per_model = stats["per_model"]
    checks.add("flood: distinct model names bounded in /stats and /metrics",
               valid == Counter({200: 3000}) and len(per_model) <= MODEL_STATS_LIMIT + 1 and "(other)" in per_model
               and len(labels) <= MODEL_METRICS_OTHERS + 2,
               "3000 names answered %s; /stats per_model %d entries ((other): %s requests); /metrics %d model "
               "labels; /stats %d bytes" % (dict(valid), len(per_model), per_model.get("(other)", {}).get("requests"),
                                            len(labels), len(json.dumps(stats))))
    checks.add("flood: model names leave memory and the log alone", after - before <= 16 * 1024 and growth == 0,
               "VmRSS %+d kB (bound +16384), log +%d bytes (logging at warn)" % (after - before, growth))

    # Huge answers.
    results, before, after, sampler, _, _ = measured("huge answers", huge_answers(port))
    limit_text = b"answer larger than 64 MiB"
    wrong = [r for r in results if (r[0] == "big" and (r[1] != 200 or r[2] != 48 * MIB))
             or (r[0] != "big" and (r[1] != 502 or limit_text not in r[2]))]
    flood_counts = soak.get_json(fport, "/counts")
    checks.add("flood: answers over 64 MiB get 502 naming the limit, 48 MiB ones pass whole", not wrong,
               "%d answers, wrong: %s" % (len(results), wrong[:4]))
    checks.add("flood: memory given back after huge answers", after - before <= 16 * 1024,
               "VmRSS %d kB before, peak %d kB with 4 at once, %d kB after (%+d kB, bound +16384)" % (
                   before, sampler.peak_rss, after, after - before))

    # Pipelining during streams.
    results, before, after, sampler, growth, _ = measured("pipelining during streams", pipelined_streams(port))
    bad = [r for r in results if not (r["status"] == 200 and r["complete"] and r["done"] and r["closed_after"])]
    checks.add("flood: streams finish while their clients send 4 MiB ahead; the connection ends after",
               not bad, "%d streams, %d wrong: %s" % (len(results), len(bad), bad[:3]))
    kept_bound = 64 * (PIPELINE_KEPT // 1024) + 32 * 1024
    checks.add("flood: bytes sent ahead are not held", sampler.peak_rss - before <= kept_bound
               and after - before <= 16 * 1024,
               "64 clients x 4 MiB sent ahead: VmRSS peak %+d kB (bound %+d: 64 KiB each and 32 MiB), after %+d kB"
               % (sampler.peak_rss - before, kept_bound, after - before))

    # Slow connections beyond the connection limit.
    clients = MAX_CONNECTIONS + 100
    warn_before = log_lines(log_path, "server.max_connections allows")
    failed_before = log_lines(log_path, "accept failed")
    fds_before = len(os.listdir("/proc/%d/fd" % proxy.pid))
    (slow, control), before, after, sampler, _, took = measured(
        "slow connections (%d, limit %d)" % (clients, MAX_CONNECTIONS), slow_connections(port, clients), inbound=True)
    outcomes = Counter(o for o, _ in slow)
    times = sorted(t for o, t in slow if o == "closed")
    first_wave = times[:MAX_CONNECTIONS]
    warns = log_lines(log_path, "server.max_connections allows") - warn_before
    accept_failed = log_lines(log_path, "accept failed") - failed_before
    minutes = int(took // 60) + 1
    fig, states = soak.fd_figures(proxy.pid, port, {fport})
    summary.append("flood slow connections: outcomes %s; closed after %.1f s (first) .. %.1f s (last of the first "
                   "%d) .. %.1f s (last); normal client: %s; peak inbound %d; limit warnings %d, accept failures %d" % (
                       dict(outcomes), times[0] if times else -1, first_wave[-1] if first_wave else -1,
                       MAX_CONNECTIONS, times[-1] if times else -1, control, sampler.peak_inbound, warns,
                       accept_failed))
    checks.add("flood: slow heads closed %.0f s after their first byte, none refused or reset" % HEAD_TIMEOUT,
               outcomes == Counter({"closed": clients}) and len(first_wave) == MAX_CONNECTIONS
               and HEAD_TIMEOUT - 0.5 <= first_wave[0] and first_wave[-1] <= HEAD_TIMEOUT + 8
               and times[-1] <= 2 * HEAD_TIMEOUT + 15,
               "%s; first %d closed between %.1f and %.1f s, all by %.1f s" % (
                   dict(outcomes), len(first_wave), first_wave[0] if first_wave else -1,
                   first_wave[-1] if first_wave else -1, times[-1] if times else -1))
    checks.add("flood: at most server.max_connections held, descriptors never run out",
               sampler.peak_inbound <= MAX_CONNECTIONS and sampler.peak_fds < NOFILE and accept_failed <= minutes,
               "peak inbound %d (limit %d), peak descriptors %d (limit %d), accept failures logged %d" % (
                   sampler.peak_inbound, MAX_CONNECTIONS, sampler.peak_fds, NOFILE, accept_failed))
    checks.add("flood: a client beyond the limit waits and is served, one warning a minute at most",
               control[0] == 200 and control[1] >= HEAD_TIMEOUT - 5 and 1 <= warns <= minutes,
               "normal client answered %s after %.1f s; %d limit warnings in %.0f s" % (
                   control[0], control[1], warns, took))
    fds_after = len(os.listdir("/proc/%d/fd" % proxy.pid))
    checks.add("flood: descriptors back after the slow connections", fig["inbound"] == 0 and fds_after <= fds_before,
               "%d inbound; %d descriptors, %d before %s" % (fig["inbound"], fds_after, fds_before, dict(states)))

    alive = proxy.poll() is None
    ok = alive and soak.http_call(port, "GET", "/health", timeout=5)[0] == 200
    checks.add("flood: tollmark alive and answering after the floods", ok,
               "pid %d, fake saw %s" % (proxy.pid, flood_counts.get("requests")))
    loop.close()
