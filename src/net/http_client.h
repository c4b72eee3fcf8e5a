#pragma once

// A small HTTP(S) client over libcurl: GET or a request with a body and headers, the response
// body streamed to the caller. Certificates are checked, only http and https are spoken (also
// after a redirect), and a stalled transfer is cut off. The HTTP status is the caller's to judge:
// a 404 is a response, not an error. Every transfer can be cut off at once from another thread
// through its cancellation, so that nothing in flight keeps the program from ending.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace moxu {

// Ends the transfers that use it, at once and from any thread, and refuses the ones started
// after it. Once cancelled it stays cancelled.
class HttpCancellation {
public:
    void cancel();
    bool cancelled() const;

    // For the client: a transfer registers its wake-up for the time it runs; false when the
    // cancellation came first.
    using Wake = std::function<void()>;
    bool enter(const void* transfer, Wake wake);
    void leave(const void* transfer);

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::map<const void*, Wake> running_;
};

// The message of a transfer that its cancellation ended or refused.
inline constexpr const char* kHttpCancelled = "Request cancelled: the program is shutting down";

// The cancellation every client uses unless it is given its own; the shutdown cancels it.
std::shared_ptr<HttpCancellation> process_http_cancellation();

struct HttpClientOptions {
    std::string user_agent;
    long max_redirects = 10;
    long connect_timeout_seconds = 30;
    // A transfer slower than `low_speed_bytes` per second for this long is abandoned.
    long low_speed_seconds = 60;
    long low_speed_bytes = 1;
    // The whole request, connection to last byte; 0 = no limit beyond the ones above.
    long timeout_seconds = 0;
    // Speak https only, also after a redirect (for requests that carry something signed or that
    // must come from the real server).
    bool https_only = false;
    // A PEM file of the authorities to trust in place of the system's store (tests).
    std::string ca_file;
    // Nothing: process_http_cancellation().
    std::shared_ptr<HttpCancellation> cancellation;
};

// A request other than a plain GET. Redirects keep the method and resend the body.
struct HttpRequest {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponseHead {
    long status = 0;
    std::optional<uint64_t> content_length;
};

// "404 Not Found"; a status without a standard phrase is just its number.
std::string http_status_text(long status);

class HttpClient {
public:
    static Result<HttpClient> create(HttpClientOptions options);

    using HeadHandler = std::function<Status(const HttpResponseHead&)>;
    using ChunkHandler = std::function<Status(std::span<const uint8_t>)>;

    // `on_head` runs once, after the final response's headers and before any of its body (also
    // for an empty body); `on_chunk` for every piece of the body in order. An error from either
    // stops the transfer and is returned as it is. A transfer error (connection refused, body cut
    // short, time-out, ...) is returned with curl's message; `head_seen` tells the caller whether
    // it came before or after the headers.
    Status get(const std::string& url, const HeadHandler& on_head, const ChunkHandler& on_chunk,
               bool* head_seen = nullptr) const;
    // Same, for any method; the request's headers replace curl's defaults of the same name.
    Status send(const std::string& url, const HttpRequest& request, const HeadHandler& on_head,
                const ChunkHandler& on_chunk, bool* head_seen = nullptr) const;

    const HttpClientOptions& options() const { return options_; }

private:
    explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    HttpClientOptions options_;
};

}  // namespace moxu
