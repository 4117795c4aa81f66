#!/usr/bin/env python3
"""Slow streaming fake upstream for the load benchmark (asyncio, standard library only).

Answers every POST with a chunked text/event-stream that drips like a model generating tokens:

  path containing /ttfb/  head at once, first event after --first-delay-ms, then --chunks events
                          --interval-ms apart, a last event with usage, then [DONE];
  path containing /hold/  head and first event at once, then one event every --hold-interval-s
                          for --hold-secs (streams held open for the memory measurement).

nginx cannot drip a body by itself (limit_rate paces bytes, not events), hence this fake: every
event leaves in its own chunk at a known time, so time-to-first-byte and buffering in a proxy
show up as they would in front of a real model server. Keep-alive and chunked request bodies
are handled, since a pooled proxy sends both.
"""
import argparse
import asyncio
import json
import sys


def event(model, content=None, finish=None, usage=None):
    if usage is not None:
        payload = {"id": "chatcmpl-slow", "object": "chat.completion.chunk", "created": 1700000000,
                   "model": model, "choices": [], "usage": usage}
    else:
        delta = {} if content is None else {"content": content}
        payload = {"id": "chatcmpl-slow", "object": "chat.completion.chunk", "created": 1700000000,
                   "model": model,
                   "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return b"data: " + json.dumps(payload, separators=(",", ":")).encode() + b"\n\n"


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


WORDS = ["Stream", " the", " file", " in", " fixed-size", " blocks", " through", " a", " reusable",
         " buffer", " so", " memory", " stays", " flat."]

HEAD = (b"HTTP/1.1 200 OK\r\n"
        b"Content-Type: text/event-stream\r\n"
        b"Cache-Control: no-cache\r\n"
        b"Transfer-Encoding: chunked\r\n"
        b"\r\n")


async def read_request(reader):
    """Returns (path, keep_alive) or None at end of connection. The body is read and dropped."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) < 3:
        return None
    path, version = parts[1], parts[2]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    try:
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                size_line = await reader.readuntil(b"\r\n")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    # Trailers, if any, end with an empty line.
                    while (await reader.readuntil(b"\r\n")) != b"\r\n":
                        pass
                    break
                await reader.readexactly(size + 2)
        elif "content-length" in headers:
            await reader.readexactly(int(headers["content-length"]))
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
        return None
    conn = headers.get("connection", "").lower()
    keep_alive = conn != "close" if version == "HTTP/1.1" else conn == "keep-alive"
    return path, keep_alive


async def answer(writer, path, args):
    model = "bench-hold" if "/hold/" in path else "bench-slow"
    writer.write(HEAD)
    if "/hold/" in path:
        writer.write(chunk(event(model, content="")))
        await writer.drain()
        n = max(1, int(args.hold_secs / args.hold_interval_s))
        for i in range(n):
            await asyncio.sleep(args.hold_interval_s)
            writer.write(chunk(event(model, content=WORDS[i % len(WORDS)])))
            await writer.drain()
        sent = n
    else:
        await writer.drain()
        await asyncio.sleep(args.first_delay_ms / 1000)
        for i in range(args.chunks):
            if i:
                await asyncio.sleep(args.interval_ms / 1000)
            writer.write(chunk(event(model, content=WORDS[i % len(WORDS)])))
            await writer.drain()
        sent = args.chunks
    writer.write(chunk(event(model, finish="stop")))
    writer.write(chunk(event(model, usage={"prompt_tokens": 231, "completion_tokens": sent,
                                           "total_tokens": 231 + sent})))
    writer.write(chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
    await writer.drain()


async def serve_connection(reader, writer, args):
    try:
        while True:
            req = await read_request(reader)
            if req is None:
                break
            path, keep_alive = req
            await answer(writer, path, args)
            if not keep_alive:
                break
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--first-delay-ms", type=float, default=50.0)
    p.add_argument("--interval-ms", type=float, default=20.0)
    p.add_argument("--chunks", type=int, default=8)
    p.add_argument("--hold-secs", type=float, default=180.0)
    p.add_argument("--hold-interval-s", type=float, default=1.0)
    args = p.parse_args()
    server = await asyncio.start_server(lambda r, w: serve_connection(r, w, args),
                                        "127.0.0.1", args.port, backlog=4096, limit=1 << 20)
    print(f"slow upstream listening on 127.0.0.1:{args.port}", file=sys.stderr, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
