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
    if (messages_api(endpoint)) {
        if (auto k = req.header("x-api-key")) in.api_key = client_authorization_value(*k);
        if (in.api_key) in.token = in.api_key;
    }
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

Error model_name_too_long_error() {
    return Error::text(Error::Kind::InvalidRequest,
                       fmt::format("model name longer than {} bytes", kMaxModelName));
}

http::ServerResponse model_name_too_long() {
    const Error e = model_name_too_long_error();
    return http::ServerResponse::json(static_cast<unsigned>(e.status()), e.body_json());
}

}  // namespace tollmark
