// Test certificates made at test time, and a TLS server on the loopback interface that
// answers every request with a fixed JSON body.
//
//   TestCerts certs;                                   // a test CA and server certificates
//   FakeTlsServer tls(certs.path("good.pem"), certs.path("good.key"));
//   ::setenv("SSL_CERT_FILE", certs.path("ca.pem").c_str(), 1);
//
// The server records the name the client asked for (SNI) and each request's request line and
// headers; a handshake the client refused is counted. OpenSSL's C API and POSIX threads only.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tollmark::testing {

// A test CA and certificates signed by it, in a temporary directory removed at the end:
//   ca.pem                    the test CA (what SSL_CERT_FILE names)
//   good.pem / good.key       for localhost and 127.0.0.1, signed by the test CA
//   wrong.pem / wrong.key     for wrong.example only, signed by the test CA
//   stranger.pem / .key       for localhost and 127.0.0.1, signed by a CA nobody trusts
//   cn-only.pem / .key        common name localhost and no subject alternative names, test CA
class TestCerts {
public:
    TestCerts() {
        char tmpl[] = "/tmp/tollmark-certs-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        ca("ca");
        ca("other-ca");
        leaf("good", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        leaf("wrong", "ca", "subjectAltName=DNS:wrong.example");
        leaf("stranger", "other-ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        leaf("cn-only", "ca", "", "localhost");
    }
    ~TestCerts() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    void run(const std::string& args) const {
        const std::string cmd = "cd " + dir_ + " && openssl " + args + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + args);
    }
    void ca(const std::string& name) const {
        run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
            ".key -out " + name + ".pem -subj '/CN=tollmark test " + name +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    void leaf(const std::string& name, const std::string& issuer, const std::string& san,
              const std::string& common_name = {}) const {
        std::ofstream(path(name + ".ext"))
            << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        run("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj '/CN=" + (common_name.empty() ? name : common_name) + "'");
        run("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
            ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext");
    }
    std::string dir_;
};

struct TlsRequest {
    std::string head;         // request line and headers, as received
    std::string server_name;  // what the client sent as SNI; empty without
};

class FakeTlsServer {
public:
    FakeTlsServer(const std::string& cert, const std::string& key, std::string body = R"({"tls":true})")
        : body_(std::move(body)) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on the loopback interface");
        port_ = ntohs(a.sin_port);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeTlsServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_thread_.join();
        {
            std::lock_guard lk(mu_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<TlsRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    // Handshakes that did not complete (the client refused the certificate, say).
    int failed_handshakes() const { return failed_.load(); }
    int accepted() const { return accepted_.load(); }

private:
    void accept_loop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            ++accepted_;
            std::lock_guard lk(mu_);
            open_.push_back(c);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int fd) {
        // OpenSSL writes with write(): a peer that has gone must not end the test program.
        // Blocked here, the signal stays with this thread and goes when it ends.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ++failed_;
        } else {
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::string buf;
            char tmp[16384];
            for (;;) {
                auto end = buf.find("\r\n\r\n");
                if (end == std::string::npos) {
                    int n = SSL_read(ssl, tmp, sizeof tmp);
                    if (n <= 0) break;
                    buf.append(tmp, static_cast<std::size_t>(n));
                    continue;
                }
                std::string head = buf.substr(0, end);
                std::size_t length = 0;
                const std::string lowered = lower(head);
                if (auto pos = lowered.find("\r\ncontent-length:"); pos != std::string::npos)
                    length = std::stoul(lowered.substr(pos + 17));
                while (buf.size() < end + 4 + length) {
                    int n = SSL_read(ssl, tmp, sizeof tmp);
                    if (n <= 0) break;
                    buf.append(tmp, static_cast<std::size_t>(n));
                }
                if (buf.size() < end + 4 + length) break;
                buf.erase(0, end + 4 + length);
                {
                    std::lock_guard lk(mu_);
                    requests_.push_back({head, sni ? sni : ""});
                }
                const std::string answer =
                    "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                    std::to_string(body_.size()) + "\r\n\r\n" + body_;
                if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
            }
        }
        SSL_free(ssl);
        std::lock_guard lk(mu_);
        std::erase(open_, fd);
        ::close(fd);
    }

    static std::string lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    std::string body_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::list<std::thread> threads_;
    std::vector<int> open_;
    std::vector<TlsRequest> requests_;
    std::atomic<int> failed_{0};
    std::atomic<int> accepted_{0};
};

}  // namespace tollmark::testing
