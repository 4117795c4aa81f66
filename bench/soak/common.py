"""Shared by the soak fakes and the soak driver: request tags, answer bodies, token figures.

Every request carries its own script in the last user message, e.g.
    "hello id=42 c=clean l=ok r=stall"
id: request number; c: client behaviour (clean or abandon); l/r: what the local / remote fake
does with it. The fakes answer from the tags alone, so the driver can work out, request by
request, what tollmark must have received, relayed and counted.
"""

import json
import re

# Token figures of answers to requests whose client may go away: a multiple of BIG, so that
# the part of a /stats token total that came from such requests can be told apart from the
# exact part that came from well-behaved clients (whose figures stay far below BIG in sum).
BIG = 10_000_000

TAG_RE = re.compile(rb"id=(\d+) c=(\w+) l=(\w+) r=(\w+)")
# What a request of the flood phase asks its fake for: "flood=huge_cl size=68157440".
FLOOD_RE = re.compile(rb"flood=(\w+)(?: size=(\d+))?")

# Answer modes. Non-streaming answers read whole by tollmark:
BODY_MODES = ("ok", "ok_chunked", "nousage", "badjson", "http500", "ctx400")
# ...of which these are JSON documents (usage is read from them):
JSON_MODES = ("ok", "ok_chunked", "nousage", "http500", "ctx400")
# Transport failures before a whole answer exists:
FAIL_BEFORE_HEAD = ("reset", "stall", "garbage")
FAIL_AFTER_HEAD = ("reset_mid", "stall_mid", "cut", "cut_after_usage", "badchunk")
# Answered as "ok", then the fake goes on writing to the connection while it is idle: a second
# answer 0.3 s later ("extra"), or 408 Request Timeout and a close ("t408"). Either must reach
# no client: tollmark may not hand what came on an idle connection to its next request.
AFTER_OK = ("extra", "t408")
# Streaming modes that end normally:
STREAM_FULL = ("ok", "junk")
# Streaming modes whose usage event passes before the end:
STREAM_USAGE = ("ok", "junk", "cut_after_usage")


def answered_as(mode):
    """The mode whose answer the client gets: "ok" for the AFTER_OK modes."""
    return "ok" if mode in AFTER_OK else mode


def tokens(rid, cls):
    if cls == "clean":
        return 1 + rid % 97, 1 + rid % 89
    return BIG, BIG


def json_body(server, rid, cls, mode):
    """The whole body of a non-streaming answer (bytes), for modes in BODY_MODES."""
    mode = answered_as(mode)
    p, c = tokens(rid, cls)
    if mode == "badjson":
        return b'{"id":"chatcmpl-%s-%d","choices":[{"message":{"content":"cut' % (server.encode(), rid)
    if mode == "http500":
        return b'{"error":{"message":"internal failure %d","type":"server_error"}}' % rid
    if mode == "ctx400":
        return (b'{"error":{"message":"the request exceeds the available context size (%d)",'
                b'"type":"invalid_request_error"}}' % rid)
    doc = {
        "id": "chatcmpl-%s-%d" % (server, rid),
        "object": "chat.completion",
        "created": 1700000000,
        "model": "fake-" + server,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "answer %d \u00e9\u6f22" % rid},
                     "finish_reason": "stop"}],
    }
    if mode != "nousage":
        doc["usage"] = {"prompt_tokens": p, "completion_tokens": c, "total_tokens": p + c}
    return json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()


def sse_events(server, rid, cls, mode):
    """The events of a streaming answer, as a list of byte strings. For break modes the list is
    what is sent before the break; the last item may be a partial event."""
    mode = answered_as(mode)
    p, c = tokens(rid, cls)
    cid = "chatcmpl-%s-%d" % (server, rid)
    events = [b'data: {"id":"%s","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant"}}]}\n\n' % cid.encode()]
    for i in range(2 + rid % 5):
        events.append(b'data: {"id":"%s","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"w%d "}}]}\n\n'
                      % (cid.encode(), i))
    usage = (b'data: {"id":"%s","object":"chat.completion.chunk","choices":[],'
             b'"usage":{"prompt_tokens":%d,"completion_tokens":%d,"total_tokens":%d}}\n\n'
             % (cid.encode(), p, c, p + c))
    if mode == "junk":
        events.insert(1, b": keep-alive comment\n\n")
        events.insert(2, b"event: ping\r\ndata: {not json at all\r\n\r\n")
        events.insert(3, b"this line is no field\n\n")
        events.append(b'data: {"usage":{"prompt_tokens":-1,"completion_tokens":3}}\n\n')
        events.append(b'data: {"usage":17}\n\n')
        events.append(b"data:" + usage[len(b"data: "):].replace(b"\n\n", b"\r\n\r\n"))
        events.append(b"data: [DONE]\n\n")
        return events
    if mode in ("ok", "http500", "ctx400"):
        if mode != "ok":
            return [json_body(server, rid, cls, mode)]
        events.append(usage)
        events.append(b"data: [DONE]\n\n")
        return events
    if mode == "cut_after_usage":
        events.append(usage)
        events.append(b"data: [DO")
        return events
    # cut, reset_mid, stall_mid, badchunk: a partial event, no usage.
    events.append(b'data: {"id":"%s","object":"chat.com' % cid.encode())
    return events


def stream_bytes(server, rid, cls, mode):
    return b"".join(sse_events(server, rid, cls, mode))


def scan_usage(body):
    """Usage events of SSE text by tollmark's rules: data lines, JSON objects whose usage holds
    two non-negative integers, not both 0. Returns a list of (prompt, completion)."""
    found = []
    for raw in body.split(b"\n"):
        line = raw[:-1] if raw.endswith(b"\r") else raw
        if not line.startswith(b"data:"):
            continue
        payload = line[5:]
        if payload.startswith(b" "):
            payload = payload[1:]
        if payload == b"[DONE]":
            continue
        try:
            doc = json.loads(payload)
        except ValueError:
            continue
        if not isinstance(doc, dict) or not isinstance(doc.get("usage"), dict):
            continue
        u = doc["usage"]
        p, c = u.get("prompt_tokens"), u.get("completion_tokens")
        ok = all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in (p, c))
        if ok and (p or c):
            found.append((p, c))
    return found
