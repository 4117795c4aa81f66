#include "proxy/intake.hpp"

#include <fmt/format.h>

#include "proxy/headers.hpp"
#include "util/ascii.hpp"

namespace tollmark {

Intake take_in(std::shared_ptr<AppState> state, const http::ServerRequest& req, Endpoint endpoint,
               std::string model, std::uint64_t bytes_in) {
    Intake in;
    if (auto h = req.header("authorization")) in.authorization = client_authorization_value(*h);
    in.token = client_token(in.authorization);
    in.profile = profile_name(state->config, in.token);
    in.record =
        std::make_shared<RequestRecord>(state->sinks(), endpoint, std::move(model), in.profile, bytes_in);
    in.forward = headers_for_upstream(req.headers);
    in.state = std::move(state);
    return in;
}

bool bypass_requested(const http::ServerRequest& req) {
    const auto v = req.header("x-tollmark-bypass");
    return v && v->size() == 4 && ascii::iequals(*v, "true");
}

http::ServerResponse model_name_too_long() {
    const Error e = Error::text(Error::Kind::InvalidRequest,
                                fmt::format("model name longer than {} bytes", kMaxModelName));
    return http::ServerResponse::json(static_cast<unsigned>(e.status()), e.body_json());
}

}  // namespace tollmark
