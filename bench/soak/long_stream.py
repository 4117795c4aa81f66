#!/usr/bin/env python3
"""A long generation through tollmark: a fake upstream streams one chat-completion event every
STEP seconds for MINUTES minutes (steady output, never silent for long), tollmark relays it with
a total upstream limit far shorter than the stream (server.upstream_timeout_secs: 30) and the
default idle limit, and a client reads it to the end. Passes when every event arrived, the
stream ended with [DONE], and the ledger row has no error.

    python3 bench/soak/long_stream.py [--minutes 10] [--step 5] [--binary build/release/tollmark]
"""
import argparse
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--step", type=float, default=5)
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "../../build/release/tollmark"))
    args = ap.parse_args()
    events = int(args.minutes * 60 / args.step)

    class Upstream(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length", "0")))
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("transfer-encoding", "chunked")
            self.end_headers()

            def chunk(data):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()

            for i in range(events):
                event = {"id": "c", "object": "chat.completion.chunk", "model": "gpt-long",
                         "choices": [{"index": 0, "delta": {"content": f"part {i} "}}]}
                chunk(b"data: " + json.dumps(event, separators=(",", ":")).encode() + b"\n\n")
                time.sleep(args.step)
            usage = {"id": "c", "object": "chat.completion.chunk", "model": "gpt-long", "choices": [],
                     "usage": {"prompt_tokens": 10, "completion_tokens": events}}
            chunk(b"data: " + json.dumps(usage, separators=(",", ":")).encode() + b"\n\n")
            chunk(b"data: [DONE]\n\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    up_port, port = free_port(), free_port()
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", up_port), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    work = tempfile.mkdtemp(prefix="tollmark-long-")
    conf = os.path.join(work, "tollmark.yaml")
    with open(conf, "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream_url: "http://127.0.0.1:{up_port}/v1"
  upstream_timeout_secs: 30
usage:
  ledger: "{work}/usage.db"
""")
    proxy = subprocess.Popen([args.binary, "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)
        start = time.monotonic()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=args.step * 10)
        body = json.dumps({"model": "gpt-long", "stream": True, "stream_options": {"include_usage": True},
                           "messages": [{"role": "user", "content": "write a long essay"}]})
        c.request("POST", "/v1/chat/completions", body=body, headers={"content-type": "application/json"})
        r = c.getresponse()
        text = r.read().decode()
        took = time.monotonic() - start
        got = text.count('"content":"part ')
        done = text.rstrip().endswith("data: [DONE]")
        time.sleep(1)
        c2 = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c2.request("GET", "/api/usage/recent?limit=1")
        row = json.loads(c2.getresponse().read())["data"]["rows"][0]
        ok = r.status == 200 and got == events and done and row["error"] is None and row["streamed"]
        print(f"long stream: {took:.0f} s, {got}/{events} events, [DONE] {'seen' if done else 'missing'}, "
              f"ledger error={row['error']} completion_tokens={row['completion_tokens']}: {'PASS' if ok else 'FAIL'}")
        return 0 if ok else 1
    finally:
        proxy.terminate()
        proxy.wait(10)
        upstream.shutdown()


if __name__ == "__main__":
    sys.exit(main())
