#include "telemetry/usage_counters.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/time_util.h"
#include "database/repository_fixture.h"

namespace moxu::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

class UsageCountersTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        repository_ = std::make_shared<database::AnalyticsRepository>(connection_);
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        ASSERT_TRUE(repository_->create_tables());
        service_ = AnalyticsService::create(repository_, settings_, [this] { return now_; });
    }
    std::optional<int64_t> counter(std::string_view name) {
        auto v = repository_->counter(name);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }

    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
    std::shared_ptr<database::AnalyticsRepository> repository_;
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<AnalyticsService> service_;
};

TEST_F(UsageCountersTest, OcrStatisticsFollowTheCountingRules) {
    struct Case {
        const char* name;
        std::string text;
        OcrTextStats expected;
    };
    const Case cases[] = {
        {"empty", "", {0, 0, 0, 0, 0}},
        {"two words, empty line, one word", "two words\n\nthree", {0, 0, 0, 3, 3}},
        {"final line feed starts no line", "word\n", {0, 0, 0, 1, 1}},
        {"carriage return belongs to the break", "a\r\nb\r\n", {0, 0, 0, 2, 2}},
        {"two addresses whatever their case", "HTTPS://A.B/x www.Example.org", {2, 0, 0, 2, 1}},
        {"eight digits are a phone, seven are not", "12345678 1234567", {0, 0, 1, 2, 1}},
        {"one-letter top label is no e-mail", "a@b.c a@b.cd", {0, 1, 0, 2, 1}},
        {"unicode white space splits words", "a\u00a0b\u3000c", {0, 0, 0, 3, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(service_->ocr_stats(c.text), c.expected) << c.name;
}

TEST_F(UsageCountersTest, RecordOcrTouchesKindCountersOnlyWhenFound) {
    service_->record_ocr("");
    EXPECT_EQ(counter("ocr_captures_total"), 1);
    EXPECT_EQ(counter("ocr_words_total"), 0);
    EXPECT_EQ(counter("ocr_lines_total"), 0);
    EXPECT_EQ(counter("ocr_urls_detected"), std::nullopt);
    EXPECT_EQ(counter("ocr_emails_detected"), std::nullopt);
    EXPECT_EQ(counter("ocr_phones_detected"), std::nullopt);

    service_->record_ocr("mail me at someone@example.com or see https://x.io\ncall +55 11 91234-5678");
    EXPECT_EQ(counter("ocr_captures_total"), 2);
    EXPECT_EQ(counter("ocr_urls_detected"), 1);
    EXPECT_EQ(counter("ocr_emails_detected"), 1);
    EXPECT_EQ(counter("ocr_phones_detected"), 1);
    EXPECT_EQ(counter("ocr_lines_total"), 2);
}

TEST_F(UsageCountersTest, RunMinutesAreWholeMinutesSinceTheRecordedStart) {
    service_->record_run_end();  // no start recorded: nothing
    EXPECT_EQ(counter("total_minutes"), std::nullopt);

    service_->record_run_start();
    EXPECT_EQ(counter("app_sessions_total"), 1);
    now_ += std::chrono::seconds(121);
    service_->record_run_end();
    EXPECT_EQ(counter("total_minutes"), 2);
    // The start stays: a second end counts from it again.
    service_->record_run_end();
    EXPECT_EQ(counter("total_minutes"), 4);
}

TEST_F(UsageCountersTest, WindowAndCopyCountersAndSettingReaders) {
    service_->record_window_opened("settings");
    service_->record_window_opened("clipboard_history");
    service_->record_clipboard_copy();
    EXPECT_EQ(counter("window_settings_opened"), 1);
    EXPECT_EQ(counter("window_clipboard_history_opened"), 1);
    EXPECT_EQ(counter("clipboard_copies"), 1);

    ASSERT_TRUE(settings_->set("a", "true"));
    ASSERT_TRUE(settings_->set("b", "True"));
    EXPECT_TRUE(service_->setting_is_true("a"));
    EXPECT_FALSE(service_->setting_is_true("b"));
    EXPECT_FALSE(service_->setting_is_true("missing"));
    EXPECT_EQ(service_->read_setting_text("b"), "True");
    EXPECT_EQ(service_->read_setting_text("missing"), "");
}

TEST_F(UsageCountersTest, InitWritesInstalledAtOnceAndFillsTheSlotOnce) {
    auto first = AnalyticsService::init(repository_, settings_);
    ASSERT_TRUE(first);
    EXPECT_EQ(AnalyticsService::instance(), first);
    auto installed = repository_->get_meta("installed_at");
    ASSERT_TRUE(installed && *installed);
    EXPECT_EQ(**installed, utc_date_text(unix_now()));

    ASSERT_TRUE(repository_->set_meta("installed_at", "2020-01-02"));
    auto second = AnalyticsService::init(repository_, settings_);
    EXPECT_EQ(second, first) << "a filled slot keeps its service";
    EXPECT_EQ(**repository_->get_meta("installed_at"), "2020-01-02");
}

TEST_F(UsageCountersTest, InitWithoutWorkingTablesWarnsAndLeavesNoService) {
    exec("DROP TABLE analytics_meta; CREATE TABLE analytics_meta (other INTEGER);");
    log::Capture logs;
    auto repository = std::make_shared<database::AnalyticsRepository>(connection_);
    // The slot may hold a service from another test of this process; init must not add one.
    auto before = AnalyticsService::instance();
    EXPECT_EQ(AnalyticsService::init(repository, settings_), before);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "⚠️ Analytics init failed: "), 1u);
}

TEST(UtcDateText, FormatsUnixSecondsAsUtcDate) {
    EXPECT_EQ(utc_date_text(0), "1970-01-01");
    EXPECT_EQ(utc_date_text(951782400), "2000-02-29");
    EXPECT_EQ(utc_date_text(-1), "1969-12-31");
}

}  // namespace
}  // namespace moxu::telemetry
