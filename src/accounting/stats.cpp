#include "accounting/stats.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace tollmark {

namespace {
bool usual_rate_limit(std::string_view lower_name) {
    constexpr std::string_view kPrefix = "x-ratelimit-";
    if (!lower_name.starts_with(kPrefix)) return false;
    const std::string_view rest = lower_name.substr(kPrefix.size());
    for (std::string_view what : {"limit-", "remaining-", "reset-"}) {
        if (rest.starts_with(what)) {
            const std::string_view unit = rest.substr(what.size());
            return unit == "requests" || unit == "tokens";
        }
    }
    return false;
}

bool visible_ascii_or_tab(std::string_view v) {
    for (unsigned char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}
}  // namespace

bool is_rate_limit_header(std::string_view name, std::string_view value) {
    return (ascii::istarts_with(name, "x-ratelimit-") || ascii::istarts_with(name, "x-request-limit")) &&
           visible_ascii_or_tab(value);
}

ModelStats& Stats::model_entry(std::string_view model) {
    auto it = per_model.find(model);
    if (it != per_model.end()) return it->second;
    const bool full = per_model.size() - per_model.count(kOtherModels) >= kMaxModels;
    return per_model.try_emplace(std::string(full ? kOtherModels : model)).first->second;
}

ProfileStats& Stats::profile_entry(std::string_view profile) {
    auto it = per_profile.find(profile);
    if (it == per_profile.end()) it = per_profile.emplace(std::string(profile), ProfileStats{}).first;
    return it->second;
}

void Stats::bump_profile(std::string_view profile, ProfileKind kind, std::uint64_t in, std::uint64_t out) {
    auto& p = profile_entry(profile);
    if (kind == ProfileKind::Request) {
        ++p.requests;
    } else {
        ++p.stream_requests;
    }
    p.input_tokens += in;
    p.output_tokens += out;
}

namespace {
void model_update(Stats& s, std::string_view model, std::uint64_t in, std::uint64_t out) {
    auto& m = s.model_entry(model);
    ++m.requests;
    m.input_tokens += in;
    m.output_tokens += out;
}
}  // namespace

void Stats::record_llm(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
    ++llm_requests;
    llm_input_tokens += in;
    llm_output_tokens += out;
    model_update(*this, model, in, out);
    if (profile) bump_profile(*profile, ProfileKind::Request, in, out);
}

void Stats::record_remote(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
    ++remote_requests;
    remote_input_tokens += in;
    remote_output_tokens += out;
    model_update(*this, model, in, out);
    if (profile) bump_profile(*profile, ProfileKind::Request, in, out);
}

void Stats::record_bypass(std::string_view model, Profile profile, std::uint64_t in, std::uint64_t out) {
    ++bypass_requests;
    remote_input_tokens += in;
    remote_output_tokens += out;
    model_update(*this, model, in, out);
    if (profile) bump_profile(*profile, ProfileKind::Request, in, out);
}

void Stats::record_stream(std::string_view model, Profile profile) {
    ++remote_stream_requests;
    ++model_entry(model).stream_requests;
    if (profile) bump_profile(*profile, ProfileKind::Stream, 0, 0);
}

void Stats::record_llm_stream(std::string_view model, Profile profile) {
    ++llm_stream_requests;
    ++model_entry(model).stream_requests;
    if (profile) bump_profile(*profile, ProfileKind::Stream, 0, 0);
}

void Stats::record_rate_limits(std::string_view model, const std::vector<http::Header>& headers,
                               std::uint64_t stamp) {
    auto& m = model_entry(model);
    for (const auto& h : headers) {
        if (!is_rate_limit_header(h.name, h.value)) continue;
        std::string name(h.name);
        for (auto& c : name) c = ascii::to_lower(c);
        const std::string_view value = std::string_view(h.value).substr(0, ModelStats::kMaxRateLimitValue);
        if (auto it = m.rate_limits.find(name); it != m.rate_limits.end()) {
            it->second = value;
            m.rate_limit_seen[name].second = stamp;
            continue;
        }
        if (!usual_rate_limit(name)) {
            const auto others = std::ranges::count_if(
                m.rate_limits, [](const auto& e) { return !usual_rate_limit(e.first); });
            if (static_cast<std::size_t>(others) >= ModelStats::kMaxOtherRateLimits) continue;
        }
        m.rate_limit_seen[name] = {stamp, stamp};
        m.rate_limits.emplace(std::move(name), value);
    }
}

void Stats::merge(const Stats& o) {
    for (const auto& [name, om] : o.per_model) {
        auto& m = per_model[name];
        m.requests += om.requests;
        m.stream_requests += om.stream_requests;
        m.input_tokens += om.input_tokens;
        m.output_tokens += om.output_tokens;
        for (const auto& [h, value] : om.rate_limits) {
            const auto seen = om.rate_limit_seen.contains(h) ? om.rate_limit_seen.at(h)
                                                             : std::pair<std::uint64_t, std::uint64_t>{};
            auto [it, fresh] = m.rate_limit_seen.try_emplace(h, seen);
            if (fresh || seen.second >= it->second.second) m.rate_limits[h] = value;
            if (!fresh) {
                it->second.first = std::min(it->second.first, seen.first);
                it->second.second = std::max(it->second.second, seen.second);
            }
        }
        // Of the unusual names, the first ones seen are kept.
        std::vector<std::pair<std::uint64_t, std::string>> others;
        for (const auto& [h, seen] : m.rate_limit_seen) {
            if (!usual_rate_limit(h)) others.emplace_back(seen.first, h);
        }
        if (others.size() <= ModelStats::kMaxOtherRateLimits) continue;
        std::ranges::sort(others);
        for (std::size_t i = ModelStats::kMaxOtherRateLimits; i < others.size(); ++i) {
            m.rate_limits.erase(others[i].second);
            m.rate_limit_seen.erase(others[i].second);
        }
    }
    for (const auto& [name, n] : o.per_endpoint) per_endpoint[name] += n;
    for (const auto& [name, op] : o.per_profile) {
        auto& p = per_profile[name];
        p.requests += op.requests;
        p.stream_requests += op.stream_requests;
        p.input_tokens += op.input_tokens;
        p.output_tokens += op.output_tokens;
    }
    remote_requests += o.remote_requests;
    remote_input_tokens += o.remote_input_tokens;
    remote_output_tokens += o.remote_output_tokens;
    remote_stream_requests += o.remote_stream_requests;
    remote_stream_input_tokens += o.remote_stream_input_tokens;
    remote_stream_output_tokens += o.remote_stream_output_tokens;
    bypass_requests += o.bypass_requests;
    stream_mid_errors += o.stream_mid_errors;
    llm_stream_requests += o.llm_stream_requests;
    llm_stream_input_tokens += o.llm_stream_input_tokens;
    llm_stream_output_tokens += o.llm_stream_output_tokens;
    llm_requests += o.llm_requests;
    llm_input_tokens += o.llm_input_tokens;
    llm_output_tokens += o.llm_output_tokens;
}

void Stats::record_endpoint(std::string_view endpoint) {
    auto it = per_endpoint.find(endpoint);
    if (it == per_endpoint.end()) it = per_endpoint.emplace(std::string(endpoint), 0).first;
    ++it->second;
}

void Stats::record_stream_usage(std::string_view model, Profile profile, bool local, std::uint64_t in,
                                std::uint64_t out) {
    if (local) {
        llm_stream_input_tokens += in;
        llm_stream_output_tokens += out;
    } else {
        remote_stream_input_tokens += in;
        remote_stream_output_tokens += out;
    }
    auto& m = model_entry(model);
    m.input_tokens += in;
    m.output_tokens += out;
    if (profile) {
        auto& p = profile_entry(*profile);
        p.input_tokens += in;
        p.output_tokens += out;
    }
}

}  // namespace tollmark
