// Which upstream a request goes to, and with which credentials.
#include <algorithm>

#include "config/config.hpp"

namespace tollmark {

namespace {

UpstreamSelection selection_of(const UpstreamConfig& u) {
    std::optional<std::string> version = u.anthropic_version;
    if (!version && u.api == UpstreamApi::Anthropic) version = default_anthropic_version();
    return {u.url, u.api_key, u.user_agent, u.name, u.api, std::move(version)};
}

UpstreamSelection default_selection(const Config& c) {
    return {c.server.upstream_url, std::nullopt, std::nullopt, {}, UpstreamApi::OpenAi, std::nullopt};
}

bool lists_model(const UpstreamConfig& u, std::string_view model) {
    return std::ranges::find(u.models, model) != u.models.end();
}

const ApiKeyProfile* find_profile(const Config& c, std::string_view token) {
    for (const auto& p : c.api_key_profiles) {
        if (p.key == token) return &p;
    }
    return nullptr;
}

const UpstreamConfig* find_upstream(const Config& c, std::string_view name) {
    for (const auto& u : c.upstreams) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

}  // namespace

UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           const std::optional<std::string_view>& client_token) const {
    if (client_token) {
        if (const ApiKeyProfile* profile = find_profile(*this, *client_token)) {
            // A profile pins its chain: a model listed only outside the chain still goes to
            // the head of the chain, and a chain naming no known upstream goes to the default
            // URL rather than to whichever upstream lists the model.
            const UpstreamConfig* head = nullptr;
            for (const auto& entry : profile->chain) {
                const UpstreamConfig* u = find_upstream(*this, entry);
                if (u == nullptr) continue;
                if (lists_model(*u, model)) return selection_of(*u);
                if (head == nullptr) head = u;
            }
            return head ? selection_of(*head) : default_selection(*this);
        }
    }
    for (const auto& u : upstreams) {
        if (lists_model(u, model)) return selection_of(u);
    }
    return default_selection(*this);
}

std::optional<std::string_view> client_authorization_value(std::string_view header_value) {
    const bool printable = std::ranges::all_of(header_value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
    if (!printable) return std::nullopt;
    return header_value;
}

std::optional<std::string_view> client_token(const std::optional<std::string_view>& authorization) {
    if (!authorization) return std::nullopt;
    const std::string_view value = *authorization;
    // Exactly these two spellings: other schemes (and "BEARER") are passed through unparsed.
    if (value.starts_with("Bearer ") || value.starts_with("bearer ")) return value.substr(7);
    return std::nullopt;
}

std::optional<std::string> profile_name(const Config& c, const std::optional<std::string_view>& token) {
    if (!token) return std::nullopt;
    if (const ApiKeyProfile* p = find_profile(c, *token)) return p->name;
    return std::nullopt;
}

OutgoingAuth outgoing_auth(const UpstreamSelection& sel,
                           const std::optional<std::string_view>& client_authorization) {
    // A configured key replaces the client's credentials entirely; they are never forwarded
    // alongside it.
    if (sel.api_key) return {"Bearer " + *sel.api_key, "upstream-config"};
    if (client_authorization) return {std::string(*client_authorization), "client-passthrough"};
    return {std::nullopt, "none"};
}

}  // namespace tollmark
