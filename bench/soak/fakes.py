#!/usr/bin/env python3
"""Fake remote upstream and fake local LLM server for the soak run (asyncio, stdlib only).

Both answer POST /v1/chat/completions as the tags in the last user message say (see
common.py): good JSON or SSE answers, or resets, stalls, garbage, broken chunked encoding and
streams cut mid-event. Each keeps a ledger of what it did per request and serves it, with
totals, on GET /counts. A third fake serves the flood phase (huge answers, slow streams).
Writes "remote_port local_port flood_port" to --ready-file once listening.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import struct
import sys
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

STALL_LIMIT = 60.0


class Fake:
    def __init__(self, name, api_key):
        self.name = name  # "R" or "L"
        self.api_key = api_key
        self.ledger = []  # [rid, mode, stream, outcome, usage_sent]
        self.full = 0
        self.tokens_in = 0
        self.tokens_out = 0
        self.connections = 0
        self.bad_requests = []  # what a well-behaved proxy never sends
        # What was written to idle connections after an answer (AFTER_OK modes), and how often
        # it was not, because the connection carried another request first.
        self.aftermaths = Counter()

    def counts(self):
        return {
            "server": self.name,
            "requests": len(self.ledger),
            "answered_full": self.full,
            "tokens_in_full": self.tokens_in,
            "tokens_out_full": self.tokens_out,
            "connections": self.connections,
            "bad_requests": self.bad_requests[:20],
            "bad_request_count": len(self.bad_requests),
            "aftermaths": dict(self.aftermaths),
            "ledger": self.ledger,
        }

    async def handle(self, reader, writer):
        self.connections += 1
        conn = {"requests": 0}
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                    return
                conn["requests"] += 1
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                headers = {}
                for ln in lines[1:]:
                    if b":" in ln:
                        k, v = ln.split(b":", 1)
                        headers[k.strip().lower()] = v.strip()
                body = b""
                n = int(headers.get(b"content-length", b"0") or 0)
                if n:
                    try:
                        body = await reader.readexactly(n)
                    except (asyncio.IncompleteReadError, ConnectionError):
                        return
                if method == b"GET" and target == b"/counts":
                    data = json.dumps(self.counts()).encode()
                    writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                 b"content-length: %d\r\nconnection: close\r\n\r\n" % len(data) + data)
                    await writer.drain()
                    return
                keep = await self.answer(target, headers, body, reader, writer, conn)
                if not keep:
                    return
        except (ConnectionError, OSError):
            return
        finally:
            try:
                writer.close()
            except Exception:
                pass

    def note_bad(self, what):
        self.bad_requests.append(what)

    async def aftermath(self, kind, rid, reader, writer, conn, seen):
        """Written to the connection a while after an answer (0.3 s, or sooner: under load a
        pooled connection seldom stays idle that long), if it stayed idle until then."""
        await asyncio.sleep(0.3 if rid % 2 else 0.005 + (rid % 7) * 0.005)
        if conn["requests"] != seen or writer.is_closing() or self.request_waiting(reader, writer):
            self.aftermaths[kind + "_not_sent"] += 1
            return
        if kind == "extra":
            data = b'{"id":"stray-%d","choices":[]}' % rid
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                         % len(data) + data)
        else:
            writer.write(b"HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\n\r\n")
        self.aftermaths[kind] += 1
        try:
            await writer.drain()
        except (ConnectionError, OSError):
            return
        if kind == "t408":
            writer.close()

    @staticmethod
    def request_waiting(reader, writer):
        """Whether the next request's bytes have already come, read by the event loop or still in
        the kernel: the connection is not idle then, and a server writes nothing unasked on it."""
        if reader._buffer:  # noqa: SLF001 (bytes the loop read that the handler has not taken yet)
            return True
        sock = writer.get_extra_info("socket")
        if sock is None:
            return False
        try:
            with socket.socket(fileno=os.dup(sock.fileno())) as peek:
                return bool(peek.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True

    async def answer(self, target, headers, body, reader, writer, conn):
        m = common.TAG_RE.search(body)
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if m is None or not isinstance(doc, dict):
            self.note_bad("untagged or non-JSON body: %r" % body[:200])
            writer.write(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")
            await writer.drain()
            return True
        rid, cls = int(m.group(1)), m.group(2).decode()
        mode = (m.group(3) if self.name == "L" else m.group(4)).decode()
        stream = doc.get("stream") is True
        auth = headers.get(b"authorization")
        if self.name == "R" and auth != b"Bearer " + self.api_key.encode():
            self.note_bad("id=%d remote request without the configured key" % rid)
        if self.name == "L" and auth is not None:
            self.note_bad("id=%d local request with an authorization header" % rid)
        if target != b"/v1/chat/completions":
            self.note_bad("id=%d path %r" % (rid, target))
        if stream and not (isinstance(doc.get("stream_options"), dict)
                           and doc["stream_options"].get("include_usage") is True):
            self.note_bad("id=%d stream without include_usage" % rid)
        entry = [rid, mode, stream, "failed", False]
        self.ledger.append(entry)
        after = mode if mode in common.AFTER_OK else None
        mode = common.answered_as(mode)
        if stream:
            keep = await self.answer_stream(rid, cls, mode, entry, reader, writer)
        else:
            keep = await self.answer_json(rid, cls, mode, entry, reader, writer)
        if keep and after:
            asyncio.get_running_loop().create_task(self.aftermath(after, rid, reader, writer, conn, conn["requests"]))
        return keep

    # -- misbehaviour helpers

    @staticmethod
    def reset(writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()

    @staticmethod
    async def stall(reader):
        # Hold the connection until tollmark gives up on it (its time limit closes it).
        try:
            await asyncio.wait_for(reader.read(), STALL_LIMIT)
        except (asyncio.TimeoutError, ConnectionError):
            pass

    async def answer_json(self, rid, cls, mode, entry, reader, writer):
        if mode == "reset":
            self.reset(writer)
            return False
        if mode == "stall":
            await self.stall(reader)
            return False
        if mode == "garbage":
            writer.write(b"\x16\x03\x01\x00\x8a garbage, not HTTP at all\r\n\r\n\x00\xff")
            await writer.drain()
            return False
        if mode in common.BODY_MODES:
            data = common.json_body(self.name, rid, cls, mode)
            status = {"http500": b"500 Internal Server Error", "ctx400": b"400 Bad Request"}.get(mode, b"200 OK")
            if mode == "ok_chunked":
                half = len(data) // 2
                out = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n"
                       b"x-request-id: req-%d\r\nx-ratelimit-remaining-requests: %d\r\n\r\n" % (rid, rid)
                       + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (half, data[:half], len(data) - half, data[half:]))
            else:
                out = (b"HTTP/1.1 " + status + b"\r\ncontent-type: application/json\r\n"
                       b"x-ratelimit-remaining-requests: %d\r\ncontent-length: %d\r\n\r\n" % (rid, len(data)) + data)
            writer.write(out)
            await writer.drain()
            entry[3] = "full"
            self.full += 1
            if mode in ("ok", "ok_chunked"):
                p, c = common.tokens(rid, cls)
                entry[4] = True
                self.tokens_in += p
                self.tokens_out += c
            return True
        # Broken after the head.
        data = common.json_body(self.name, rid, cls, "ok")
        half = len(data) // 2
        if mode == "badchunk":
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
                         + b"%x\r\n%s\r\nzz-not-a-size\r\n" % (half, data[:half]))
            await writer.drain()
            entry[3] = "broken"
            return False
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                     % len(data) + data[:half])
        await writer.drain()
        entry[3] = "broken"
        if mode == "reset_mid":
            self.reset(writer)
        elif mode == "stall_mid":
            await self.stall(reader)
        return False  # cut (and anything else): close early

    async def answer_stream(self, rid, cls, mode, entry, reader, writer):
        if mode in ("reset", "stall", "garbage"):
            return await self.answer_json(rid, cls, mode, entry, reader, writer)
        events = common.sse_events(self.name, rid, cls, mode)
        if mode in ("http500", "ctx400"):
            status = b"500 Internal Server Error" if mode == "http500" else b"400 Bad Request"
            writer.write(b"HTTP/1.1 " + status + b"\r\ncontent-type: application/json\r\n"
                         b"content-length: %d\r\n\r\n" % len(events[0]) + events[0])
            await writer.drain()
            entry[3] = "full"
            self.full += 1
            return True
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                     b"x-ratelimit-remaining-tokens: %d\r\ntransfer-encoding: chunked\r\n\r\n" % rid)
        data = b"".join(events)
        # Two or three writes, split inside an event, so the tap sees lines cut across reads.
        cuts = sorted({len(data) // 3 + rid % 7, (2 * len(data)) // 3 + rid % 5})
        pieces = [data[i:j] for i, j in zip([0] + cuts, cuts + [len(data)]) if j > i]
        broken = mode not in common.STREAM_FULL
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            if last and broken:
                if mode == "badchunk":
                    writer.write(b"%x\r\n%s\r\nnot-a-chunk-size\r\n" % (len(piece), piece))
                else:
                    # Announce more than is sent: the event is cut inside a chunk.
                    writer.write(b"%x\r\n%s" % (len(piece) + 64, piece))
            else:
                writer.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                if last:
                    writer.write(b"0\r\n\r\n")
            await writer.drain()
            if not last:
                await asyncio.sleep(0.001)
        usage_sent = mode in common.STREAM_USAGE
        if usage_sent:
            p, c = common.tokens(rid, cls)
            entry[4] = True
        if not broken:
            entry[3] = "full"
            self.full += 1
            self.tokens_in += p
            self.tokens_out += c
            return True
        entry[3] = "broken"
        if mode == "reset_mid":
            self.reset(writer)
        elif mode == "stall_mid":
            await self.stall(reader)
        return False


class FloodFake:
    """The upstream of the flood phase: what each request's body asks for ("flood=KIND size=N").

    small: a short JSON answer with usage. big: N bytes of JSON (content-length). huge_cl: a
    head announcing N bytes, then the bytes until tollmark closes. huge_chunked: chunks without
    end until tollmark closes. stream: six events 0.2 s apart, with usage and [DONE]."""

    def __init__(self):
        self.requests = Counter()
        self.connections = 0

    async def handle(self, reader, writer):
        self.connections += 1
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
                    return
                lines = head.split(b"\r\n")
                method, target = lines[0].split(b" ")[:2]
                n = 0
                for ln in lines[1:]:
                    k, _, v = ln.partition(b":")
                    if k.strip().lower() == b"content-length":
                        n = int(v.strip() or 0)
                try:
                    body = await reader.readexactly(n) if n else b""
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                if method == b"GET" and target == b"/counts":
                    data = json.dumps({"requests": dict(self.requests), "connections": self.connections}).encode()
                    writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\nconnection: close\r\n\r\n" % len(data)
                                 + data)
                    await writer.drain()
                    return
                m = common.FLOOD_RE.search(body)
                kind = m.group(1).decode() if m else "small"
                size = int(m.group(2)) if m and m.group(2) else 0
                self.requests[kind] += 1
                if not await self.answer(kind, size, writer):
                    return
        except (ConnectionError, OSError):
            return
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def answer(self, kind, size, writer):
        piece = b"x" * (1 << 20)
        if kind == "big":
            pad = size - len(b'{"pad":""}')
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
                         b'{"pad":"' % size)
            while pad > 0:
                writer.write(piece[:min(pad, len(piece))])
                pad -= len(piece)
                await writer.drain()
            writer.write(b'"}')
            await writer.drain()
            return True
        if kind in ("huge_cl", "huge_chunked"):
            chunked = kind == "huge_chunked"
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n" +
                         (b"transfer-encoding: chunked\r\n\r\n" if chunked else b"content-length: %d\r\n\r\n" % size))
            sent = 0
            while sent < size:
                writer.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
                await writer.drain()  # fails once tollmark has closed the connection
            return False
        if kind == "stream":
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n")
            for i in range(6):
                event = b'data: {"choices":[{"delta":{"content":"w%d "}}]}\n\n' % i
                writer.write(b"%x\r\n%s\r\n" % (len(event), event))
                await writer.drain()
                await asyncio.sleep(0.2)
            tail = b'data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":6}}\n\ndata: [DONE]\n\n'
            writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(tail), tail))
            await writer.drain()
            return True
        data = b'{"id":"flood","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}}'
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % len(data)
                     + data)
        await writer.drain()
        return True


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--api-key", required=True)
    args = ap.parse_args()
    remote = Fake("R", args.api_key)
    local = Fake("L", args.api_key)
    flood = FloodFake()
    rs = await asyncio.start_server(remote.handle, "127.0.0.1", 0, backlog=1024)
    ls = await asyncio.start_server(local.handle, "127.0.0.1", 0, backlog=1024)
    fs = await asyncio.start_server(flood.handle, "127.0.0.1", 0, backlog=1024)
    rport = rs.sockets[0].getsockname()[1]
    lport = ls.sockets[0].getsockname()[1]
    fport = fs.sockets[0].getsockname()[1]
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d %d\n" % (rport, lport, fport))
    os.replace(tmp, args.ready_file)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
