-- wrk script: POSTs one chat-completion body (file named by BODY_FILE) to the target URL and
-- prints one machine-readable summary line for bench/load/driver.py.
local path = os.getenv("BODY_FILE")
if not path then
  error("BODY_FILE is not set")
end
local f = assert(io.open(path, "rb"))
local body = f:read("*a")
f:close()

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer test"

-- Answers other than 200 are counted by wrk as non-2xx; a proxy that answers fast with an
-- error must not look good, so the driver refuses runs that have any.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d mean_us=%.1f " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max, latency.mean,
    e.connect, e.read, e.write, e.status, e.timeout))
end
