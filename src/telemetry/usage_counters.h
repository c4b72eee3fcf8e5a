#pragma once

// The usage counters: running totals since the install, kept in the encrypted database and
// uploaded once a day by the usage upload (usage_upload.h). One service per process, found through instance().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/analytics_repository.h"
#include "database/settings_repository.h"
#include "telemetry/count_matches.h"

namespace moxu::telemetry {

// Today's UTC date as "%Y-%m-%d" for the Unix time `unix_seconds`.
std::string utc_date_text(int64_t unix_seconds);

// What one recognised text adds to the OCR counters.
struct OcrTextStats {
    size_t urls = 0;
    size_t emails = 0;
    size_t phones = 0;
    size_t words = 0;
    size_t lines = 0;
    bool operator==(const OcrTextStats&) const = default;
};

// Lines of `text`: split at line feeds (a carriage return before one belongs to the break); a
// final break starts no further line; the empty text has none.
size_t count_lines(std::string_view text);

class AnalyticsService {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The service over the two repositories; `clock` stands in for the monotonic clock in tests.
    static std::shared_ptr<AnalyticsService> create(std::shared_ptr<database::AnalyticsRepository> repository,
                                                    std::shared_ptr<database::SettingsRepository> settings,
                                                    Clock clock = {});

    // Makes the tables, writes "installed_at" on the first start and fills the process-wide slot
    // (a filled slot keeps its service). Nothing is filled when the tables cannot be made or
    // "installed_at" cannot be read: "⚠️ Analytics init failed: {}". Returns the slot's service.
    static std::shared_ptr<AnalyticsService> init(std::shared_ptr<database::AnalyticsRepository> repository,
                                                  std::shared_ptr<database::SettingsRepository> settings,
                                                  Clock clock = {});
    // The process-wide service, or nothing when the counters are off for this run.
    static std::shared_ptr<AnalyticsService> instance();
    // Fills the slot unless it holds a service already; returns the one it holds.
    static std::shared_ptr<AnalyticsService> install(std::shared_ptr<AnalyticsService> service);

    const std::shared_ptr<database::AnalyticsRepository>& repository() const { return repository_; }
    const std::shared_ptr<database::SettingsRepository>& settings() const { return settings_; }

    // +1 "app_sessions_total" and the start of the run's minutes.
    void record_run_start();
    // The run's whole minutes added to "total_minutes" (also 0); the start stays recorded.
    void record_run_end();
    void record_window_opened(std::string_view name);
    void record_clipboard_copy();
    // The OCR counters for one recognised text; the text itself is never kept or logged.
    void record_ocr(std::string_view text);
    OcrTextStats ocr_stats(std::string_view text) const;

    // The settings snapshot's readers: a missing key or a failed read is the empty text.
    std::string read_setting_text(std::string_view key) const;
    bool setting_is_true(std::string_view key) const;

private:
    AnalyticsService(std::shared_ptr<database::AnalyticsRepository> repository,
                     std::shared_ptr<database::SettingsRepository> settings, Clock clock, MatchPattern url,
                     MatchPattern email, MatchPattern phone);
    void add(std::string_view counter, int64_t amount) const;

    std::shared_ptr<database::AnalyticsRepository> repository_;
    std::shared_ptr<database::SettingsRepository> settings_;
    Clock clock_;
    MatchPattern url_pattern_;
    MatchPattern email_pattern_;
    MatchPattern phone_pattern_;
    mutable std::mutex run_started_mutex_;
    std::optional<std::chrono::steady_clock::time_point> run_started_at_;  // guarded by run_started_mutex_
};

}  // namespace moxu::telemetry
