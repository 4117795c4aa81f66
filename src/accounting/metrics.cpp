#include "accounting/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/usd.hpp"
#include "version.hpp"

namespace tollmark {

namespace {

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string number(double v) { return fmt::format("{}", v); }

// Statuses outside HTTP's range come from a broken or hostile upstream: one label holds them
// all, so that they cannot grow the series. Kept as 0 in the key.
unsigned status_key(unsigned status) { return status >= 100 && status <= 599 ? status : 0; }
std::string status_label(unsigned key) { return key ? std::to_string(key) : "other"; }

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append(fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type));
}

void histogram_series(std::string& out, std::string_view name, const std::string& labels,
                      const Metrics::Histogram& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < Metrics::kBuckets.size(); ++i) {
        cumulative += h.counts[i];
        out.append(fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, number(Metrics::kBuckets[i]),
                               cumulative));
    }
    out.append(fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", name, labels, h.count));
    out.append(fmt::format("{}_sum{{{}}} {}\n", name, labels, number(h.sum)));
    out.append(fmt::format("{}_count{{{}}} {}\n", name, labels, h.count));
}

// Figures of this process from /proc; zeros where they cannot be read.
struct ProcessFigures {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double start_time = 0;
    double open_fds = 0;
    double max_fds = 0;
};

ProcessFigures read_process() {
    ProcessFigures p;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may itself hold spaces and parentheses.
    if (auto close = text.rfind(')'); close != std::string::npos) {
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w;) f.push_back(w);
        // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, rss 24.
        auto field = [&](std::size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
        p.cpu_seconds = (field(14) + field(15)) / ticks;
        p.resident_bytes = field(24) * page;
        std::ifstream boot("/proc/stat");
        for (std::string line; std::getline(boot, line);) {
            if (line.starts_with("btime ")) p.start_time = std::stod(line.substr(6)) + field(22) / ticks;
        }
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') p.open_fds += 1;
        }
        closedir(d);
        p.open_fds -= 1;  // the directory stream's own descriptor
    }
    std::ifstream limits("/proc/self/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(14));
        std::string soft;
        words >> soft;
        if (soft != "unlimited") p.max_fds = std::stod(soft);
    }
    return p;
}

}  // namespace

void Metrics::Histogram::add(double seconds) {
    std::size_t i = 0;
    while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
    if (i < kBuckets.size()) ++counts[i];
    ++count;
    sum += seconds;
}

void Metrics::Histogram::merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
    count += o.count;
    sum += o.sum;
}

Metrics::Metrics(const Config& config) {
    known_models_.insert(config.llm.model);
    for (const auto& up : config.upstreams) known_models_.insert(up.models.begin(), up.models.end());
}

Metrics::~Metrics() = default;

std::string Metrics::model_label(Shard& s, const std::string& model) {
    if (known_models_.contains(model) || s.admitted.contains(model)) return model;
    MutexLock lock(others_mutex_);
    if (other_models_.contains(model) || other_models_.size() < kMaxOtherModels) {
        other_models_.insert(model);
        s.admitted.insert(model);
        return model;
    }
    return "other";
}

void Metrics::observe(const usage::Row& row) {
    Shard& s = shards_.local();
    MutexLock lock(s.mutex);
    Counts* c = s.last;
    const SeriesKey* k = s.last_key;
    const unsigned status = status_key(row.status);
    const bool same = c && k->status == status && k->route == row.route && k->endpoint == row.endpoint &&
                      k->model == row.requested_model;
    if (!same) {
        auto [it, fresh] = s.t.series.try_emplace(
            SeriesKey{row.endpoint, row.route, model_label(s, row.requested_model), status});
        s.last_key = &it->first;
        s.last = c = &it->second;
    }
    ++c->requests;
    if (row.prompt_tokens || row.completion_tokens) c->has_tokens = true;
    c->prompt += row.prompt_tokens.value_or(0);
    c->completion += row.completion_tokens.value_or(0);
    if (row.cost_pico) c->has_cost = true;
    if (row.saved_pico) c->has_saved = true;
    c->cost_pico = usd::add_pico(c->cost_pico, row.cost_pico.value_or(0));
    c->saved_pico = usd::add_pico(c->saved_pico, row.saved_pico.value_or(0));
    auto histogram = [](std::map<std::string, Histogram, std::less<>>& m,
                        const std::string& route) -> Histogram& {
        auto it = m.find(route);
        return it != m.end() ? it->second : m.try_emplace(route).first->second;
    };
    histogram(s.t.duration, row.route).add(row.total_ms / 1000.0);
    if (row.streamed && row.ttfb_ms) histogram(s.t.ttfb, row.route).add(*row.ttfb_ms / 1000.0);
    if (row.error && *row.error != "client_gone" && *row.error != "budget_exceeded") {
        ++s.t.upstream_errors[{row.upstream, *row.error}];
    }
}

std::string Metrics::exposition(const LedgerCounts& ledger) const {
    Tallies all;
    shards_.for_each([&](const Shard& sh) {
        MutexLock lock(sh.mutex);
        const Tallies* sp = &sh.t;
        for (const auto& [k, v] : sp->series) {
            Counts& c = all.series[k];
            c.requests += v.requests;
            c.prompt += v.prompt;
            c.completion += v.completion;
            c.has_tokens = c.has_tokens || v.has_tokens;
            c.cost_pico = usd::add_pico(c.cost_pico, v.cost_pico);
            c.saved_pico = usd::add_pico(c.saved_pico, v.saved_pico);
            c.has_cost = c.has_cost || v.has_cost;
            c.has_saved = c.has_saved || v.has_saved;
        }
        for (const auto& [k, h] : sp->duration) all.duration[k].merge(h);
        for (const auto& [k, h] : sp->ttfb) all.ttfb[k].merge(h);
        for (const auto& [k, v] : sp->upstream_errors) all.upstream_errors[k] += v;
    });
    std::string out;
    header(out, "tollmark_requests_total", "counter",
           "Requests answered, by endpoint, route, model and status.");
    // The series of all statuses of one (endpoint, route, model) add up to its token series.
    std::map<std::tuple<std::string, std::string, std::string>, Counts> tokens;
    for (const auto& [k, v] : all.series) {
        out.append(fmt::format(
            "tollmark_requests_total{{endpoint=\"{}\",route=\"{}\",model=\"{}\",status=\"{}\"}} {}\n",
            label(k.endpoint), label(k.route), label(k.model), status_label(k.status), v.requests));
        Counts& t = tokens[{k.endpoint, k.route, k.model}];
        t.prompt += v.prompt;
        t.completion += v.completion;
        t.has_tokens = t.has_tokens || v.has_tokens;
        t.cost_pico = usd::add_pico(t.cost_pico, v.cost_pico);
        t.saved_pico = usd::add_pico(t.saved_pico, v.saved_pico);
        t.has_cost = t.has_cost || v.has_cost;
        t.has_saved = t.has_saved || v.has_saved;
    }
    header(out, "tollmark_tokens_total", "counter",
           "Tokens the answers reported, by endpoint, route, model and direction.");
    for (const auto& [k, v] : tokens) {
        if (!v.has_tokens) continue;
        const auto& [endpoint, route, model] = k;
        for (auto [direction, n] : {std::pair{"prompt", v.prompt}, std::pair{"completion", v.completion}}) {
            out.append(fmt::format(
                "tollmark_tokens_total{{endpoint=\"{}\",route=\"{}\",model=\"{}\",direction=\"{}\"}} {}\n",
                label(endpoint), label(route), label(model), direction, n));
        }
    }
    // Money, by the same labels as the tokens: what the answers cost at their upstream's
    // price, and what answering locally saved (unpriced answers add nothing to either).
    for (auto [name, help, saved] :
         {std::tuple{"tollmark_cost_usd_total", "US dollars the answers cost, by endpoint, route and model.",
                     false},
          std::tuple{"tollmark_saved_usd_total",
                     "US dollars that answering locally saved, at the price of the model asked for.",
                     true}}) {
        header(out, name, "counter", help);
        for (const auto& [k, v] : tokens) {
            if (!(saved ? v.has_saved : v.has_cost)) continue;
            const auto& [endpoint, route, model] = k;
            out.append(fmt::format("{}{{endpoint=\"{}\",route=\"{}\",model=\"{}\"}} {}\n", name,
                                   label(endpoint), label(route), label(model),
                                   usd::exact(saved ? v.saved_pico : v.cost_pico)));
        }
    }
    header(out, "tollmark_request_duration_seconds", "histogram",
           "Time from a request's arrival to the end of its answer.");
    for (const auto& [route, h] : all.duration) {
        histogram_series(out, "tollmark_request_duration_seconds", fmt::format("route=\"{}\"", label(route)),
                         h);
    }
    header(out, "tollmark_time_to_first_byte_seconds", "histogram",
           "Time from a streamed request's arrival to the first byte of its answer.");
    for (const auto& [route, h] : all.ttfb) {
        histogram_series(out, "tollmark_time_to_first_byte_seconds",
                         fmt::format("route=\"{}\"", label(route)), h);
    }
    header(out, "tollmark_upstream_errors_total", "counter",
           "Requests that got no complete answer, by upstream and kind.");
    for (const auto& [k, v] : all.upstream_errors) {
        out.append(fmt::format("tollmark_upstream_errors_total{{upstream=\"{}\",kind=\"{}\"}} {}\n",
                               label(k.first), label(k.second), v));
    }
    header(out, "tollmark_open_streams", "gauge", "Streamed answers being relayed now.");
    out.append(fmt::format("tollmark_open_streams {}\n", open_streams_.load(std::memory_order_relaxed)));
    header(out, "tollmark_ledger_rows_written_total", "counter", "Rows written to the usage ledger.");
    out.append(fmt::format("tollmark_ledger_rows_written_total {}\n", ledger.written));
    header(out, "tollmark_ledger_rows_dropped_total", "counter", "Rows the usage ledger could not take.");
    out.append(fmt::format("tollmark_ledger_rows_dropped_total {}\n", ledger.dropped));
    header(out, "tollmark_build_info", "gauge", "The running version.");
    out.append(fmt::format("tollmark_build_info{{version=\"{}\"}} 1\n", kVersion));

    const ProcessFigures p = read_process();
    header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.append(fmt::format("process_cpu_seconds_total {}\n", number(p.cpu_seconds)));
    header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.append(fmt::format("process_resident_memory_bytes {}\n", number(p.resident_bytes)));
    header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out.append(fmt::format("process_open_fds {}\n", number(p.open_fds)));
    header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.append(fmt::format("process_max_fds {}\n", number(p.max_fds)));
    header(out, "process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
    out.append(fmt::format("process_start_time_seconds {}\n", number(p.start_time)));
    return out;
}

}  // namespace tollmark
