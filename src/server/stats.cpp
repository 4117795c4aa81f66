#include "server/stats.hpp"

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

void Stats::record_rate_limits(std::string_view model, const std::vector<http::Header>& headers) {
    auto& m = model_entry(model);
    for (const auto& h : headers) {
        if (!is_rate_limit_header(h.name, h.value)) continue;
        std::string name(h.name);
        for (auto& c : name) c = ascii::to_lower(c);
        const std::string_view value = std::string_view(h.value).substr(0, ModelStats::kMaxRateLimitValue);
        if (auto it = m.rate_limits.find(name); it != m.rate_limits.end()) {
            it->second = value;
            continue;
        }
        if (!usual_rate_limit(name)) {
            const auto others = std::ranges::count_if(
                m.rate_limits, [](const auto& e) { return !usual_rate_limit(e.first); });
            if (static_cast<std::size_t>(others) >= ModelStats::kMaxOtherRateLimits) continue;
        }
        m.rate_limits.emplace(std::move(name), value);
    }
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
