// The daily update check against an HTTPS server on 127.0.0.1 and a real encrypted database.

#include "telemetry/auto_update.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.h"
#include "telemetry/maker_server.h"
#include "telemetry/telemetry_test_support.h"

namespace moxu::telemetry {
namespace {

using test::HttpsReply;
using test::HttpsRequest;
using test::HttpsServer;
using test::utc;

// The last second of a UTC day, so that one more second moves the clock past midnight.
const UtcTime kToday = utc(2026, 12, 16, 23, 59, 59);
const std::string kTodayMarker = "day-" + std::to_string(days_from_civil(2026, 12, 16));

// The texts go into the JSON unescaped, so a quote or backslash in either would break the
// document.
std::string document(const std::string& version, const std::string& url = "https://example.test/download") {
    return R"({"latestVersion":")" + version + R"(","downloadUrl":")" + url + R"(","notes":"ignored"})";
}

// Feeds the check a settable clock, server reply and notification result, and records what it
// shows or opens. The hooks and the server's handler capture this and share mutex_, so they must
// not outlive the fixture; server_ is declared last and thus destroyed before the state its
// handler reads.
class AutoUpdateTest : public test::TelemetryTest {
protected:
    AutoUpdateOptions options(const HttpsServer& server) {
        AutoUpdateOptions o;
        o.server_url = server.base_url();
        o.ca_file = authority_.ca_file();
        // Reads now_ at each call, so a test can move the day after the options are built or while
        // a check runs.
        o.now = [this] {
            std::lock_guard lock(mutex_);
            return now_;
        };
        // Keeps the click callback instead of running it; the test calls it later to play the
        // user's click. The notice is recorded even when notify_result_ is a failure.
        o.notify = [this](const UpdateNotice& notice, std::function<void()> on_click) -> Status {
            std::lock_guard lock(mutex_);
            notices_.push_back(notice);
            clicks_.push_back(std::move(on_click));
            return notify_result_;
        };
        o.open_url = [this](const std::string& url) -> Status {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            return ok();
        };
        return o;
    }
    UpdateCheckOutcome check(const HttpsServer& server) { return auto_update_check_once(*settings_, options(server)); }
    void set_reply(HttpsReply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

    std::mutex mutex_;
    UtcTime now_ = kToday;
    HttpsReply reply_{200, document("1.0.111")};
    Status notify_result_;
    std::vector<UpdateNotice> notices_;
    std::vector<std::function<void()>> clicks_;
    std::vector<std::string> opened_;
    HttpsServer server_{authority_, [this](const HttpsRequest&) {
                            std::lock_guard lock(mutex_);
                            return reply_;
                        }};
};

TEST(UpdateVersions, PiecesReadAsUnsigned32BitNumbersElseZero) {
    struct Case {
        std::string text;
        std::vector<uint32_t> parsed;
    } const cases[] = {
        {"", {0}},
        {"1..2", {1, 0, 2}},
        {"1.0.", {1, 0, 0}},
        {"1.0.110", {1, 0, 110}},
        {"+3.4", {3, 4}},
        {"1.0.111-beta", {1, 0, 0}},
        {"4294967295.4294967296", {4294967295u, 0}},
        {"-1.+.x", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_update_parse_version(c.text), c.parsed) << c.text;
}

// Both negative times, five seconds and three whole days before the epoch, clamp to day 0, while
// 23:59:59 still belongs to the day that began at midnight.
TEST(UpdateVersions, MarkerCountsWholeUtcDaysAndIsZeroBefore1970) {
    EXPECT_EQ(update_check_marker(utc(1970, 1, 1)), "day-0");
    EXPECT_EQ(update_check_marker(UtcTime{-5, 0}), "day-0");
    EXPECT_EQ(update_check_marker(UtcTime{-86400 * 3, 0}), "day-0");
    EXPECT_EQ(update_check_marker(utc(2026, 12, 16, 23, 59, 59)), kTodayMarker);
    EXPECT_EQ(update_check_marker(utc(2026, 12, 17)), "day-" + std::to_string(days_from_civil(2026, 12, 17)));
}

TEST_F(AutoUpdateTest, OnlyAVersionAboveOursIsAnnounced) {
    struct Case {
        std::string remote;
        bool newer;
        std::string shown;  // the version text in the notice and the log
    } const cases[] = {
        {"v1.0.111", true, "1.0.111"},    {"1.1", true, "1.1"},
        {"1.0.110.1", true, "1.0.110.1"}, {"2", true, "2"},
        {"vv1.0.111", true, "1.0.111"},   {"1.0.110", false, "1.0.110"},
        {"1.0.110.0", false, "1.0.110.0"}, {"1.0.109", false, "1.0.109"},
        {"0.9", false, "0.9"},            {"V1.0.111", false, "V1.0.111"},
        {"1.0.111-beta", false, "1.0.111-beta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        // An earlier round marks the day; with the marker left in place the check would return
        // already_checked without asking the server.
        ASSERT_TRUE(settings_->remove(kCheckMarkerKey));
        set_reply({200, document(c.remote)});
        notices_.clear();
        log::Capture logs;
        EXPECT_EQ(check(server_), UpdateCheckOutcome::checked);
        EXPECT_EQ(setting("update_last_check_day"), kTodayMarker);
        if (c.newer) {
            ASSERT_EQ(notices_.size(), 1u);
            EXPECT_EQ(notices_[0].version, c.shown);
            EXPECT_EQ(notices_[0].download_url, "https://example.test/download");
            EXPECT_EQ(logs.count(log::Level::info,
                                 "✨ Auto-update: new version v" + c.shown + " available (current=1.0.110)"),
                      1u);
        } else {
            EXPECT_TRUE(notices_.empty());
            EXPECT_EQ(logs.count(log::Level::info, "Auto-update: up to date (current=1.0.110, remote=" + c.shown + ")"),
                      1u);
        }
    }
    const auto requests = server_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/windows-releases");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_TRUE(opened_.empty());  // nothing opens before a click
}

// Server errors, unparsable bodies, missing or wrongly typed fields and non-https addresses count
// as failures and leave the day unmarked, which is why the loop needs no marker removal between
// cases.
TEST_F(AutoUpdateTest, DayIsMarkedOnlyAfterAUsableAnswer) {
    struct Case {
        HttpsReply reply;
        std::string warning;  // the start of the one warning
    } const cases[] = {
        {{500, R"({"downloadUrl":"https://example.test"})"}, "Auto-update: request failed — server answered 500 Internal Server Error"},
        {{404, "<html>Not here</html>", "text/html"}, "Auto-update: request failed — server answered 404 Not Found"},
        {{200, "<html>Welcome</html>", "text/html"}, "Auto-update: failed to parse response — "},
        {{200, R"(["1.0.111"])"}, "Auto-update: latestVersion missing in response"},
        {{200, R"({"latestVersion":1.1,"downloadUrl":"https://example.test"})"},
         "Auto-update: latestVersion missing in response"},
        {{200, R"({"latestVersion":"2"})"}, "Auto-update: downloadUrl missing in response"},
        {{200, document("2", "http://example.test/download")}, "Auto-update: downloadUrl is not an https address"},
        {{200, document("2", "file:///home/user/.bashrc")}, "Auto-update: downloadUrl is not an https address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        set_reply(c.reply);
        log::Capture logs;
        EXPECT_EQ(check(server_), UpdateCheckOutcome::failed);
        EXPECT_EQ(logs.count_containing(log::Level::warn, c.warning), 1u);
        // The broader count proves that the expected warning is the sole one, with no second line
        // for the same failure.
        EXPECT_EQ(logs.count_containing(log::Level::warn, "Auto-update"), 1u);
        EXPECT_FALSE(setting("update_last_check_day"));
    }
    EXPECT_TRUE(notices_.empty());
    EXPECT_TRUE(opened_.empty());

    // A good answer marks the day; the next start that day only logs the debug line.
    set_reply({200, document("1.0.110")});
    EXPECT_EQ(check(server_), UpdateCheckOutcome::checked);
    EXPECT_EQ(setting("update_last_check_day"), kTodayMarker);
    // Taken after the good answer, so an unchanged count shows that the skipped check sent no
    // request.
    const size_t asked = server_.requests().size();
    {
        log::Capture logs;
        EXPECT_EQ(check(server_), UpdateCheckOutcome::already_checked);
        EXPECT_EQ(logs.count(log::Level::debug, "Auto-update: already checked today — skipping"), 1u);
        EXPECT_EQ(server_.requests().size(), asked);
    }
    // One second later it is the next UTC day.
    now_ = UtcTime{kToday.seconds + 1, 0};
    EXPECT_EQ(check(server_), UpdateCheckOutcome::checked);
    EXPECT_EQ(server_.requests().size(), asked + 1);
}

// Covers three ways to get no usable connection: a server that hangs past the shortened one-second
// timeout, a port where the connection fails, and a certificate with no known authority. None of
// them marks the day.
TEST_F(AutoUpdateTest, ServerThatNeverAnswersOrIsNotThereFailsTheCheck) {
    HttpsServer silent(authority_, [](const HttpsRequest&) { return HttpsReply{.hang = true}; });
    auto o = options(silent);
    o.timeout = std::chrono::seconds(1);
    {
        log::Capture logs;
        EXPECT_EQ(auto_update_check_once(*settings_, o), UpdateCheckOutcome::failed);
        EXPECT_EQ(logs.count_containing(log::Level::warn, "Auto-update: request failed — Operation timed out"), 1u);
    }
    o.server_url = "https://127.0.0.1:1";
    {
        log::Capture logs;
        EXPECT_EQ(auto_update_check_once(*settings_, o), UpdateCheckOutcome::failed);
        EXPECT_EQ(logs.count_containing(log::Level::warn, "Auto-update: request failed — "), 1u);
    }
    // A server whose certificate nobody vouches for is no server.
    o = options(server_);
    o.ca_file.clear();
    EXPECT_EQ(auto_update_check_once(*settings_, o), UpdateCheckOutcome::failed);
    EXPECT_FALSE(setting("update_last_check_day"));
}

TEST_F(AutoUpdateTest, ClickOpensOnlyAnHttpsPage) {
    EXPECT_EQ(check(server_), UpdateCheckOutcome::checked);
    ASSERT_EQ(clicks_.size(), 1u);
    EXPECT_TRUE(opened_.empty());
    clicks_[0]();
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.test/download"}));

    // The recording opener is reused so that a refused address slipping through would show up in
    // opened_, whose size must stay at 1.
    const auto opener = options(server_).open_url;
    log::Capture logs;
    for (const char* refused : {"http://example.test/download", "file:///etc/passwd", "javascript:alert(1)", ""})
        open_download_page(refused, opener);
    EXPECT_EQ(opened_.size(), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Auto-update: failed to open browser — "), 4u);
    open_download_page("https://example.test/other", [](const std::string&) -> Status { return fail("no browser"); });
    EXPECT_EQ(logs.count(log::Level::warn, "Auto-update: failed to open browser — no browser"), 1u);
}

// The marker depends on the server's answer and not on the notification, so a desktop that cannot
// show notices doesn't cause another request that day.
TEST_F(AutoUpdateTest, FailedNotificationIsOneWarningAndTheDayStaysChecked) {
    notify_result_ = fail("Failed to show notification");
    log::Capture logs;
    EXPECT_EQ(check(server_), UpdateCheckOutcome::checked);
    EXPECT_EQ(logs.count(log::Level::warn, "Auto-update: failed to show notification — Failed to show notification"),
              1u);
    EXPECT_EQ(setting("update_last_check_day"), kTodayMarker);
    EXPECT_TRUE(opened_.empty());
}

TEST_F(AutoUpdateTest, FailedCheckIsRetriedWithinTheSameDayOnly) {
    auto o = options(server_);
    o.retry_interval = std::chrono::milliseconds(20);
    // Fails twice, then answers.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    // The counter goes up before the comparison: requests 1 and 2 get 503, request 3 gets 200,
    // hence the three requests expected below. The retry interval of 20 ms keeps the waits short.
    HttpsServer flaky(authority_, [attempts](const HttpsRequest&) {
        return ++*attempts < 3 ? HttpsReply{503, ""} : HttpsReply{200, document("1.0.110")};
    });
    o.server_url = flaky.base_url();
    runtime_.block_on(auto_update_check(settings_, o));
    EXPECT_EQ(flaky.requests().size(), 3u);
    EXPECT_EQ(setting("update_last_check_day"), kTodayMarker);

    // Failing until midnight: the retries end with the day.
    ASSERT_TRUE(settings_->remove(kCheckMarkerKey));
    // The handler moves the clock from 23:59:59 to midnight before it answers 500. The retry loop
    // then finds a new day and stops, so one request arrives and no marker is written. The marker
    // from the first half had to go, or the check would have been skipped.
    HttpsServer broken(authority_, [this](const HttpsRequest& r) {
        (void)r;
        std::lock_guard lock(mutex_);
        now_ = UtcTime{now_.seconds + 1, 0};  // the first failure lands on the next day
        return HttpsReply{500, ""};
    });
    o.server_url = broken.base_url();
    runtime_.block_on(auto_update_check(settings_, o));
    EXPECT_EQ(broken.requests().size(), 1u);
    EXPECT_FALSE(setting("update_last_check_day"));
}

// An empty variable counts as no address. The record count of 1 rules out other log lines, and the
// fixture's running server must see no request.
TEST_F(AutoUpdateTest, WithoutAnAddressNothingStartsAndOneDebugLineSaysSo) {
    env_.set(kMakerServerVariable, "");
    log::Capture logs;
    start_auto_update_check(runtime_, settings_, [](const std::string&) { return ok(); });
    EXPECT_EQ(logs.count(log::Level::debug, "Auto-update: off, no server address"), 1u);
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace moxu::telemetry
