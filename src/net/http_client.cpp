#include "net/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace moxu {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct CurlMultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct CurlListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    CURL* curl = nullptr;
    const HttpClient::HeadHandler* on_head = nullptr;
    const HttpClient::ChunkHandler* on_chunk = nullptr;
    bool head_seen = false;
    std::optional<Error> callback_error;

    bool deliver_head() {
        head_seen = true;
        HttpResponseHead head;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            head.content_length = uint64_t(length);
        if (auto st = (*on_head)(head); !st) {
            callback_error = std::move(st).error();
            return false;
        }
        return true;
    }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->head_seen && !t->deliver_head()) return CURL_WRITEFUNC_ERROR;
    if (n == 0) return 0;
    if (auto st = (*t->on_chunk)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), n)); !st) {
        t->callback_error = std::move(st).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Drives one easy handle through its own multi handle, so that the wait for the network can be
// woken from another thread; gives the transfer's result, or nothing when it was cancelled.
std::optional<CURLcode> perform_cancellable(CURL* easy, HttpCancellation& cancellation) {
    std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLM* m = multi.get();
    std::optional<CURLcode> result;
    if (cancellation.enter(m, [m] { curl_multi_wakeup(m); })) {
        for (;;) {
            int running = 0;
            if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
            if (running == 0) {
                int left = 0;
                result = CURLE_OK;
                while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
                }
                break;
            }
            if (cancellation.cancelled()) break;
            // The time-outs are curl's own: it wakes this wait when one of them is due.
            if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_RECV_ERROR;
                break;
            }
            if (cancellation.cancelled()) break;
        }
        cancellation.leave(m);
    }
    curl_multi_remove_handle(m, easy);
    return result;
}

}  // namespace

void HttpCancellation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto& [transfer, wake] : running_) wake();
}

bool HttpCancellation::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool HttpCancellation::enter(const void* transfer, Wake wake) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    running_.emplace(transfer, std::move(wake));
    return true;
}

void HttpCancellation::leave(const void* transfer) {
    std::lock_guard lock(mutex_);
    running_.erase(transfer);
}

std::shared_ptr<HttpCancellation> process_http_cancellation() {
    static const auto process = std::make_shared<HttpCancellation>();
    return process;
}

std::string http_status_text(long status) {
    const char* phrase = nullptr;
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 204: phrase = "No Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 408: phrase = "Request Timeout"; break;
        case 410: phrase = "Gone"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        default: break;
    }
    return phrase ? fmt::format("{} {}", status, phrase) : fmt::format("{}", status);
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    init_curl_once();
    // Building a handle once tells whether the library works at all.
    std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
    if (!probe) return fail("Failed to build HTTP client");
    return HttpClient(std::move(options));
}

Status HttpClient::get(const std::string& url, const HeadHandler& on_head, const ChunkHandler& on_chunk,
                       bool* head_seen) const {
    return send(url, HttpRequest{}, on_head, on_chunk, head_seen);
}

Status HttpClient::send(const std::string& url, const HttpRequest& request, const HeadHandler& on_head,
                        const ChunkHandler& on_chunk, bool* head_seen) const {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("Failed to build HTTP request");
    Transfer t{curl.get(), &on_head, &on_chunk};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
    }
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return fail("Failed to build HTTP request");
        headers.release();
        headers.reset(grown);
    }
    // curl would otherwise ask for "100-continue" and wait on bodies over 1 KiB.
    if (!request.body.empty()) {
        curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
        if (grown == nullptr) return fail("Failed to build HTTP request");
        headers.release();
        headers.reset(grown);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const char* protocols = options_.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (options_.timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options_.timeout_seconds);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.low_speed_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const auto cancellation = options_.cancellation ? options_.cancellation : process_http_cancellation();
    const std::optional<CURLcode> performed = perform_cancellable(c, *cancellation);
    if (!performed) {
        if (head_seen) *head_seen = t.head_seen;
        return fail(kHttpCancelled);
    }
    const CURLcode rc = *performed;
    if (t.callback_error) {
        if (head_seen) *head_seen = t.head_seen;
        return fail(std::move(*t.callback_error));
    }
    if (rc == CURLE_OK && !t.head_seen) {
        // An empty body never reaches the write callback.
        const bool delivered = t.deliver_head();
        if (head_seen) *head_seen = true;
        if (!delivered) return fail(std::move(*t.callback_error));
        return ok();
    }
    if (head_seen) *head_seen = t.head_seen;
    if (rc != CURLE_OK) {
        const std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail(Error(message, int(rc)));
    }
    return ok();
}

}  // namespace moxu
