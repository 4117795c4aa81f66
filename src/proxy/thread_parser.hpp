// The relayed endpoints read a body with a simdjson DOM parser kept by each thread, so that most
// requests parse without allocating. A large body's buffers would stay with the thread for good;
// this guard gives them back when the parse's scope ends.
#pragma once

#include <simdjson.h>

#include <cstddef>

namespace tollmark {

// "parser" must outlive the guard; what it parsed is not used after the guard's scope.
class ReleaseLargeBuffers {
public:
    explicit ReleaseLargeBuffers(simdjson::dom::parser& parser) : parser_(parser) {}
    ReleaseLargeBuffers(const ReleaseLargeBuffers&) = delete;
    ReleaseLargeBuffers& operator=(const ReleaseLargeBuffers&) = delete;
    ~ReleaseLargeBuffers() {
        if (parser_.capacity() > kKeep) parser_ = simdjson::dom::parser{};
    }

private:
    static constexpr std::size_t kKeep = std::size_t{1} << 20;
    simdjson::dom::parser& parser_;
};

}  // namespace tollmark
