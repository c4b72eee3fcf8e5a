#pragma once

// An HTTPS server on 127.0.0.1 that answers from a table of paths, with the client options that
// trust it: for the language data downloads, which speak https only. Debian's own language data
// is what it serves as real files.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "support/https_server/https_server.h"

namespace moxu::test {

inline constexpr const char* kDebianTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// The bytes of Debian's "<code>.traineddata" (eng and osd are installed for the tests).
inline const std::string& debian_traineddata(const std::string& code) {
    static std::mutex mutex;
    static std::map<std::string, std::string> loaded;
    std::lock_guard lock(mutex);
    auto& data = loaded[code];
    if (data.empty()) {
        std::ifstream in(std::filesystem::path(kDebianTessdata) / (code + ".traineddata"), std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return data;
}

// Bytes no language data file starts like.
inline std::string noise(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char((i * 2654435761u) >> 13);
    return out;
}

class HttpsFileServer {
public:
    // Replies by path ("/files/eng.traineddata"); any other path is 404.
    explicit HttpsFileServer(std::map<std::string, HttpsReply> files = {})
        : files_(std::move(files)), server_(authority_, [this](const HttpsRequest& request) {
              std::function<void()> before;
              {
                  std::lock_guard lock(mutex_);
                  before = before_reply_;
              }
              if (before) before();
              std::lock_guard lock(mutex_);
              auto found = files_.find(request.path);
              return found == files_.end() ? HttpsReply{404, "not found", "text/plain"} : found->second;
          }) {}

    // Runs on the server's thread before each reply (a test holds the answer back with it).
    void before_reply(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_reply_ = std::move(hook);
    }

    void set(const std::string& path, HttpsReply reply) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(reply);
    }
    // A file served whole, with its length.
    void serve_file(const std::string& path, const std::string& body) {
        set(path, HttpsReply{200, body, "application/octet-stream"});
    }

    // "https://127.0.0.1:<port>/files/"
    std::string base_url() const { return server_.base_url() + "/files/"; }
    std::string url(const std::string& path) const { return server_.base_url() + path; }
    // Client options that trust this server.
    HttpClientOptions client_options() const {
        HttpClientOptions options;
        options.ca_file = authority_.ca_file().string();
        return options;
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : server_.requests()) out.push_back(request.path);
        return out;
    }
    std::vector<HttpsRequest> requests() const { return server_.requests(); }

private:
    TestCertificateAuthority authority_;
    std::mutex mutex_;
    std::map<std::string, HttpsReply> files_;
    std::function<void()> before_reply_;
    HttpsServer server_;
};

}  // namespace moxu::test
