// Reads arbitrary bytes as a chat-completions request body. Whatever is accepted must write
// back as JSON that reads to the same record, and writing that record again must give the
// same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "types/chat.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n--- first\n%.*s\n--- second\n%.*s\n", what, static_cast<int>(a.size()),
                 a.data(), static_cast<int>(b.size()), b.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto first = tollmark::read_chat_request(body);
    if (!first) {
        if (first.error().message.empty()) fail("rejected without a message", body, "");
        return 0;
    }
    std::string written = tollmark::write_chat_request(*first);
    auto second = tollmark::read_chat_request(written);
    if (!second) fail("written request does not read back", written, second.error().message);
    if (!(*second == *first)) fail("request changed in a write and read", body, written);
    std::string rewritten = tollmark::write_chat_request(*second);
    if (rewritten != written) fail("second write differs", written, rewritten);
    return 0;
}
