#pragma once

// An HTTPS server on 127.0.0.1 for tests, with a certificate authority made at test time: the
// authority's certificate is written to a PEM file the client is told to trust, and the server's
// certificate (for IP 127.0.0.1) is signed by it. One connection at a time on its own thread;
// every request is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace moxu::test {

// A fresh authority and a server certificate it signed. `ca_file` holds the authority's PEM.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::filesystem::path& ca_file() const { return ca_file_; }

    struct Keys;
    const Keys& keys() const { return *keys_; }

private:
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::unique_ptr<Keys> keys_;
};

struct HttpsRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpsReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Send nothing and keep the connection open until the server stops (a client time-out).
    bool hang = false;
    // Further header lines, sent as they are ("Location: https://...").
    std::vector<std::string> headers;
    // No Content-Length: the body ends when the connection does.
    bool without_length = false;
    // The length to claim in place of the body's (a transfer cut short).
    std::optional<uint64_t> declared_length;
    // The body in pieces of this many bytes with `trickle_pause` between them (0: all at once);
    // a server that stops ends the trickle.
    size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_pause{0};
};

class HttpsServer {
public:
    using Handler = std::function<HttpsReply(const HttpsRequest&)>;

    HttpsServer(const TestCertificateAuthority& authority, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string base_url() const;
    std::vector<HttpsRequest> requests() const;
    // Waits (bounded) until `count` requests arrived.
    bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void run();
    void serve(int client);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable requests_cv_;
    std::vector<HttpsRequest> requests_;
    std::thread thread_;
};

}  // namespace moxu::test
