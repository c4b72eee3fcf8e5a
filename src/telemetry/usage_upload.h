#pragma once

// The daily usage upload: the counters' totals, the install date, the version, the machine id and
// a snapshot of feature settings, sent to the maker's server signed with this install's Ed25519
// key, once a day and at every shutdown. Nothing is shown to the user; a failure is one warning
// and waits for the next run.
//
// Wiring: start_usage_upload() once the usage counters exist (after the run start was recorded);
// the shutdown step awaits flush() on what it returned, after recording the end of the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "database/analytics_repository.h"
#include "database/settings_repository.h"
#include "telemetry/signing_key.h"

namespace moxu::telemetry {

inline constexpr std::string_view kUploadPath = "/api/v1/analytics/sync";
inline constexpr std::string_view kSigningSeedKey = "ed25519_private_key";
inline constexpr std::string_view kLastSyncKey = "last_sync_at";
inline constexpr std::string_view kInstalledAtKey = "installed_at";

struct UsageUploadOptions {
    std::string server_url;  // the maker's server, https
    std::string ca_file;     // authorities to trust in place of the system's (tests)
    std::chrono::seconds timeout{10};
    std::function<std::string()> machine_id;  // default: the machine's id
    std::function<UtcTime()> now;             // default: the system clock
    // Default: upload_start_delay_seconds() of the machine id, then one day.
    std::optional<std::chrono::steady_clock::duration> start_delay;
    std::chrono::steady_clock::duration period = std::chrono::hours(24);
};

// Spreads the installs' first uploads over four hours: the id's first four bytes read as a
// big-endian number, modulo 14,400.
uint32_t upload_start_delay_seconds(std::string_view machine_id);

// A settings key's stored text; the empty text when the key has no row or cannot be read.
using SettingText = std::function<std::string(std::string_view key)>;

// The body: compact JSON, every object's members in byte order of their names. The settings
// snapshot is read from the stored texts, not from the loaded record: a flag is true only for
// the text "true" (a missing key is false whatever its default), a number that does not read
// as an unsigned decimal of its size gives its own fallback, a missing text is empty.
std::string build_upload_body(const std::map<std::string, int64_t>& counters, std::string_view installed_at,
                              std::string_view machine_id, const SettingText& setting);

// "<machine id>:<UTC date %Y-%m-%d>".
std::string upload_signed_text(std::string_view machine_id, UtcTime now);

// RFC 3339 with a numeric zero offset ("+00:00") and 0, 3, 6 or 9 fraction digits.
std::string format_sync_time(UtcTime t);

class UsageUpload {
public:
    UsageUpload(std::shared_ptr<const database::AnalyticsRepository> analytics,
                std::shared_ptr<const database::SettingsRepository> settings, UsageUploadOptions options);

    // Endless: waits the start delay, then uploads at once and every period. Keep the object
    // alive for as long as the task runs (start_usage_upload does).
    asio::awaitable<void> run_sync_task();
    // One upload with its logging and bookkeeping; never fails. Safe beside the daily task: the
    // two never upload at the same time.
    asio::awaitable<void> flush();
    // Builds and sends one upload (blocking).
    Status sync();
    // The stored seed's key, or a new seed stored first. A seed that cannot be read or stored is
    // an error: the upload is skipped rather than signed with a key nobody keeps.
    Result<SigningKey> load_or_create_signing_key();

private:
    std::shared_ptr<const database::AnalyticsRepository> analytics_;
    std::shared_ptr<const database::SettingsRepository> settings_;
    UsageUploadOptions options_;
    std::mutex upload_mutex_;  // one upload at a time: the daily task's or the shutdown's
};

// Starts the daily task on the runtime's workers when the maker's server is configured and
// returns the upload for the shutdown flush; with no address logs once at debug level and
// returns nothing. Call it only when the usage counters exist.
std::shared_ptr<UsageUpload> start_usage_upload(Runtime& runtime,
                                                std::shared_ptr<const database::AnalyticsRepository> analytics,
                                                std::shared_ptr<const database::SettingsRepository> settings);

// The shutdown step's call: flushes when an upload was started, else does nothing.
asio::awaitable<void> flush_usage_upload(std::shared_ptr<UsageUpload> upload);

}  // namespace moxu::telemetry
