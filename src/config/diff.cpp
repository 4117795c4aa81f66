// Which keys differ between two configurations: what a reload reports. The sections' keys come
// from the key table (keys.cpp), the list sections' from their records, in file order; the
// fallback at the end catches a member named nowhere.
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/keys.hpp"

namespace tollmark {
namespace {

template <class S, class M>
struct Key {
    std::string_view name;
    M S::* member;
};

template <class S, class M>
constexpr Key<S, M> key(std::string_view name, M S::* member) {
    return {name, member};
}

template <class S, class... M>
void compare(std::vector<std::string>& out, std::string_view prefix, const S& a, const S& b,
             Key<S, M>... keys) {
    (((a.*keys.member != b.*keys.member) ? out.push_back(fmt::format("{}.{}", prefix, keys.name)) : void()),
     ...);
}

// Entries at the same index are compared key by key; the longer list's extra entries are
// named as added or removed.
template <class S, class... M>
void compare_list(std::vector<std::string>& out, std::string_view name, const std::vector<S>& a,
                  const std::vector<S>& b, Key<S, M>... keys) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        compare(out, fmt::format("{}[{}]", name, i), a[i], b[i], keys...);
    for (std::size_t i = common; i < a.size(); ++i) out.push_back(fmt::format("{}[{}] removed", name, i));
    for (std::size_t i = common; i < b.size(); ++i) out.push_back(fmt::format("{}[{}] added", name, i));
}

}  // namespace

std::vector<std::string> changed_keys(const Config& a, const Config& b) {
    std::vector<std::string> out;
    for (const ConfigKey& k : config_keys()) {
        if (k.differs(a, b)) out.emplace_back(k.name);
    }
    using U = UpstreamConfig;
    compare_list(out, "upstreams", a.upstreams, b.upstreams, key("name", &U::name), key("url", &U::url),
                 key("api_key", &U::api_key), key("user_agent", &U::user_agent), key("models", &U::models),
                 key("api", &U::api), key("anthropic_version", &U::anthropic_version));
    using P = ApiKeyProfile;
    compare_list(out, "api_key_profiles", a.api_key_profiles, b.api_key_profiles, key("name", &P::name),
                 key("key", &P::key), key("chain", &P::chain));
    using M = PricingEntry;
    compare_list(out, "pricing", a.pricing, b.pricing, key("model", &M::model), key("upstream", &M::upstream),
                 key("input", &M::input), key("output", &M::output), key("cached_input", &M::cached_input),
                 key("cache_write", &M::cache_write));
    using B = BudgetConfig;
    compare_list(out, "budgets", a.budgets, b.budgets, key("limit_usd", &B::limit_usd),
                 key("period", &B::period), key("profile", &B::profile), key("action", &B::action));
    // A key added to the records but not above still shows that something changed. (A NaN,
    // unequal to itself, is already named above.)
    if (out.empty() && !(a == b)) out.push_back("(a setting not named here)");
    return out;
}

}  // namespace tollmark
