#include "http/client/tls.hpp"

#include <openssl/x509v3.h>

#include "http/client/connection.hpp"

namespace tollmark::http::detail {

std::expected<ssl::context*, std::string> TlsContext::get() {
    std::lock_guard lk(mu_);
    if (ctx_) return ctx_.get();
    try {
        auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        // Buffers of idle and paused connections are given back.
        SSL_CTX_set_mode(c->native_handle(), SSL_MODE_RELEASE_BUFFERS);
        static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(c->native_handle(), kAlpn, sizeof kAlpn);
        ctx_ = std::move(c);
        return ctx_.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot set up TLS: ") + e.what());
    }
}

void expect_host(SSL* s, const Url& url) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (url.ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
        SSL_set_tlsext_host_name(s, const_cast<char*>(url.host.c_str()));
        // The subject alternative names only, as browsers check: a certificate without them does
        // not hold for a name because its common name says so.
        X509_VERIFY_PARAM_set_hostflags(
            param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    }
}

std::string tls_failure(const error_code& ec, SSL* s) {
    const long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (is_eof(ec)) return "the server closed the connection";
    return ec.message();
}

}  // namespace tollmark::http::detail
