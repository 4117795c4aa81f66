#include "http/client_errors.hpp"

#include <algorithm>

namespace tollmark::http::detail {
namespace {

struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

HttpError request_error(std::string message, std::string cause) {
    HttpError e;
    e.message = std::move(message);
    if (!cause.empty()) e.causes.push_back(std::move(cause));
    e.request = true;
    return e;
}

bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Failures of name resolution, of the TCP connect, of a proxy, or of the TLS handshake.
bool is_connect_code(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::expected<UrlHandle, HttpError> parse_request_url(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u) return std::unexpected(request_error("error building request", "out of memory"));
    if (url.find('\0') != std::string::npos)
        return std::unexpected(request_error("error building request: invalid URL",
                                             "the URL contains a NUL byte"));
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK)
        return std::unexpected(request_error("error building request: invalid URL",
                                             curl_url_strerror(rc)));
    CurlString scheme;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p)
        return std::unexpected(request_error("error building request: invalid URL",
                                             "the URL has no scheme"));
    std::string_view s = scheme.p;
    if (s != "http" && s != "https")
        return std::unexpected(request_error("error building request: invalid URL",
                                             "only http and https URLs can be requested"));
    return u;
}

std::string display_url(CURLU* url) {
    UrlHandle copy(curl_url_dup(url));
    if (!copy) return "<url>";
    curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_OPTIONS, nullptr, 0);
    CurlString out;
    if (curl_url_get(copy.get(), CURLUPART_URL, &out.p, 0) != CURLUE_OK || !out.p) return "<url>";
    return out.p;
}

std::optional<HttpError> check_header(const Header& h) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(),
                                       [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
        return request_error("error building request: invalid header name",
                             "a header name must be a non-empty HTTP token");
    for (char ch : h.value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return request_error("error building request: invalid header value for \"" + h.name + "\"",
                                 "header values must not contain control characters");
    }
    return std::nullopt;
}

std::string curl_header_line(const Header& h) {
    bool blank = std::all_of(h.value.begin(), h.value.end(), [](char c) { return c == ' ' || c == '\t'; });
    std::string line;
    line.reserve(h.name.size() + h.value.size() + 2);
    line += h.name;
    if (blank) {
        line += ';';
    } else {
        line += ": ";
        line += h.value;
    }
    return line;
}

HttpError transfer_error(CURLcode rc, FailurePoint at, std::string_view detail,
                         std::string_view shown_url) {
    HttpError e;
    std::string cause(detail);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    if (cause.empty()) cause = curl_easy_strerror(rc);
    e.causes.push_back(std::move(cause));
    e.timeout = rc == CURLE_OPERATION_TIMEDOUT;

    if (!at.head_received) {
        e.message = "error sending request for url (";
        e.message += shown_url;
        e.message += ')';
        // Before the connection was ready, a time-out or a broken socket is a connect failure
        // (TCP or TLS handshake); afterwards the server took the request and did not answer.
        bool handshake_failure = !at.connected && (rc == CURLE_OPERATION_TIMEDOUT ||
                                                   rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR);
        e.connect = is_connect_code(rc) || handshake_failure;
        return e;
    }
    if (rc == CURLE_BAD_CONTENT_ENCODING) {
        e.message = "error decoding response body";
        e.decode = true;
        return e;
    }
    e.message = "error reading a body from connection";
    e.body = true;
    return e;
}

HttpError cancelled_error() {
    HttpError e;
    e.message = "request cancelled";
    return e;
}

}  // namespace tollmark::http::detail
