/*
 * Turns events in the program into named counters kept in a repository. init prepares the tables,
 * notes the install date and places one service in a process-wide slot, from which instance hands
 * it out. The record methods all go through add, which drops write errors so that counting never
 * disturbs the caller. Captured text is only measured with the three patterns and the word and
 * line counts; the text itself is neither stored nor logged here.
 */
#include "telemetry/usage_counters.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "core/time_util.h"

namespace moxu::telemetry {
namespace {

std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
// Returns a bare reference, so slot_mutex must be held for as long as it is used, as instance and
// install do.
std::shared_ptr<AnalyticsService>& slot() {
    static std::shared_ptr<AnalyticsService> s;
    return s;
}

// Meant only for patterns built into the program, since a failure ends the process.
MatchPattern compile_or_die(std::string_view pattern) {
    auto compiled = MatchPattern::compile(pattern);
    if (!compiled) {
        // Fixed texts: a failure is a bug in this build, not a condition to carry on from.
        LOG_ERROR("Usage-counter pattern does not compile: {}", compiled.error().render());
        std::abort();
    }
    return std::move(*compiled);
}

// A search that fails, for instance at the match limit, counts as 0; matches found before the
// failure are not reported.
size_t matches(const MatchPattern& pattern, std::string_view text) {
    auto n = count_matches(pattern, text);
    return n ? *n : 0;
}

}  // namespace

// Division truncates toward zero, so times before 1970 need a step down: -1 gives day 0 with
// remainder -1, corrected to day -1, which is 1969-12-31.
std::string utc_date_text(int64_t unix_seconds) {
    int64_t days = unix_seconds / 86400;
    if (unix_seconds % 86400 < 0) --days;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// A final line feed ends its line and does not open another: "a\nb\n" is 2 lines, "a\n\nb" is 3
// and "\n" is 1.
size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    size_t lines = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        ++lines;
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

AnalyticsService::AnalyticsService(std::shared_ptr<database::AnalyticsRepository> repository,
                                   std::shared_ptr<database::SettingsRepository> settings, Clock clock,
                                   MatchPattern url, MatchPattern email, MatchPattern phone)
    : repository_(std::move(repository)), settings_(std::move(settings)), clock_(std::move(clock)),
      url_pattern_(std::move(url)), email_pattern_(std::move(email)), phone_pattern_(std::move(phone)) {
    // An empty clock is replaced by the steady one, which does not jump when the system time is
    // changed.
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::shared_ptr<AnalyticsService> AnalyticsService::create(std::shared_ptr<database::AnalyticsRepository> repository,
                                                           std::shared_ptr<database::SettingsRepository> settings,
                                                           Clock clock) {
    return std::shared_ptr<AnalyticsService>(new AnalyticsService(
        std::move(repository), std::move(settings), std::move(clock), compile_or_die(kUrlPattern),
        compile_or_die(kEmailPattern), compile_or_die(kPhonePattern)));
}

// On failure the result is whatever the slot already holds, which is null if nothing was
// installed, so callers must allow for null. The tables have to exist before the install date is
// read.
std::shared_ptr<AnalyticsService> AnalyticsService::init(std::shared_ptr<database::AnalyticsRepository> repository,
                                                         std::shared_ptr<database::SettingsRepository> settings,
                                                         Clock clock) {
    if (auto made = repository->create_tables(); !made) {
        LOG_WARN("⚠️ Analytics init failed: {}", made.error().message());
        return instance();
    }
    LOG_DEBUG("📊 Analytics tables ready");
    // Two layers: the outer one is a read error, the inner one says whether a value exists. The
    // date is written only when absent, so later starts keep the first one.
    auto installed = repository->get_meta("installed_at");
    if (!installed) {
        LOG_WARN("⚠️ Analytics init failed: {}", installed.error().message());
        return instance();
    }
    // A failed write is tried again at the next start.
    if (!*installed) (void)repository->set_meta("installed_at", utc_date_text(unix_now()));
    return install(create(std::move(repository), std::move(settings), std::move(clock)));
}

std::shared_ptr<AnalyticsService> AnalyticsService::instance() {
    std::lock_guard lock(slot_mutex());
    return slot();
}

// The first service wins. A later one is dropped and the caller gets the one already in place, so
// everyone shares the same object. Test and assignment happen under one lock, so two racing calls
// cannot both install.
std::shared_ptr<AnalyticsService> AnalyticsService::install(std::shared_ptr<AnalyticsService> service) {
    std::lock_guard lock(slot_mutex());
    if (!slot()) slot() = std::move(service);
    return slot();
}

void AnalyticsService::add(std::string_view counter, int64_t amount) const {
    (void)repository_->add_to_counter(counter, amount);
}

void AnalyticsService::record_run_start() {
    add("app_sessions_total", 1);
    std::lock_guard lock(run_started_mutex_);
    run_started_at_ = clock_();
}

// Without a recorded start nothing is added. The mutex guards the start time, which
// record_run_start sets under the same lock.
void AnalyticsService::record_run_end() {
    std::lock_guard lock(run_started_mutex_);
    if (!run_started_at_) return;
    const auto now = clock_();
    const int64_t seconds =
        now < *run_started_at_ ? 0
                               : std::chrono::duration_cast<std::chrono::seconds>(now - *run_started_at_).count();
    // Only whole minutes count, and the remainder is dropped: 119 seconds add 1, 59 seconds add 0.
    add("total_minutes", seconds / 60);
}

// The name becomes part of the counter's key: "main" counts under "window_main_opened", so
// renaming a window starts a new counter.
void AnalyticsService::record_window_opened(std::string_view name) {
    add(fmt::format("window_{}_opened", name), 1);
}

void AnalyticsService::record_clipboard_copy() { add("clipboard_copies", 1); }

OcrTextStats AnalyticsService::ocr_stats(std::string_view text) const {
    return OcrTextStats{matches(url_pattern_, text), matches(email_pattern_, text), matches(phone_pattern_, text),
                        count_words(text), count_lines(text)};
}

// Captures, words and lines are added on every call, even when zero; the three detection counters
// are touched only when something was found.
void AnalyticsService::record_ocr(std::string_view text) {
    const OcrTextStats stats = ocr_stats(text);
    add("ocr_captures_total", 1);
    if (stats.urls > 0) add("ocr_urls_detected", int64_t(stats.urls));
    if (stats.emails > 0) add("ocr_emails_detected", int64_t(stats.emails));
    if (stats.phones > 0) add("ocr_phones_detected", int64_t(stats.phones));
    add("ocr_words_total", int64_t(stats.words));
    add("ocr_lines_total", int64_t(stats.lines));
    LOG_DEBUG("📊 OCR recorded: {} words, {} urls, {} emails, {} phones", stats.words, stats.urls, stats.emails,
              stats.phones);
}

// A failed read, a missing key and a stored empty text all come back as an empty string, so
// callers cannot tell them apart.
std::string AnalyticsService::read_setting_text(std::string_view key) const {
    auto value = settings_->get(key);
    if (!value || !*value) return {};
    return std::move(**value);
}

// Only the exact text "true" counts; "True", "1", a missing key or a failed read gives false.
bool AnalyticsService::setting_is_true(std::string_view key) const { return read_setting_text(key) == "true"; }

}  // namespace moxu::telemetry
