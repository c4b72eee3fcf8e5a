#pragma once

// The daily update check: once per UTC day the maker's server is asked for the newest released
// version; a newer one is announced with a desktop notification whose "OK" opens the download
// page. The day is only marked as checked after the server gave a usable answer, so a failed
// check is tried again later that day.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "database/settings_repository.h"

namespace moxu::telemetry {

inline constexpr std::string_view kReleasesPath = "/api/windows-releases";
inline constexpr std::string_view kCheckMarkerKey = "update_last_check_day";

// Dotted numbers; a piece that is not an unsigned 32-bit decimal (optional "+") reads as 0, and
// empty pieces are kept ("1..2" -> [1, 0, 2]).
std::vector<uint32_t> auto_update_parse_version(std::string_view text);
// Compared position by position, a missing position counting as 0.
bool is_newer_version(std::string_view remote, std::string_view current);
// "day-" and the whole days since 1970-01-01 UTC (0 before 1970).
std::string update_check_marker(UtcTime now);

struct UpdateNotice {
    std::string version;       // without its leading "v"s
    std::string download_url;  // https
};

// Opens an address in the user's default browser (the platform's shell opener).
using UrlOpener = std::function<Status(const std::string& url)>;
// Shows the notice; `on_click` runs when the user chooses the notification's action, on whatever
// thread the notification service's answer arrives.
using UpdateNotifier = std::function<Status(const UpdateNotice& notice, std::function<void()> on_click)>;

struct AutoUpdateOptions {
    std::string server_url;  // the maker's server, https
    std::string ca_file;     // authorities to trust in place of the system's (tests)
    std::chrono::seconds timeout{15};
    std::chrono::steady_clock::duration retry_interval = std::chrono::hours(1);
    std::function<UtcTime()> now;  // default: the system clock
    UrlOpener open_url;
    UpdateNotifier notify;  // default: show_update_notification
};

// A desktop notification "Update available" with an "OK" action (also the default action, i.e. a
// click on the notification itself).
Status show_update_notification(const UpdateNotice& notice, std::function<void()> on_click);

// Opens the page when it is an https address, else refuses; failures are logged.
void open_download_page(const std::string& url, const UrlOpener& open_url);

enum class UpdateCheckOutcome { already_checked, checked, failed };

// One pass (blocking): skips when today is marked, else asks the server and marks today after a
// 2xx answer with a usable document.
UpdateCheckOutcome auto_update_check_once(const database::SettingsRepository& settings,
                                          const AutoUpdateOptions& options);

// The background task: one pass, and after a failed one another every retry interval for as long
// as the UTC day of the first pass lasts.
asio::awaitable<void> auto_update_check(std::shared_ptr<const database::SettingsRepository> settings,
                                        AutoUpdateOptions options);

// Starts the task on the runtime's workers when the maker's server is configured; with no address
// logs once at debug level and does nothing. `open_url` opens the download page on a click.
void start_auto_update_check(Runtime& runtime, std::shared_ptr<const database::SettingsRepository> settings,
                             UrlOpener open_url);

}  // namespace moxu::telemetry
