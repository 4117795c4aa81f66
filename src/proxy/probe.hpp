// A background TCP reachability check of an upstream host, for the log only.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace tollmark {

// The address to probe for an upstream base URL: its host and the port the URL names, else
// 443 for https and 80 for http. Any user:password@ part is left out.
std::string probe_address(std::string_view base_url);

// Starts one detached probe of "host:port" on `exec` and returns at once. Exactly one log line
// follows within about five seconds: reachable, unreachable with the reason, or timed out.
// While a probe of the same address is running, no other starts: the call waits for that
// probe's result and logs its own line with it.
void probe_upstream(const boost::asio::any_io_executor& exec, std::string address);

// The start-up check: one detached probe of "host:port" whose line names what it checks
// (`label`, such as "Local server" or "Upstream \"primary\""). Reachable is INFO; unreachable
// or no answer in five seconds is a WARN, since start-up goes on and requests may still work
// once the server comes up.
void probe_at_startup(const boost::asio::any_io_executor& exec, std::string label, std::string address);

// Tests: while held, probes wait before they connect (their five seconds still run), so that a
// test can have many failures arrive while one probe is running.
void hold_probes_for_testing(bool held);

}  // namespace tollmark
