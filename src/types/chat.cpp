// Writing a chat-completion request as compact JSON: keys in declared order, absent values left
// out, kept extra keys after the known ones. This runs on every forwarded request, so the whole
// output is reserved once and every key is appended as one literal.
#include <string>

#include "json/writer.hpp"
#include "types/chat.hpp"

namespace tollmark {
namespace {

// Appends `lit`, a string literal, without its terminating NUL.
template <std::size_t N>
void lit(std::string& out, const char (&text)[N]) {
    out.append(text, N - 1);
}

void raw(std::string& out, const RawJson& v) {
    // A record built in code may leave a value empty; that would not be JSON at all.
    if (v.text.empty()) {
        lit(out, "null");
    } else {
        out.append(v.text);
    }
}

void extras(std::string& out, const ExtraFields& extra) {
    for (const auto& [key, value] : extra) {
        out.push_back(',');
        json::append_string(out, key);
        out.push_back(':');
        raw(out, value);
    }
}

void content(std::string& out, const MessageContent& c) {
    if (const auto* text = std::get_if<std::string>(&c.value)) {
        json::append_string(out, *text);
        return;
    }
    if (std::holds_alternative<MessageContent::Missing>(c.value)) {
        lit(out, "null");  // an absent content is left out by the caller
        return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& part : std::get<std::vector<ContentPart>>(c.value)) {
        if (!first) out.push_back(',');
        first = false;
        switch (part.type) {
            case ContentPart::Type::Text:
                lit(out, R"({"type":"text","text":)");
                json::append_string(out, part.text);
                break;
            case ContentPart::Type::ImageUrl:
                lit(out, R"({"type":"image_url","image_url":{"url":)");
                json::append_string(out, part.image_url.url);
                if (part.image_url.detail) {
                    lit(out, R"(,"detail":)");
                    json::append_string(out, *part.image_url.detail);
                }
                extras(out, part.image_url.extra);
                out.push_back('}');
                break;
            case ContentPart::Type::Other: raw(out, part.raw); continue;
        }
        extras(out, part.extra);
        out.push_back('}');
    }
    out.push_back(']');
}

void tool_call(std::string& out, const ToolCall& call) {
    if (!call.is_function()) {
        raw(out, call.raw);
        return;
    }
    lit(out, R"({"id":)");
    json::append_string(out, call.id);
    lit(out, R"(,"type":)");
    json::append_string(out, call.type);
    lit(out, R"(,"function":{"name":)");
    json::append_string(out, call.function.name);
    lit(out, R"(,"arguments":)");
    json::append_string(out, call.function.arguments);
    extras(out, call.function.extra);
    out.push_back('}');
    extras(out, call.extra);
    out.push_back('}');
}

void message(std::string& out, const ChatMessage& m) {
    lit(out, R"({"role":")");
    out.append(role_name(m.role));
    out.push_back('"');
    if (!m.content.is_absent()) {
        lit(out, R"(,"content":)");
        content(out, m.content);
    }
    if (m.name) {
        lit(out, R"(,"name":)");
        json::append_string(out, *m.name);
    }
    if (m.tool_call_id) {
        lit(out, R"(,"tool_call_id":)");
        json::append_string(out, *m.tool_call_id);
    }
    if (m.tool_calls) {
        lit(out, R"(,"tool_calls":[)");
        bool first = true;
        for (const auto& call : *m.tool_calls) {
            if (!first) out.push_back(',');
            first = false;
            tool_call(out, call);
        }
        out.push_back(']');
    }
    extras(out, m.extra);
    out.push_back('}');
}

void tool(std::string& out, const Tool& t) {
    if (!t.is_function()) {
        raw(out, t.raw);
        return;
    }
    lit(out, R"({"type":)");
    json::append_string(out, t.type);
    lit(out, R"(,"function":{"name":)");
    json::append_string(out, t.function.name);
    if (t.function.description) {
        lit(out, R"(,"description":)");
        json::append_string(out, *t.function.description);
    }
    if (t.function.parameters) {
        lit(out, R"(,"parameters":)");
        raw(out, *t.function.parameters);
    }
    extras(out, t.function.extra);
    out.push_back('}');
    extras(out, t.extra);
    out.push_back('}');
}

void string_list(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    bool first = true;
    for (const auto& s : list) {
        if (!first) out.push_back(',');
        first = false;
        json::append_string(out, s);
    }
    out.push_back(']');
}

std::size_t extras_size(const ExtraFields& extra) {
    std::size_t n = 0;
    for (const auto& [key, value] : extra) n += key.size() + value.text.size() + 8;
    return n;
}

// Roughly the written size, so that the output grows once; escapes may add a little.
std::size_t estimate(const ChatCompletionRequest& r) {
    std::size_t n = 256 + r.model.size() + extras_size(r.extra);
    for (const auto& m : r.messages) {
        n += 64 + extras_size(m.extra);
        if (const auto* text = std::get_if<std::string>(&m.content.value)) {
            n += text->size();
        } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.value)) {
            for (const auto& part : *parts) {
                n += 48 + part.text.size() + part.image_url.url.size() + part.raw.text.size() +
                     extras_size(part.extra);
            }
        }
        if (m.tool_calls) {
            for (const auto& call : *m.tool_calls)
                n += 64 + call.function.arguments.size() + call.raw.text.size();
        }
    }
    if (r.tools) {
        for (const auto& t : *r.tools) {
            n += 96 + (t.function.description ? t.function.description->size() : 0) +
                 (t.function.parameters ? t.function.parameters->text.size() : 0) + t.raw.text.size() +
                 extras_size(t.function.extra);
        }
    }
    return n + n / 16;
}

}  // namespace

void write_chat_request(const ChatCompletionRequest& r, std::string& out) {
    out.reserve(out.size() + estimate(r));
    lit(out, R"({"model":)");
    json::append_string(out, r.model);
    lit(out, R"(,"messages":[)");
    bool first = true;
    for (const auto& m : r.messages) {
        if (!first) out.push_back(',');
        first = false;
        message(out, m);
    }
    out.push_back(']');
    if (r.temperature) {
        lit(out, R"(,"temperature":)");
        json::append_f32(out, *r.temperature);
    }
    if (r.top_p) {
        lit(out, R"(,"top_p":)");
        json::append_f32(out, *r.top_p);
    }
    if (r.max_tokens) {
        lit(out, R"(,"max_tokens":)");
        json::append_uint(out, *r.max_tokens);
    }
    if (r.stream) {
        lit(out, R"(,"stream":)");
        json::append_bool(out, *r.stream);
    }
    if (r.stream_options) {
        lit(out, R"(,"stream_options":{)");
        const auto& o = *r.stream_options;
        if (o.include_usage) {
            lit(out, R"("include_usage":)");
            json::append_bool(out, *o.include_usage);
            extras(out, o.extra);
        } else if (!o.extra.empty()) {
            // extras() puts a comma before every key; the first one has nothing before it.
            const std::size_t at = out.size();
            extras(out, o.extra);
            out.erase(at, 1);
        }
        out.push_back('}');
    }
    if (r.tools) {
        lit(out, R"(,"tools":[)");
        bool first_tool = true;
        for (const auto& t : *r.tools) {
            if (!first_tool) out.push_back(',');
            first_tool = false;
            tool(out, t);
        }
        out.push_back(']');
    }
    if (r.tool_choice) {
        lit(out, R"(,"tool_choice":)");
        if (const auto* text = std::get_if<std::string>(&r.tool_choice->value)) {
            json::append_string(out, *text);
        } else if (const auto* whole = std::get_if<RawJson>(&r.tool_choice->value)) {
            raw(out, *whole);
        } else {
            const auto& choice = std::get<ToolChoiceObject>(r.tool_choice->value);
            lit(out, R"({"type":)");
            json::append_string(out, choice.type);
            lit(out, R"(,"function":{"name":)");
            json::append_string(out, choice.function.name);
            extras(out, choice.function.extra);
            out.push_back('}');
            extras(out, choice.extra);
            out.push_back('}');
        }
    }
    if (r.stop) {
        lit(out, R"(,"stop":)");
        if (const auto* one = std::get_if<std::string>(&*r.stop)) {
            json::append_string(out, *one);
        } else {
            string_list(out, std::get<std::vector<std::string>>(*r.stop));
        }
    }
    extras(out, r.extra);
    out.push_back('}');
}

std::string write_chat_request(const ChatCompletionRequest& r) {
    std::string out;
    write_chat_request(r, out);
    return out;
}

}  // namespace tollmark
