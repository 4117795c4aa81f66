#include "accounting/price_list.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/text_table.hpp"

namespace tollmark::accounting {
namespace {

std::string optional_price(const std::optional<MicroUsdPerMtok>& p) { return p ? price_text(*p) : "-"; }

std::string origin_text(const PriceTable& table, const PriceEntry& e, std::string_view config_file) {
    if (e.origin == Origin::Config) return fmt::format("config {}", config_file);
    std::string s = fmt::format("shipped {} {}", e.date, e.source);
    if (table.overridden(e)) s += " (overridden)";
    return s;
}

}  // namespace

std::string format_price_list(const PriceTable& table, std::string_view config_file) {
    const std::vector<std::string> head = {"model",       "upstream", "input", "cached input",
                                           "cache write", "output",   "from"};
    std::vector<std::vector<std::string>> rows;
    for (const PriceEntry& e : table.entries()) {
        rows.push_back({e.model, e.upstream.value_or("*"), price_text(e.price.input),
                        optional_price(e.price.cached_input), optional_price(e.price.cache_write),
                        price_text(e.price.output), origin_text(table, e, config_file)});
    }
    // Names read left to right; prices line up on the right.
    std::string out =
        text_table::render(head, rows, [&](std::size_t c) { return c < 2 || c + 1 == head.size(); });
    out.append(
        "(US dollars per million tokens; '-': those tokens cost the input price; upstream '*': any upstream. "
        "A model that no line matches is unpriced: its cost is unknown, not zero.)\n");
    return out;
}

std::string format_price_json(const PriceTable& table, const std::optional<std::string>& config_file) {
    std::string out;
    json::ObjectWriter doc(out);
    doc.key("unit");
    json::append_string(out, "USD per million tokens");
    doc.key("config");
    if (config_file) {
        json::append_string(out, *config_file);
    } else {
        out.append("null");
    }
    doc.key("prices");
    out.push_back('[');
    bool first = true;
    auto text_or_null = [&](const std::string& s) {
        if (s.empty()) {
            out.append("null");
        } else {
            json::append_string(out, s);
        }
    };
    auto price_or_null = [&](const std::optional<MicroUsdPerMtok>& p) {
        out.append(p ? price_text(*p) : "null");
    };
    for (const PriceEntry& e : table.entries()) {
        if (!first) out.push_back(',');
        first = false;
        json::ObjectWriter w(out);
        w.key("model");
        json::append_string(out, e.model);
        w.key("upstream");
        if (e.upstream) {
            json::append_string(out, *e.upstream);
        } else {
            out.append("null");
        }
        w.key("input");
        out.append(price_text(e.price.input));
        w.key("cached_input");
        price_or_null(e.price.cached_input);
        w.key("cache_write");
        price_or_null(e.price.cache_write);
        w.key("output");
        out.append(price_text(e.price.output));
        w.key("origin");
        json::append_string(out, e.origin == Origin::Config ? "config" : "shipped");
        if (e.origin == Origin::Shipped) {
            w.key("provider");
            json::append_string(out, e.provider);
            w.key("date");
            json::append_string(out, e.date);
            w.key("source");
            json::append_string(out, e.source);
            w.key("via");
            text_or_null(e.via);
            w.key("note");
            text_or_null(e.note);
            w.key("overridden");
            json::append_bool(out, table.overridden(e));
        }
        w.end();
    }
    out.push_back(']');
    doc.end();
    out.push_back('\n');
    return out;
}

}  // namespace tollmark::accounting
