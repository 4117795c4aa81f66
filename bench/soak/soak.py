#!/usr/bin/env python3
"""Soak and fault-injection run of tollmark against misbehaving fake servers.

    python3 bench/soak/soak.py [N] [--concurrency 64] [--warmup 3000] [--binary PATH] [--no-floods]

Starts the fakes (fakes.py) and tollmark on a generated configuration, warms up, measures
resident memory and descriptors, sends N mixed requests from many concurrent clients (some of
which go away mid-request or mid-stream), then checks that tollmark still answers, that
/stats agrees with what the fakes served and the clients received (model.py), and that memory
and descriptors came back. Then the flood phase (floods.py, about two minutes; --no-floods
skips it) runs hostile floods against a second tollmark with a low descriptor limit. Prints a
summary, writes bench/soak/results.md, exits 1 when a check fails.
"""

import argparse
import asyncio
import datetime
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import common  # noqa: E402
import floods  # noqa: E402
import model  # noqa: E402

API_KEY = "sk-soak-upstream-7f3a9c1e"
CLIENT_TOKEN = "client-soak-token-55d2"
LOCAL_MODEL = "soak-local"
REMOTE_MODEL = "soak-remote"
REQUEST_TIMEOUT = 30.0
# Idle connections a client keeps per io_context (kIdleLimit in src/http/client/pool.cpp).
POOL_LIMIT = 256

KIND_WEIGHTS = {"remote": 28, "bypass": 8, "local": 8, "fast": 14, "rstream": 18, "lstream": 8, "fstream": 16}
CLASS_WEIGHTS = {"clean": 82, "abandon": 12, "partial": 6}
JSON_MODE_WEIGHTS = {"ok": 76, "ok_chunked": 5, "nousage": 2, "badjson": 2, "http500": 2, "reset": 2,
                     "stall": 0.6, "garbage": 1.5, "reset_mid": 1.5, "stall_mid": 0.6, "cut": 1.5,
                     "badchunk": 1.5, "extra": 2, "t408": 2}
STREAM_MODE_WEIGHTS = {"ok": 74, "junk": 6, "http500": 1.5, "reset": 2, "stall": 0.6, "garbage": 1.5,
                       "reset_mid": 1.5, "stall_mid": 0.6, "cut": 2, "cut_after_usage": 2, "badchunk": 1.5,
                       "extra": 2, "t408": 2}


def pick(rng, weights):
    return rng.choices(list(weights), weights=list(weights.values()))[0]


class Req:
    __slots__ = ("rid", "kind", "cls", "lm", "rm", "stream", "abandon_after_chunk", "abandon_delay")

    def __init__(self, rid, seed):
        rng = random.Random(seed * 1_000_003 + rid)
        self.rid = rid
        self.kind = pick(rng, KIND_WEIGHTS)
        self.cls = pick(rng, CLASS_WEIGHTS)
        self.stream = self.kind in model.STREAM_KINDS
        weights = STREAM_MODE_WEIGHTS if self.stream else JSON_MODE_WEIGHTS
        lweights = dict(weights, ctx400=2)
        self.lm = pick(rng, lweights)
        self.rm = pick(rng, weights)
        self.abandon_after_chunk = self.stream and rng.random() < 0.5
        self.abandon_delay = rng.uniform(0.0, 0.006)

    def body(self):
        text = "list the files" if self.kind in ("fast", "fstream") else "hello there"
        tags = "id=%d c=%s l=%s r=%s" % (self.rid, "clean" if self.cls == "clean" else "abandon", self.lm, self.rm)
        doc = {
            "model": LOCAL_MODEL if self.kind in ("local", "lstream") else REMOTE_MODEL,
            "messages": [{"role": "system", "content": "Answer briefly."},
                         {"role": "user", "content": "%s %s" % (text, tags)}],
            "stream": self.stream,
        }
        if self.stream:
            # Asked for by the client, as agents that count tokens do: the usage event is then
            # relayed, so the client's bytes are the fake's. (Usage that tollmark asks for on a
            # client's behalf is read and not relayed.)
            doc["stream_options"] = {"include_usage": True}
        return json.dumps(doc).encode()

    def head(self, port, body_len):
        h = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\ncontent-type: application/json\r\n"
             b"authorization: Bearer %s\r\ncontent-length: %d\r\n" % (port, CLIENT_TOKEN.encode(), body_len))
        if self.kind == "bypass":
            h += b"x-tollmark-bypass: true\r\n"
        return h + b"\r\n"


# ---------------------------------------------------------------------------------------------
# A minimal HTTP/1.1 client

class Closed(Exception):
    pass


async def read_head(reader):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError) as e:
        raise Closed(str(e))
    lines = head[:-4].split(b"\r\n")
    status = int(lines[0].split(b" ")[1])
    headers = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(b":")
        headers[k.strip().lower()] = v.strip()
    return status, headers


async def read_body(reader, headers, on_chunk=None):
    """(body, complete). on_chunk(bytes) returning True stops reading (client walks away)."""
    if b"content-length" in headers:
        n = int(headers[b"content-length"])
        try:
            return await reader.readexactly(n), True
        except asyncio.IncompleteReadError as e:
            return e.partial, False
        except ConnectionError:
            return b"", False
    if headers.get(b"transfer-encoding", b"").lower() != b"chunked":
        try:
            return await reader.read(), False
        except ConnectionError:
            return b"", False
    parts = []
    try:
        while True:
            line = await reader.readuntil(b"\r\n")
            size = int(line.split(b";")[0], 16)
            if size == 0:
                while (await reader.readuntil(b"\r\n")) != b"\r\n":
                    pass
                return b"".join(parts), True
            data = await reader.readexactly(size + 2)
            parts.append(data[:-2])
            if on_chunk and on_chunk(data[:-2]):
                return b"".join(parts), False
    except asyncio.IncompleteReadError:
        # tollmark ends a broken stream between its own chunks: what came whole is the body.
        return b"".join(parts), False
    except (ConnectionError, ValueError):
        return b"".join(parts), False


class Result:
    __slots__ = ("sent_full", "status", "body", "complete", "error", "abandoned", "keep")

    def __init__(self):
        self.sent_full = False
        self.status = None
        self.body = b""
        self.complete = False
        self.error = None
        self.abandoned = False
        self.keep = False


async def exchange(conn, req, port):
    reader, writer = conn
    res = Result()
    body = req.body()
    head = req.head(port, len(body))
    if req.cls == "partial":
        writer.write(head + body[: len(body) // 2])
        await writer.drain()
        return res
    writer.write(head + body)
    await writer.drain()
    res.sent_full = True
    if req.cls == "abandon" and not req.abandon_after_chunk:
        try:
            res.status, headers = await asyncio.wait_for(read_head(reader), req.abandon_delay)
            res.body, res.complete = await asyncio.wait_for(read_body(reader, headers), 0.002)
        except (asyncio.TimeoutError, Closed):
            pass
        res.abandoned = True
        return res
    try:
        res.status, headers = await read_head(reader)
    except Closed as e:
        res.error = "closed before head: %s" % e
        return res
    stop = (lambda chunk: True) if req.cls == "abandon" else None
    res.body, res.complete = await read_body(reader, headers, stop)
    res.abandoned = req.cls == "abandon"
    res.keep = res.complete and not res.abandoned and headers.get(b"connection", b"").lower() != b"close"
    return res


# ---------------------------------------------------------------------------------------------
# Run bookkeeping

class Tally:
    def __init__(self):
        self.done = 0
        self.sent_full = set()
        self.partial = set()
        self.clean_checked = 0
        self.mismatches = []
        self.mismatch_count = 0
        self.timeouts = []
        self.connect_errors = 0
        self.exact = Counter()      # clean requests: counters as they must be
        self.upper = Counter()      # abandoned requests: at most this much more
        self.forced = Counter()     # abandoned requests: counted whatever the client did
        self.client_seen = Counter()  # clean requests: usage read by the clients
        self.outcomes = {}          # rid -> model.Outcome (fully sent requests)
        self.classes = Counter()
        self.clean_ids = set()
        self.last_on_port = {}      # client port -> ids sent on that connection, last first

    def mismatch(self, req, what):
        self.mismatch_count += 1
        if len(self.mismatches) < 25:
            self.mismatches.append("id=%d kind=%s l=%s r=%s: %s" % (req.rid, req.kind, req.lm, req.rm, what))


def check_answer(t, req, o, res):
    """A clean client's answer against the model."""
    t.clean_checked += 1
    if res.error:
        return t.mismatch(req, res.error)
    if res.status != o.status:
        return t.mismatch(req, "status %s, expected %s (body %r)" % (res.status, o.status, res.body[:160]))
    if o.body is None:
        try:
            doc = json.loads(res.body)
            assert isinstance(doc, dict) and "error" in doc
        except Exception:
            return t.mismatch(req, "error answer is not a JSON error document: %r" % res.body[:160])
        text = res.body.decode("utf-8", "replace")
        if API_KEY in text or CLIENT_TOKEN in text:
            return t.mismatch(req, "credential in an error body")
    elif o.prefix:
        if not o.body.startswith(res.body):
            return t.mismatch(req, "body is not a prefix of what the fake sent")
    elif res.body != o.body:
        return t.mismatch(req, "body differs from the fake's (%d vs %d bytes): %r" % (
            len(res.body), len(o.body), res.body[:120]))
    if res.complete != o.complete:
        return t.mismatch(req, "answer %s, expected %s" % (
            "complete" if res.complete else "cut", "complete" if o.complete else "cut"))
    # Usage as the client sees it, by the route that relays it.
    if o.body is None:
        return
    if req.stream:
        route = "llm_stream" if o.served == "L" else "remote_stream"
        for p, c in common.scan_usage(res.body):
            t.client_seen[route + "_input_tokens"] += p
            t.client_seen[route + "_output_tokens"] += c
    else:
        try:
            doc = json.loads(res.body)
        except ValueError:
            return
        u = doc.get("usage") if isinstance(doc, dict) else None
        if isinstance(u, dict):
            route = "llm" if o.served == "L" else "remote"
            t.client_seen[route + "_input_tokens"] += u.get("prompt_tokens", 0)
            t.client_seen[route + "_output_tokens"] += u.get("completion_tokens", 0)


async def worker(t, ids, port, seed, proxy):
    conn = None
    conn_rids = []
    for rid in ids:
        req = Req(rid, seed)
        t.classes[req.cls] += 1
        if conn is None:
            for attempt in range(50):
                try:
                    conn = await asyncio.open_connection("127.0.0.1", port)
                    break
                except OSError:
                    t.connect_errors += 1
                    if proxy.poll() is not None:
                        return
                    await asyncio.sleep(0.1)
            else:
                return
        cport = conn[1].get_extra_info("sockname")[1]
        if not conn_rids:
            t.last_on_port.setdefault(cport, []).append(conn_rids)
        conn_rids.append(rid)
        try:
            res = await asyncio.wait_for(exchange(conn, req, port), REQUEST_TIMEOUT)
        except asyncio.TimeoutError:
            res = Result()
            res.sent_full = True
            res.error = "no answer within %.0f s" % REQUEST_TIMEOUT
            t.timeouts.append(rid)
        except (ConnectionError, OSError) as e:
            res = Result()
            res.sent_full = req.cls != "partial"
            res.error = "connection error: %s" % e
        if not res.keep:
            conn[1].close()
            conn = None
            conn_rids = []
        t.done += 1
        if req.cls == "partial":
            t.partial.add(rid)
            continue
        if not res.sent_full:
            continue
        t.sent_full.add(rid)
        o = model.outcome(req.kind, rid, "clean" if req.cls == "clean" else "abandon", req.lm, req.rm)
        t.outcomes[rid] = o
        if req.cls == "clean":
            t.clean_ids.add(rid)
            t.exact.update(o.stats)
            check_answer(t, req, o, res)
        else:
            for k, v in o.stats.items():
                if k in ("requests_processed", "remote_stream_requests", "llm_stream_requests"):
                    t.forced[k] += v
                else:
                    t.upper[k] += v
    if conn is not None:
        conn[1].close()


async def run_clients(t, start, count, port, seed, concurrency, proxy, label):
    done_before = t.done
    ids = list(range(start, start + count))
    per = [ids[i::concurrency] for i in range(concurrency)]
    began = time.monotonic()
    tasks = [asyncio.create_task(worker(t, p, port, seed, proxy)) for p in per]
    last = began
    while not all(x.done() for x in tasks):
        await asyncio.sleep(0.5)
        now = time.monotonic()
        if now - last >= 10:
            last = now
            print("  %s: %d/%d requests, %.0f s, rss %s kB" % (
                label, t.done - done_before, count, now - began, rss_kb(proxy.pid)), flush=True)
        if proxy.poll() is not None:
            break
    for x in tasks:
        if not x.done():
            x.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return time.monotonic() - began


# ---------------------------------------------------------------------------------------------
# Process figures

def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return -1
    return -1


def unix_inodes():
    out = set()
    try:
        with open("/proc/net/unix") as f:
            next(f)
            for line in f:
                parts = line.split()
                if len(parts) >= 7:
                    out.add(parts[6])
    except OSError:
        pass
    return out


def peek_socket(pid, fd):
    """Local and peer address of another process's socket (pidfd_getfd; needs ptrace rights).
    Used to tell what a socket missing from /proc/net/tcp belonged to."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except (OSError, AttributeError):
        return None
    try:
        dup = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
        if dup < 0:
            return None
        try:
            s = socket.socket(fileno=dup)
        except OSError:
            os.close(dup)
            return None
        try:
            local = s.getsockname()
            try:
                peer = s.getpeername()
            except OSError as e:
                peer = e.strerror
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            return "local %s peer %s so_error %d" % (local, peer, err)
        finally:
            s.close()
    finally:
        os.close(pidfd)


def tcp_table():
    """inode -> (local port, remote port, state)"""
    out = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    lport = int(parts[1].rsplit(":", 1)[1], 16)
                    rport = int(parts[2].rsplit(":", 1)[1], 16)
                    out[parts[9]] = (lport, rport, parts[3])
        except OSError:
            pass
    return out


TCP_STATES = {"01": "ESTABLISHED", "06": "TIME_WAIT", "08": "CLOSE_WAIT", "0A": "LISTEN", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "07": "CLOSE", "09": "LAST_ACK", "0B": "CLOSING", "02": "SYN_SENT"}


def fd_figures(pid, proxy_port, fake_ports, fig_ports=None):
    """Descriptor counts by kind; fig_ports collects the client ports of inbound sockets."""
    fig_ports = [] if fig_ports is None else fig_ports
    table = tcp_table()
    unix = unix_inodes()
    fig = Counter()
    states = Counter()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        fig["total"] += 1
        if target.startswith("socket:["):
            inode = target[8:-1]
            entry = table.get(inode)
            if entry is None:
                # A TCP socket that the peer has already torn down no longer shows in
                # /proc/net/tcp while its descriptor stays open.
                if inode in unix:
                    fig["unix"] += 1
                else:
                    fig["socket_unlisted"] += 1
                    states["unlisted fd %s: %s" % (fd, peek_socket(pid, fd))] += 1
                continue
            lport, rport, st = entry
            if st == "0A":
                fig["listen"] += 1
            elif rport in fake_ports:
                fig["pool"] += 1
                states["pool " + TCP_STATES.get(st, st)] += 1
            elif lport == proxy_port:
                fig["inbound"] += 1
                states["inbound " + TCP_STATES.get(st, st)] += 1
                fig_ports.append(rport)
            else:
                fig["socket_other"] += 1
                states["other %d->%d %s" % (lport, rport, TCP_STATES.get(st, st))] += 1
        else:
            fig["other"] += 1
    fig["non_pool"] = fig["total"] - fig["pool"]
    return fig, states


# ---------------------------------------------------------------------------------------------
# Small synchronous HTTP helpers for the control requests

def http_call(port, method, path, body=None, headers=(), timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        data = body or b""
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nconnection: close\r\n" % (method, path, port)
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        if body is not None:
            head += "content-type: application/json\r\ncontent-length: %d\r\n" % len(data)
        s.sendall(head.encode() + b"\r\n" + data)
        chunks = []
        while True:
            c = s.recv(65536)
            if not c:
                break
            chunks.append(c)
    finally:
        s.close()
    raw = b"".join(chunks)
    head, _, rest = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    if b"transfer-encoding: chunked" in head.lower():
        out, complete = b"", False
        while rest:
            line, _, rest = rest.partition(b"\r\n")
            n = int(line.split(b";")[0], 16)
            if n == 0:
                complete = True
                break
            out += rest[:n]
            rest = rest[n + 2:]
        return status, out, complete
    return status, rest, True


def get_json(port, path):
    status, body, _ = http_call(port, "GET", path)
    if status != 200:
        raise RuntimeError("GET %s: %d" % (path, status))
    return json.loads(body)


def flat_stats(s):
    llm, rem = s["llm"], s["remote"]
    return {
        "requests_processed": s["requests_processed"],
        "remote_requests": rem["requests"],
        "bypass_requests": rem["bypass_requests"],
        "remote_input_tokens": rem["input_tokens"],
        "remote_output_tokens": rem["output_tokens"],
        "remote_stream_requests": rem["stream_requests"],
        "remote_stream_input_tokens": rem["stream_input_tokens"],
        "remote_stream_output_tokens": rem["stream_output_tokens"],
        "stream_mid_errors": rem["stream_mid_errors"],
        "llm_requests": llm["requests"],
        "llm_input_tokens": llm["input_tokens"],
        "llm_output_tokens": llm["output_tokens"],
        "llm_stream_requests": llm["stream_requests"],
        "llm_stream_input_tokens": llm["stream_input_tokens"],
        "llm_stream_output_tokens": llm["stream_output_tokens"],
    }


COUNTERS = list(flat_stats({"requests_processed": 0, "llm": Counter(), "remote": Counter()}))
TOKEN_COUNTERS = [k for k in COUNTERS if k.endswith("_tokens")]
REQUEST_COUNTERS = [k for k in COUNTERS if not k.endswith("_tokens")]


# ---------------------------------------------------------------------------------------------
# The checks

class Checks:
    def __init__(self):
        self.rows = []

    def add(self, name, ok, detail):
        self.rows.append((name, bool(ok), detail))
        print("  [%s] %s: %s" % ("ok" if ok else "FAIL", name, detail), flush=True)

    @property
    def failed(self):
        return [r for r in self.rows if not r[1]]


def check_stats(checks, t, stats, extra):
    """stats: flat /stats; extra: counters added by control requests outside the tally."""
    lines = []
    all_ok = True
    for k in COUNTERS:
        got = stats[k]
        exact = t.exact[k] + t.forced[k] + extra[k]
        upper = t.upper[k]
        if k in TOKEN_COUNTERS:
            diff = got - exact
            ok = diff >= 0 and diff % common.BIG == 0 and diff // common.BIG <= upper // common.BIG
            note = "%d = exact %d + %d x BIG (at most %d)" % (got, exact, diff // common.BIG if diff >= 0 else -1,
                                                              upper // common.BIG)
        else:
            ok = exact <= got <= exact + upper
            note = "%d in [%d, %d]" % (got, exact, exact + upper)
        if not ok:
            all_ok = False
        lines.append((k, ok, note))
    for k, ok, note in lines:
        checks.add("stats " + k, ok, note)
    # A counted abandoned request carries BIG tokens at most once per counted request.
    for req_k, tok_ks in (("remote_requests+bypass_requests", ("remote_input_tokens", "remote_output_tokens")),
                          ("llm_requests", ("llm_input_tokens", "llm_output_tokens"))):
        got_req = sum(stats[x] - t.exact[x] - extra[x] for x in req_k.split("+"))
        for tk in tok_ks:
            k_tok = (stats[tk] - t.exact[tk] - extra[tk]) // common.BIG
            checks.add("abandoned %s vs %s" % (tk, req_k), k_tok <= got_req,
                       "%d abandoned answers with tokens, %d abandoned answers counted" % (k_tok, got_req))
    # What clean clients read must be what was counted for them.
    seen_ok = True
    detail = []
    for k in TOKEN_COUNTERS:
        exact_k = t.exact[k]
        if t.client_seen[k] != exact_k:
            seen_ok = False
            detail.append("%s client %d model %d" % (k, t.client_seen[k], exact_k))
    checks.add("usage read by clean clients equals the model's clean part", seen_ok,
               "; ".join(detail) if detail else "all %d token counters agree" % len(TOKEN_COUNTERS))
    return all_ok


def check_ledgers(checks, t, fakes):
    """What the fakes saw against what the clients sent and the model."""
    seen = {"R": Counter(), "L": Counter()}
    mode_of = {"R": {}, "L": {}}
    for name, data in fakes.items():
        for rid, mode, stream, result, usage in data["ledger"]:
            seen[name][rid] += 1
            mode_of[name][rid] = mode
    stray = [rid for name in seen for rid in seen[name] if rid not in t.sent_full]
    checks.add("fakes saw only fully sent requests", not stray,
               "%d stray ids %s" % (len(stray), stray[:10]) if stray else "%d partial requests never forwarded" % len(t.partial))
    bad_route = []
    retries = Counter()
    missing = []
    for rid, o in t.outcomes.items():
        want = Counter(o.touches)
        for name in ("R", "L"):
            n = seen[name].get(rid, 0)
            w = want.get(name, 0)
            if n == w:
                continue
            if w == 1 and n == w + 1 and mode_of[name].get(rid) == "reset":
                # The client sends the request again, once, on a new connection when a
                # reused connection is reset before any answer byte.
                retries[n - 1] += 1
                continue
            if n < w:
                missing.append((rid, name, n, w))
            else:
                bad_route.append((rid, name, n, w))
    # A request abandoned early may never reach a fake; a clean one always does.
    clean_missing = [m for m in missing if t.outcomes[m[0]].stats and m[0] in t.clean_ids]
    checks.add("every clean request reached the fakes the route decision names", not clean_missing and not bad_route,
               "missing %s, unexpected %s" % (clean_missing[:5], bad_route[:5])
               if clean_missing or bad_route else "%d requests, %d abandoned ones cut before a fake (allowed)" % (
                   len(t.outcomes), len(missing) - len(clean_missing)))
    bad = sum(d["bad_request_count"] for d in fakes.values())
    checks.add("requests tollmark sent were well formed (key, path, include_usage, no key to local)", bad == 0,
               "%d bad: %s" % (bad, [d["bad_requests"][:3] for d in fakes.values()]) if bad else "all")
    return retries


def write_results(path, args, summary_lines, checks, started):
    status = "PASS" if not checks.failed else "FAIL"
    with open(path, "w") as f:
        f.write("# Soak run results\n\n")
        f.write("- command: `%s`\n" % " ".join(["bash bench/soak/run"] + [str(a) for a in args]))
        f.write("- date: %s\n" % started.strftime("%Y-%m-%d %H:%M:%S UTC"))
        f.write("- result: **%s** (%d checks, %d failed)\n\n" % (status, len(checks.rows), len(checks.failed)))
        f.write("## Figures\n\n")
        for line in summary_lines:
            f.write("- %s\n" % line)
        f.write("\n## Checks\n\n| check | result | detail |\n|---|---|---|\n")
        for name, ok, detail in checks.rows:
            f.write("| %s | %s | %s |\n" % (name, "ok" if ok else "**FAIL**", str(detail).replace("|", "\\|")))


# ---------------------------------------------------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_for(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if pred():
                return
        except Exception:
            pass
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def control_requests(port):
    """After the run: tollmark still answers. Returns (problems, counters these requests add)."""
    problems = []
    extra = Counter()
    try:
        status, body, _ = http_call(port, "GET", "/health")
        if status != 200 or b"healthy" not in body:
            problems.append("/health: %d %r" % (status, body[:100]))
    except Exception as e:
        problems.append("/health: %s" % e)
    rid_base = 900_000_000
    for i, (kind, stream) in enumerate((("remote", False), ("local", False), ("rstream", True), ("fstream", True))):
        rid = rid_base + i
        req = Req.__new__(Req)
        req.rid, req.kind, req.cls, req.lm, req.rm, req.stream = rid, kind, "clean", "ok", "ok", stream
        o = model.outcome(kind, rid, "clean", "ok", "ok")
        body = req.body()
        hdrs = [("authorization", "Bearer " + CLIENT_TOKEN)]
        try:
            status, got, complete = http_call(port, "POST", "/v1/chat/completions", body, hdrs, timeout=15)
            if status != 200 or got != o.body or not complete:
                problems.append("%s request after the run: status %d, %d bytes, complete=%s" % (
                    kind, status, len(got), complete))
        except Exception as e:
            problems.append("%s request after the run: %s" % (kind, e))
        extra.update(o.stats)
    return problems, extra


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=100_000)
    ap.add_argument("--concurrency", type=int, default=64)
    ap.add_argument("--warmup", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "tollmark"))
    ap.add_argument("--results", default=os.path.join(HERE, "results.md"))
    ap.add_argument("--keep", action="store_true", help="keep the work directory (config, logs)")
    ap.add_argument("--no-floods", action="store_true", help="skip the flood phase (floods.py)")
    args = ap.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    argv = sys.argv[1:]

    work = tempfile.mkdtemp(prefix="tollmark-soak-")
    procs = []

    def cleanup(*_):
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
    signal.signal(signal.SIGTERM, lambda *a: (cleanup(), sys.exit(143)))

    checks = Checks()
    summary = []
    try:
        ready = os.path.join(work, "fakes.ready")
        fake_log = open(os.path.join(work, "fakes.log"), "w")
        fakes = subprocess.Popen([sys.executable, os.path.join(HERE, "fakes.py"), "--ready-file", ready,
                                  "--api-key", API_KEY], stdout=fake_log, stderr=subprocess.STDOUT)
        procs.append(fakes)
        wait_for(lambda: os.path.exists(ready), 10, "the fakes")
        rport, lport, fport = map(int, open(ready).read().split())
        port = free_port()
        config = os.path.join(work, "tollmark.yaml")
        with open(config, "w") as f:
            f.write("""server:
  bind: "127.0.0.1:%d"
  upstream_url: "http://127.0.0.1:%d/v1"
  upstream_timeout_secs: 2
  # A relayed stream is bounded by the upstream's silence, not by the total: a fake that stalls
  # mid-stream must be cut as soon as one that stalls before its head.
  stream_idle_timeout_secs: 2
llm:
  endpoint: "http://127.0.0.1:%d/v1/chat/completions"
  model: "%s"
  timeout_secs: 1
logging:
  level: "warn"
usage:
  ledger: "%s"
upstreams:
  - name: "soakremote"
    url: "http://127.0.0.1:%d/v1"
    api_key: "%s"
    models: ["%s"]
""" % (port, rport, lport, LOCAL_MODEL, os.path.join(work, "usage.db"), rport, API_KEY, REMOTE_MODEL))
        log_path = os.path.join(work, "tollmark.log")
        proxy_log = open(log_path, "w")
        proxy = subprocess.Popen([args.binary, "--config", config], stdout=proxy_log, stderr=subprocess.STDOUT,
                                 cwd=work)
        procs.append(proxy)
        wait_for(lambda: http_call(port, "GET", "/health", timeout=1)[0] == 200, 10, "tollmark")
        print("tollmark pid %d on port %d; fakes remote %d local %d; work dir %s" % (
            proxy.pid, port, rport, lport, work), flush=True)
        fake_ports = {rport, lport}
        rss_start = rss_kb(proxy.pid)

        t = Tally()
        seed = args.seed
        print("warm-up: %d requests" % args.warmup, flush=True)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(run_clients(t, 0, args.warmup, port, seed, args.concurrency, proxy, "warm-up"))
        time.sleep(args.settle)
        rss_warm = rss_kb(proxy.pid)
        fd_warm, st_warm = fd_figures(proxy.pid, port, fake_ports)
        print("after warm-up: rss %d kB, fds %s" % (rss_warm, dict(fd_warm)), flush=True)

        print("run: %d requests, concurrency %d" % (args.n, args.concurrency), flush=True)
        elapsed = loop.run_until_complete(
            run_clients(t, args.warmup, args.n, port, seed, args.concurrency, proxy, "run"))
        peak_hint = rss_kb(proxy.pid)
        alive = proxy.poll() is None
        checks.add("tollmark survived the run", alive, "exit status %s" % proxy.returncode if not alive else
                   "pid %d still running" % proxy.pid)
        if not alive:
            raise RuntimeError("tollmark exited during the run")
        time.sleep(args.settle)

        stats_doc = get_json(port, "/stats")
        stats = flat_stats(stats_doc)
        fake_counts = {"R": get_json(rport, "/counts"), "L": get_json(lport, "/counts")}
        rss_after = rss_kb(proxy.pid)
        open_ports = []
        fd_after, st_after = fd_figures(proxy.pid, port, fake_ports, open_ports)

        total = args.warmup + args.n
        summary.append("requests: %d warm-up + %d run, concurrency %d, run took %.1f s (%.0f req/s)" % (
            args.warmup, args.n, args.concurrency, elapsed, args.n / elapsed if elapsed else 0))
        summary.append("client behaviour: %s" % dict(t.classes))
        summary.append("clean answers checked against the fakes' bytes: %d" % t.clean_checked)
        summary.append("fakes: remote %d requests (%d answered whole), local %d (%d whole); connections opened "
                       "by tollmark: remote %d, local %d" % (
                           fake_counts["R"]["requests"], fake_counts["R"]["answered_full"],
                           fake_counts["L"]["requests"], fake_counts["L"]["answered_full"],
                           fake_counts["R"]["connections"], fake_counts["L"]["connections"]))
        summary.append("tokens in whole answers served by the fakes: in %d / out %d (remote), in %d / out %d (local)" % (
            fake_counts["R"]["tokens_in_full"], fake_counts["R"]["tokens_out_full"],
            fake_counts["L"]["tokens_in_full"], fake_counts["L"]["tokens_out_full"]))
        summary.append("/stats after the run: %s" % json.dumps(stats))
        summary.append("VmRSS: start %d kB, after warm-up %d kB, end of run %d kB, after %.0f s settle %d kB (%+.1f %%)" % (
            rss_start, rss_warm, peak_hint, args.settle, rss_after, 100.0 * (rss_after - rss_warm) / rss_warm))
        summary.append("descriptors after warm-up: %s %s" % (dict(fd_warm), dict(st_warm)))
        summary.append("descriptors after the run: %s %s" % (dict(fd_after), dict(st_after)))

        checks.add("no client waited %d s for an answer" % REQUEST_TIMEOUT, not t.timeouts,
                   "%d hung requests: %s" % (len(t.timeouts), t.timeouts[:10]) if t.timeouts else "none")
        checks.add("clean clients got what the fakes sent, with the right status and ending",
                   t.mismatch_count == 0,
                   "%d of %d differ: %s" % (t.mismatch_count, t.clean_checked, t.mismatches[:8])
                   if t.mismatch_count else "%d answers" % t.clean_checked)
        retries = check_ledgers(checks, t, fake_counts)
        after = Counter()
        for d in fake_counts.values():
            after.update(d.get("aftermaths", {}))
        summary.append("written by the fakes to idle connections after an answer (none may reach a client): %s"
                       % dict(sorted(after.items())))
        summary.append("requests sent again by the client after a reset before the answer (extra sends: requests): %s"
                       % dict(sorted(retries.items())))
        with open(os.path.join(work, "fakes.json"), "w") as f:
            json.dump(fake_counts, f)
        with open(os.path.join(work, "stats.json"), "w") as f:
            json.dump(stats_doc, f)
        check_stats(checks, t, stats, Counter())
        per_model_req = sum(m["requests"] for m in stats_doc["per_model"].values())
        per_model_stream = sum(m["stream_requests"] for m in stats_doc["per_model"].values())
        per_model_tok = sum(m["input_tokens"] + m["output_tokens"] for m in stats_doc["per_model"].values())
        route_tok = stats_doc["llm"]["total_tokens"] + stats_doc["remote"]["total_tokens"]
        checks.add("per-model totals add up to the route totals",
                   per_model_req == stats["remote_requests"] + stats["bypass_requests"] + stats["llm_requests"]
                   and per_model_stream == stats["remote_stream_requests"] + stats["llm_stream_requests"]
                   and per_model_tok == route_tok,
                   "requests %d, stream requests %d, tokens %d vs route tokens %d" % (
                       per_model_req, per_model_stream, per_model_tok, route_tok))
        stats_text = json.dumps(stats_doc)
        log_text = open(log_path, errors="replace").read()
        leaked = [w for w, s in (("/stats", stats_text), ("log", log_text)) if API_KEY in s or CLIENT_TOKEN in s]
        checks.add("no credential in /stats or the log", not leaked, "found in %s" % leaked if leaked else
                   "%d log lines checked" % log_text.count("\n"))

        growth = (rss_after - rss_warm) / rss_warm
        checks.add("resident memory back within 10 % of the warm-up figure", growth <= 0.10,
                   "%d kB after warm-up, %d kB after the run (%+.1f %%)" % (rss_warm, rss_after, 100 * growth))
        stuck = []
        for cp in open_ports:
            for rids in t.last_on_port.get(cp, []):
                last = []
                for rid in rids[-3:]:
                    r = Req(rid, seed)
                    last.append("id=%d %s %s l=%s r=%s%s" % (
                        rid, r.kind, r.cls, r.lm, r.rm,
                        " after-first-chunk" if r.cls == "abandon" and r.abandon_after_chunk else ""))
                stuck.append("client port %d: connection of %d requests ending %s" % (cp, len(rids), last))
        checks.add("no inbound connection left open once every client has gone", fd_after["inbound"] == 0,
                   "%d inbound sockets %s; %s" % (fd_after["inbound"], dict(st_after), stuck))
        checks.add("descriptors other than pooled upstream connections not above the warm-up count",
                   fd_after["non_pool"] <= fd_warm["non_pool"],
                   "%d now, %d after warm-up" % (fd_after["non_pool"], fd_warm["non_pool"]))
        checks.add("pooled upstream connections within the pool limit", fd_after["pool"] <= POOL_LIMIT,
                   "%d pooled (limit %d), %d after warm-up" % (fd_after["pool"], POOL_LIMIT, fd_warm["pool"]))

        problems, extra = control_requests(port)
        checks.add("tollmark answers /health and normal requests after the run", not problems,
                   "; ".join(problems) if problems else "health, remote, local, remote stream, fast-routed stream")
        if not problems:
            stats2 = flat_stats(get_json(port, "/stats"))
            moved = {k: stats2[k] - stats[k] for k in COUNTERS if stats2[k] != stats[k]}
            want = {k: v for k, v in extra.items() if v}
            checks.add("the control requests were counted exactly", moved == want, "moved %s, expected %s" % (moved, want))
        if not args.no_floods:
            floods.run(sys.modules[__name__], args, work, checks, summary, procs, fport)
    except Exception as e:
        checks.add("run completed", False, "%s: %s" % (type(e).__name__, e))
    finally:
        cleanup()
    if args.keep or checks.failed:
        summary.append("work directory (config, logs, ledgers): %s" % work)
    write_results(args.results, argv, summary, checks, started)
    print()
    print("Summary")
    for line in summary:
        print("  " + line)
    print("%d checks, %d failed; results in %s" % (len(checks.rows), len(checks.failed), args.results))
    if not args.keep and not checks.failed:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
