#include "support/https_server/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace moxu::test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

Pkey new_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

struct TestCertificateAuthority::Keys {
    Pkey ca_key;
    Cert ca_cert;
    Pkey server_key;
    Cert server_cert;
};

TestCertificateAuthority::TestCertificateAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->ca_key = new_key();
    keys_->ca_cert = make_cert(keys_->ca_key.get(), "Moxu Test Authority", nullptr, nullptr, 1, true);
    keys_->server_key = new_key();
    keys_->server_cert =
        make_cert(keys_->server_key.get(), "127.0.0.1", keys_->ca_cert.get(), keys_->ca_key.get(), 2, false);
    ca_file_ = dir_ / "ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f != nullptr, "ca file");
    const bool written = PEM_write_X509(f, keys_->ca_cert.get()) == 1;
    std::fclose(f);
    check(written, "ca file");
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

struct HttpsServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

HttpsServer::HttpsServer(const TestCertificateAuthority& authority, Handler handler)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
    // A client that hangs up mid-body (a cancelled or refused download) must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    check(tls_->ctx != nullptr, "TLS context");
    check(SSL_CTX_use_certificate(tls_->ctx, authority.keys().server_cert.get()) == 1, "server certificate");
    check(SSL_CTX_use_PrivateKey(tls_->ctx, authority.keys().server_key.get()) == 1, "server key");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_fd_, 8) == 0,
          "listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    check(::pipe2(stop_pipe_, O_CLOEXEC) == 0, "pipe");
    thread_ = std::thread([this] { run(); });
}

HttpsServer::~HttpsServer() {
    const char byte = 'x';
    (void)!::write(stop_pipe_[1], &byte, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpsRequest> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpsServer::wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return requests_cv_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpsServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void HttpsServer::serve(int client) {
    // A client that stops talking must not hold the server for ever.
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, size_t(n));
    }
    HttpsRequest request;
    if (header_end != std::string::npos) {
        const std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const size_t sp1 = first.find(' ');
        const size_t sp2 = first.find(' ', sp1 + 1);
        request.method = first.substr(0, sp1);
        request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos
                                                                                       : next - line_end - 2);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers[lower(line.substr(0, colon))] = value;
            }
            line_end = next;
        }
        request.body = data.substr(header_end + 4);
        const auto length = request.headers.find("content-length");
        const size_t want = length == request.headers.end() ? 0 : std::stoul(length->second);
        while (request.body.size() < want) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.body.append(buf, size_t(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        requests_cv_.notify_all();
        const HttpsReply reply = handler_(request);
        if (reply.hang) {
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            ::poll(&stop, 1, -1);
        } else {
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
            for (const auto& line : reply.headers) out += line + "\r\n";
            if (!reply.without_length)
                out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
            out += "Connection: close\r\n\r\n";
            bool written = SSL_write(ssl, out.data(), int(out.size())) > 0;
            const size_t piece = reply.trickle_bytes ? reply.trickle_bytes : std::max<size_t>(reply.body.size(), 1);
            for (size_t at = 0; written && at < reply.body.size(); at += piece) {
                if (at > 0 && reply.trickle_pause.count() > 0) {
                    pollfd stop{stop_pipe_[0], POLLIN, 0};
                    if (::poll(&stop, 1, int(reply.trickle_pause.count())) != 0) break;
                }
                const size_t n = std::min(piece, reply.body.size() - at);
                written = SSL_write(ssl, reply.body.data() + at, int(n)) > 0;
            }
            SSL_shutdown(ssl);
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace moxu::test
