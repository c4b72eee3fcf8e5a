/*
 * Fetches a release document, compares its version with the running one and tells the user about a
 * newer one. start_auto_update_check vets the configured address and spawns the auto_update_check
 * coroutine, which runs auto_update_check_once and repeats it only while the outcome is failed. A
 * pass goes from day marker to request, JSON, version comparison, stored marker and notification,
 * in that order. The marker in the settings is the state that carries over from one program run to
 * the next. Problems are logged and turned into outcomes instead of reaching the user.
 */
#include "telemetry/auto_update.h"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/log.h"
#include "core/panic.h"
#include "net/http_client.h"
#include "platform/notifications.h"
#include "telemetry/maker_server.h"

namespace moxu::telemetry {
namespace {

// A release document is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// The piece must be digits to its very end, so "3-beta" reads as 0 and not as 3. A number above
// 4294967295 makes from_chars report out of range and also gives 0. Only one plus sign is dropped:
// "+7" is 7, "++7" is 0.
uint32_t read_piece(std::string_view piece) {
    // std::from_chars does not accept a leading plus, so it has to go first.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return 0;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
    return value;
}

// The marker and the midnight test both take their time from here, so a clock supplied in the
// options governs them together.
UtcTime now_of(const AutoUpdateOptions& options) { return options.now ? options.now() : utc_now(); }

// The document's text member, nothing when the document is not an object or the member is not
// a string.
std::optional<std::string> string_member(const nlohmann::json& document, const char* name) {
    if (!document.is_object()) return std::nullopt;
    auto it = document.find(name);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The result has at least one element: an empty text gives [0], and a trailing dot adds a zero, so
// "1." gives [1, 0]. On the last piece dot is npos, and substr(0, npos) takes all that is left.
std::vector<uint32_t> auto_update_parse_version(std::string_view text) {
    std::vector<uint32_t> out;
    for (;;) {
        const size_t dot = text.find('.');
        out.push_back(read_piece(text.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

// Positions are compared as numbers, so "1.0.110" is newer than "1.0.99" because 110 > 99,
// although it sorts lower as text. The first difference decides. "1.0" against "1.0.0" finds none
// and gives false, so an equal version is not announced.
bool is_newer_version(std::string_view remote, std::string_view current) {
    const auto a = auto_update_parse_version(remote);
    const auto b = auto_update_parse_version(current);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const uint32_t x = i < a.size() ? a[i] : 0;
        const uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Second 86399 still gives "day-0" and second 86400 gives "day-1". The text is compared for
// equality with the stored one, so changing its format makes the next pass ask the server again.
std::string update_check_marker(UtcTime now) {
    const int64_t days = now.seconds < 0 ? 0 : now.seconds / 86400;
    return fmt::format("day-{}", days);
}

Status show_update_notification(const UpdateNotice& notice, std::function<void()> on_click) {
    platform::DesktopNotification notification;
    notification.app_name = "Moxu Notes";
    notification.title = "Update available";
    notification.body = fmt::format("Version v{} is available. Click OK to open the download page.", notice.version);
    notification.timeout = std::chrono::milliseconds(-1);
    notification.silent = false;
    // "default" is a click on the notification itself; "open" is the button that the text names.
    notification.actions = {{"default", "OK"}, {"open", "OK"}};
    // The action's name is ignored because both actions do the same thing. The inner test matters
    // since calling an empty std::function throws.
    notification.on_action = [on_click = std::move(on_click)](const std::string&) {
        if (on_click) on_click();
    };
    return platform::send_desktop_notification(notification);
}

// Runs from a click, where no caller waits for a result, so each failure ends in the log. The
// address is tested here as well because this function can be called with one that did not come
// through a check.
void open_download_page(const std::string& url, const UrlOpener& open_url) {
    if (!is_https_address(url)) {
        LOG_WARN("Auto-update: failed to open browser — refused a download address that is not https");
        return;
    }
    if (!open_url) {
        LOG_WARN("Auto-update: failed to open browser — no browser opener");
        return;
    }
    if (auto opened = open_url(url); !opened)
        LOG_WARN("Auto-update: failed to open browser — {}", opened.error().one_line());
}

UpdateCheckOutcome auto_update_check_once(const database::SettingsRepository& settings,
                                          const AutoUpdateOptions& options) {
    // Taken once, before the request: a pass that crosses midnight stores the day on which it
    // began.
    const std::string marker = update_check_marker(now_of(options));
    // A settings read that fails and a marker that is absent both fall through to the request, so
    // the worst result of a read error is one extra check.
    if (auto stored = settings.get(kCheckMarkerKey); stored && *stored && **stored == marker) {
        LOG_DEBUG("Auto-update: already checked today — skipping");
        return UpdateCheckOutcome::already_checked;
    }

    auto url = maker_endpoint(options.server_url, kReleasesPath);
    if (!url) {
        LOG_WARN("Auto-update: request failed — {}", url.error().one_line());
        return UpdateCheckOutcome::failed;
    }
    LOG_INFO("🔍 Auto-update: checking {}", *url);

    HttpClientOptions http;
    // The same limit bounds connecting and the whole request.
    http.timeout_seconds = static_cast<long>(options.timeout.count());
    http.connect_timeout_seconds = http.timeout_seconds;
    http.https_only = true;
    http.ca_file = options.ca_file;
    auto client = HttpClient::create(std::move(http));
    if (!client) {
        LOG_WARN("Auto-update: request failed — {}", client.error().one_line());
        return UpdateCheckOutcome::failed;
    }
    long status = 0;
    std::string body;
    // Tells two failures apart below: without a response head the request itself failed, with one
    // the trouble came while the body was being received.
    bool head_seen = false;
    Status got = client->get(
        *url,
        [&status](const HttpResponseHead& head) {
            status = head.status;
            return ok();
        },
        [&body](std::span<const uint8_t> chunk) -> Status {
            // Tested before appending, so body never grows past the limit. With 1,048,000 bytes
            // held, a chunk of 1,000 would make 1,049,000, above 1,048,576, and is refused.
            if (body.size() + chunk.size() > kMaxDocumentBytes) return fail("response larger than 1 MiB");
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return ok();
        },
        &head_seen);
    if (!got && !head_seen) {
        LOG_WARN("Auto-update: request failed — {}", got.error().one_line());
        return UpdateCheckOutcome::failed;
    }
    if (!got) {
        LOG_WARN("Auto-update: failed to parse response — {}", got.error().one_line());
        return UpdateCheckOutcome::failed;
    }
    // This comes before parsing, so the body of an error page never reaches the JSON parser.
    if (status < 200 || status > 299) {
        LOG_WARN("Auto-update: request failed — server answered {}", http_status_text(status));
        return UpdateCheckOutcome::failed;
    }

    nlohmann::json document;
    // parse throws on malformed text, an empty body included; caught here, it becomes an ordinary
    // failed outcome that is retried.
    try {
        document = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        LOG_WARN("Auto-update: failed to parse response — {}", e.what());
        return UpdateCheckOutcome::failed;
    }
    std::optional<std::string> latest = string_member(document, "latestVersion");
    if (!latest) {
        LOG_WARN("Auto-update: latestVersion missing in response");
        return UpdateCheckOutcome::failed;
    }
    // Drops every leading "v": "vv1.2" becomes "1.2". For "v" or an empty text the search returns
    // npos, and substr would throw on that, so min turns it into the size and remote is empty,
    // which compares as version 0.
    const std::string remote = latest->substr(std::min(latest->find_first_not_of('v'), latest->size()));
    std::optional<std::string> download_url = string_member(document, "downloadUrl");
    if (!download_url) {
        LOG_WARN("Auto-update: downloadUrl missing in response");
        return UpdateCheckOutcome::failed;
    }

    const bool newer = is_newer_version(remote, kAppVersion);
    // Only a page that will be offered needs to be safe to open; one that is not is a broken
    // answer, so the day stays unchecked.
    if (newer && !is_https_address(*download_url)) {
        LOG_WARN("Auto-update: downloadUrl is not an https address — refused");
        return UpdateCheckOutcome::failed;
    }
    (void)settings.set(kCheckMarkerKey, marker);  // a failed write only means another check today

    // The marker is written before this branch, so both answers, up to date and newer, settle the
    // day.
    if (!newer) {
        LOG_INFO("Auto-update: up to date (current={}, remote={})", kAppVersion, remote);
        return UpdateCheckOutcome::checked;
    }
    LOG_INFO("✨ Auto-update: new version v{} available (current={})", remote, kAppVersion);
    UpdateNotice notice{remote, *download_url};
    // Captures copies, not references, because the click can come long after this pass and its
    // options are gone.
    auto on_click = [url = *download_url, open_url = options.open_url] { open_download_page(url, open_url); };
    Status shown = options.notify ? options.notify(notice, on_click) : show_update_notification(notice, on_click);
    // A notification that cannot be shown does not make the pass failed: the day is already
    // marked, and a repeat would only be skipped.
    if (!shown) LOG_WARN("Auto-update: failed to show notification — {}", shown.error().one_line());
    return UpdateCheckOutcome::checked;
}

// The parameters are taken by value so that they live in the coroutine's frame across every
// suspension; the pass lambda refers to them there.
asio::awaitable<void> auto_update_check(std::shared_ptr<const database::SettingsRepository> settings,
                                        AutoUpdateOptions options) {
    const std::string first_day = update_check_marker(now_of(options));
    for (;;) {
        auto pass = [&settings, &options] { return auto_update_check_once(*settings, options); };
        // The pass blocks on the network, so it is handed to spawn_blocking while the coroutine is
        // suspended.
        const UpdateCheckOutcome outcome = co_await spawn_blocking(pass);
        if (outcome != UpdateCheckOutcome::failed) co_return;
        co_await sleep_for(options.retry_interval);
        // A program running past midnight checks again at its next start, like a checked day.
        if (update_check_marker(now_of(options)) != first_day) co_return;
    }
}

void start_auto_update_check(Runtime& runtime, std::shared_ptr<const database::SettingsRepository> settings,
                             UrlOpener open_url) {
    std::optional<std::string> server = maker_server_url();
    if (!server) {
        LOG_DEBUG("Auto-update: off, no server address");
        return;
    }
    // Refused up front, since otherwise each pass would fail in maker_endpoint and the task would
    // go on retrying until the day ends.
    if (!is_https_address(*server)) {
        LOG_WARN("Auto-update: off, the server address is not an https address");
        return;
    }
    AutoUpdateOptions options;
    options.server_url = std::move(*server);
    options.open_url = std::move(open_url);
    // The completion handler gets a null exception_ptr after a normal end. Anything thrown inside
    // the task is written to the panic log here.
    asio::co_spawn(runtime.worker_executor(), auto_update_check(std::move(settings), std::move(options)),
                   [](std::exception_ptr e) {
                       if (e) write_panic_log(e);
                   });
}

}  // namespace moxu::telemetry
