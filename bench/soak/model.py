"""What tollmark does with one soak request, worked out from its request paths: which fake
answers, what the client gets, and which /stats counters move (for a client that stays to
the end). The soak driver checks the fakes' ledgers, the client's answers and /stats against
this.

Counting rules, as StatsBook::observe (src/accounting/stats_book.cpp) states them from each
request's outcome record:
- every request that reaches the chat handler adds 1 to requests_processed;
- remote non-streaming: remote.requests (+usage) once the whole answer was read and parses as
  JSON, whatever its status; an answer that is not JSON is relayed but not counted;
- bypass: remote.bypass_requests once the whole answer was read, JSON or not; tokens go to
  remote.input_tokens / output_tokens, like the remote route's;
- local non-streaming (named or fast-routed): llm.requests (+usage) once the whole answer was
  read and parses as JSON; a fast-routed request whose local call fails (no answer, or the
  body breaks off) is sent to the remote route;
- streaming: remote.stream_requests or llm.stream_requests once, before anything is sent (a
  fast-routed stream counts as llm even when it falls back to remote); stream tokens are read
  by the tap from the relayed events and go to the route that is actually relayed (remote for
  a fallback); a stream that breaks after its head adds 1 to remote.stream_mid_errors unless
  the client went away first;
- a client that goes away cancels the work: nothing after that point is counted.
"""

from collections import Counter

import common

KINDS = ("remote", "bypass", "local", "fast", "rstream", "lstream", "fstream")
STREAM_KINDS = ("rstream", "lstream", "fstream")

STATUS = {"http500": 500, "ctx400": 400}


class Outcome:
    __slots__ = ("status", "body", "served", "complete", "prefix", "stats", "touches")

    def __init__(self):
        self.status = 502
        self.body = None       # expected relayed bytes; None: tollmark's own error answer
        self.served = None     # "L" / "R": whose answer the client gets
        self.complete = True   # the answer ends normally
        self.prefix = False    # the body may be any prefix of `body` (data lost to a reset)
        self.stats = Counter()
        self.touches = []      # fakes reached, in order


def _remote_json(o, rid, cls, rm, bypass):
    o.touches.append("R")
    if rm not in common.BODY_MODES:
        return
    o.status = STATUS.get(rm, 200)
    o.body = common.json_body("R", rid, cls, rm)
    o.served = "R"
    p, c = common.tokens(rid, cls) if rm in ("ok", "ok_chunked") else (0, 0)
    if bypass:
        o.stats["bypass_requests"] += 1
    elif rm in common.JSON_MODES:
        o.stats["remote_requests"] += 1
    else:
        return
    o.stats["remote_input_tokens"] += p
    o.stats["remote_output_tokens"] += c


def _local_json(o, rid, cls, lm):
    """True when the local server gave a whole answer (no fallback)."""
    o.touches.append("L")
    if lm not in common.BODY_MODES:
        return False
    o.status = STATUS.get(lm, 200)
    o.body = common.json_body("L", rid, cls, lm)
    o.served = "L"
    if lm in common.JSON_MODES:
        p, c = common.tokens(rid, cls) if lm in ("ok", "ok_chunked") else (0, 0)
        o.stats["llm_requests"] += 1
        o.stats["llm_input_tokens"] += p
        o.stats["llm_output_tokens"] += c
    return True


def _relay_stream(o, server, rid, cls, mode, local_tap):
    o.served = server
    o.body = common.stream_bytes(server, rid, cls, mode)
    o.status = STATUS.get(mode, 200)
    if mode not in common.STREAM_FULL and mode not in STATUS:
        o.complete = False
        o.prefix = mode == "reset_mid"
        o.stats["stream_mid_errors"] += 1
    if mode in common.STREAM_USAGE:
        p, c = common.tokens(rid, cls)
        route = "llm_stream" if local_tap else "remote_stream"
        o.stats[route + "_input_tokens"] += p
        o.stats[route + "_output_tokens"] += c


def outcome(kind, rid, cls, lm, rm):
    # What a fake writes to a connection after an answer changes nothing for this request.
    lm, rm = common.answered_as(lm), common.answered_as(rm)
    o = Outcome()
    o.stats["requests_processed"] += 1
    if kind in ("remote", "bypass"):
        _remote_json(o, rid, cls, rm, kind == "bypass")
    elif kind == "local":
        _local_json(o, rid, cls, lm)
    elif kind == "fast":
        if not _local_json(o, rid, cls, lm):
            _remote_json(o, rid, cls, rm, False)
    elif kind == "rstream":
        o.stats["remote_stream_requests"] += 1
        o.touches.append("R")
        if rm not in common.FAIL_BEFORE_HEAD:
            _relay_stream(o, "R", rid, cls, rm, False)
    elif kind == "lstream":
        o.stats["llm_stream_requests"] += 1
        o.touches.append("L")
        if lm == "ctx400":
            # Read whole and relayed as JSON; a named local model never falls back.
            o.status, o.body, o.served = 400, common.json_body("L", rid, cls, lm), "L"
        elif lm not in common.FAIL_BEFORE_HEAD:
            _relay_stream(o, "L", rid, cls, lm, True)
    elif kind == "fstream":
        o.stats["llm_stream_requests"] += 1
        o.touches.append("L")
        if lm in common.FAIL_BEFORE_HEAD:
            o.touches.append("R")
            if rm not in common.FAIL_BEFORE_HEAD:
                _relay_stream(o, "R", rid, cls, rm, False)
        elif lm == "ctx400":
            o.touches.append("R")
            if rm in STATUS:
                o.status, o.body, o.served = STATUS[rm], common.json_body("R", rid, cls, rm), "R"
            elif rm not in common.FAIL_BEFORE_HEAD:
                _relay_stream(o, "R", rid, cls, rm, False)
        else:
            _relay_stream(o, "L", rid, cls, lm, True)
    else:
        raise ValueError(kind)
    return o
