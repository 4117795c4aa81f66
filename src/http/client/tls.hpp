// TLS for the outgoing client: the settings every https connection of a client shares, the
// checks a handshake makes of the server's certificate, and why a handshake failed. Internal to
// the client.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "http/client/url.hpp"

namespace tollmark::http::detail {

// The system's trust store (or the one SSL_CERT_FILE / SSL_CERT_DIR name), peer verification
// on. Made on the first https request, so that a proxy that never speaks TLS does not load the
// trust store.
class TlsContext {
public:
    std::expected<boost::asio::ssl::context*, std::string> get();

private:
    std::mutex mu_;
    std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// Sets up a connection's handshake to check the certificate against the URL's host (its name
// or IP address, in the subject alternative names only) and, for a name, to send it as SNI.
void expect_host(SSL* s, const Url& url);

// Why a TLS handshake failed, in words: the certificate check's own reason when that failed.
std::string tls_failure(const boost::system::error_code& ec, SSL* s);

}  // namespace tollmark::http::detail
