// The daily usage upload against an HTTPS server on 127.0.0.1 and a real encrypted database.

#include "telemetry/usage_upload.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/log.h"
#include "telemetry/maker_server.h"
#include "telemetry/telemetry_test_support.h"

namespace moxu::telemetry {
namespace {

using test::HttpsReply;
using test::HttpsRequest;
using test::HttpsServer;
using test::utc;

const std::string kMachineId = "a3f9" + std::string(60, 'c');
const UtcTime kNow = utc(2026, 12, 16, 23, 30, 5);  // past midnight in many time zones east of UTC

class UsageUploadTest : public test::TelemetryTest {
protected:
    UsageUploadOptions options(const HttpsServer& server) {
        UsageUploadOptions o;
        o.server_url = server.base_url() + "/";
        o.ca_file = authority_.ca_file();
        o.machine_id = [] { return kMachineId; };
        o.now = [] { return kNow; };
        return o;
    }
    void flush(UsageUpload& upload) { runtime_.block_on(upload.flush()); }
    void add_counter(const std::string& name, int64_t value) { ASSERT_TRUE(analytics_->add_to_counter(name, value)); }

    std::atomic<int> status_{200};
    HttpsServer server_{authority_, [this](const HttpsRequest&) { return HttpsReply{status_.load(), "{}"}; }};
};

TEST(UploadStartDelay, FollowsTheFirstFourBytesOfTheMachineId) {
    struct Case {
        std::string id;
        uint32_t delay;
    } const cases[] = {
        {"a3f9" + std::string(60, '0'), 1657},
        {std::string(64, '0'), 5232},
        {std::string(64, 'f'), 9318},
        {"a", 97},  // shorter than four: all of it
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_start_delay_seconds(c.id), c.delay) << c.id;
}

TEST_F(UsageUploadTest, BodyIsByteExactAndTheSignatureVerifiesOverTheMachineIdAndUtcDate) {
    add_counter("app_sessions_total", 3);
    add_counter("clipboard_copies", 12);
    add_counter("window_settings_opened", 1);
    add_counter("ocr_words_total", 0);
    ASSERT_TRUE(analytics_->set_meta("installed_at", "2026-11-02"));
    const std::pair<const char*, const char*> rows[] = {
        {"language", "pt"},
        {"theme", "dark"},
        {"ui_density", "compact"},
        {"show_notifications", "True"},  // a flag is true only for "true", whatever the default
        {"clipboard_sync_enabled", "true"},
        {"capture_blur_mode", "fast"},
        {"capture_max_history_size", "+250"},
        {"clipboard_blocklist", R"(["a","b"])"},
        {"clipboard_menu_max_items", "abc"},
        {"clipboard_remember_window_position", "true"},
        {"confirm.disable_all", "True"},  // a flag: only "true" is true
        {"hotkey_clipboard_history", "ctrl+space"},
        {"hotkey_quit", ""},
        {"ocr_code_mode", "true"},
        {"ocr_default_language", "por"},
        {"ocr_quality", "300"},
        {"ocr_secondary_language", "eng"},
        {"security.settings_password_enabled", "true"},
        {"security.tray_password_enabled", "false"},
        {"clipboard_smart_detect_codes", "false"},
        {"clipboard_smart_detect_cpf_cnpj", "false"},  // the national id's old key
        {"capture_thumbnail_size", "large"},
        {"automation.toolbar_enabled", "true"},
    };
    for (const auto& [key, value] : rows) ASSERT_TRUE(settings_->set(key, value)) << key;

    UsageUpload upload(analytics_, settings_, options(server_));
    log::Capture logs;
    flush(upload);
    EXPECT_EQ(logs.count(log::Level::debug, "📊 Analytics flushed to server"), 1u);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpsRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1/analytics/sync");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    const std::string expected =
        R"({"app_version":"1.0.110","counters":{"app_sessions_total":3,"clipboard_copies":12,"ocr_words_total":0,)"
        R"("window_settings_opened":1},"installed_at":"2026-11-02","machine_id":")" +
        kMachineId +
        R"(","settings":{"auto_ocr":false,"auto_sync_clipboard":true,"automation_toolbar":true,"blur_mode":"fast",)"
        R"("captures_history_max":250,"clipboard_blocklist_count":2,"clipboard_history_max":100,)"
        R"("clipboard_menu_max":10,"clipboard_remember_pos":true,"confirmations_disabled":false,)"
        R"("hotkeys_customized":true,"language":"pt","ocr_auto_detect":false,"ocr_code_mode":true,)"
        R"("ocr_language":"por","ocr_quality":1,"ocr_replace_printscreen":false,"ocr_secondary_language":"eng",)"
        R"("password_settings":true,"password_tray":false,"show_notifications":false,)"
        R"("smart_clipboard_enabled":false,"smart_detect_codes":false,"smart_detect_colors":false,)"
        R"("smart_detect_emails":false,"smart_detect_json":false,"smart_detect_national_id":false,)"
        R"("smart_detect_phones":false,"smart_detect_urls":false,"start_with_windows":false,"theme":"dark",)"
        R"("thumbnail_size":"large","ui_density":"compact"}})";
    EXPECT_EQ(r.body, expected);

    // The key is the stored seed's, and the signature holds over "<machine id>:<UTC date>".
    const auto seed = meta("ed25519_private_key");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->size(), 64u);
    EXPECT_EQ(seed->find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string pubkey = r.headers.at("x-analytics-pubkey");
    EXPECT_EQ(pubkey, test::public_key_of_seed(*seed));
    const std::string signature = r.headers.at("x-analytics-sig");
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(test::ed25519_verifies(pubkey, signature, kMachineId + ":2026-12-16"));
    EXPECT_FALSE(test::ed25519_verifies(pubkey, signature, kMachineId + ":2026-12-17"));
    EXPECT_EQ(meta("last_sync_at"), "2026-12-16T23:30:05+00:00");

    // The seed stays; only the date in the signed text moves.
    flush(upload);
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[1].headers.at("x-analytics-pubkey"), pubkey);
    // Logs never carry the seed.
    for (const auto& record : logs.records()) EXPECT_EQ(record.message.find(*seed), std::string::npos);
}

// The body of a settings store holding only `stored`.
std::string body_with(const std::map<std::string, std::string>& stored) {
    return build_upload_body({}, "", "id", [&stored](std::string_view key) {
        auto found = stored.find(std::string(key));
        return found == stored.end() ? std::string() : found->second;
    });
}

TEST(UploadBody, HotkeysCountAsCustomisedOnlyWhenSetAndNotTheDefault) {
    struct Case {
        const char* key;
        std::string text;
        bool customised;
    } const cases[] = {
        {"hotkey_clipboard_history", "Ctrl+Space", false},
        {"hotkey_clipboard_history", "", false},
        {"hotkey_clipboard_history", "ctrl+space", true},
        {"hotkey_quit", "Ctrl+Shift+Q", false},
        {"hotkey_quit", "Ctrl+Alt+Q", true},
        {"hotkey_screen_capture", "", false},
    };
    for (const auto& c : cases) {
        const std::string body = body_with({{c.key, c.text}});
        EXPECT_NE(body.find(c.customised ? R"("hotkeys_customized":true)" : R"("hotkeys_customized":false)"),
                  std::string::npos)
            << c.text;
        EXPECT_EQ(body.rfind(R"({"app_version":"1.0.110","counters":{},"installed_at":"",)", 0), 0u) << body;
    }
}

TEST(UploadBody, FlagsAreTrueOnlyForTrueAndNumbersFallBackOutsideTheirRange) {
    struct Case {
        const char* key;
        std::string stored;  // "<missing>": no row
        std::string member;  // as it appears in the body
    } const cases[] = {
        {"start_with_windows", "<missing>", R"("start_with_windows":false)"},
        {"clipboard_smart_enabled", "<missing>", R"("smart_clipboard_enabled":false)"},
        {"start_with_windows", "True", R"("start_with_windows":false)"},
        {"start_with_windows", "true", R"("start_with_windows":true)"},
        {"show_notifications", "1", R"("show_notifications":false)"},
        {"capture_max_history_size", "5000000000", R"("captures_history_max":100)"},
        {"capture_max_history_size", "4294967295", R"("captures_history_max":4294967295)"},
        {"capture_max_history_size", "+7", R"("captures_history_max":7)"},
        {"capture_max_history_size", "-7", R"("captures_history_max":100)"},
        {"capture_max_history_size", " 7", R"("captures_history_max":100)"},
        {"clipboard_history_max_items", "<missing>", R"("clipboard_history_max":100)"},
        {"clipboard_history_max_items", "", R"("clipboard_history_max":100)"},
        {"clipboard_menu_max_items", "4294967296", R"("clipboard_menu_max":10)"},
        {"ocr_quality", "3", R"("ocr_quality":3)"},
        {"ocr_quality", "255", R"("ocr_quality":255)"},
        {"ocr_quality", "256", R"("ocr_quality":1)"},
        {"clipboard_blocklist", "[]", R"("clipboard_blocklist_count":0)"},
        {"clipboard_blocklist", R"(["a","b"])", R"("clipboard_blocklist_count":2)"},
        {"clipboard_blocklist", R"({"a":1})", R"("clipboard_blocklist_count":0)"},
        {"clipboard_blocklist", "", R"("clipboard_blocklist_count":0)"},
        {"theme", "<missing>", R"("theme":"")"},
        {"capture_blur_mode", "<missing>", R"("blur_mode":"")"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> stored;
        if (c.stored != "<missing>") stored[c.key] = c.stored;
        const std::string body = body_with(stored);
        EXPECT_NE(body.find(c.member), std::string::npos) << c.key << "=" << c.stored << "\n" << body;
    }
}

TEST(UploadTimes, SyncTimeHasANumericZeroOffsetAndTheFewestFractionDigits) {
    EXPECT_EQ(format_sync_time(utc(2026, 12, 16, 8, 0, 1)), "2026-12-16T08:00:01+00:00");
    EXPECT_EQ(format_sync_time(utc(2026, 12, 16, 8, 0, 1, 500000000)), "2026-12-16T08:00:01.500+00:00");
    EXPECT_EQ(format_sync_time(utc(2026, 12, 16, 8, 0, 1, 1000)), "2026-12-16T08:00:01.000001+00:00");
    EXPECT_EQ(format_sync_time(utc(2026, 12, 16, 8, 0, 1, 7)), "2026-12-16T08:00:01.000000007+00:00");
    EXPECT_EQ(upload_signed_text("id", utc(2026, 12, 16, 23, 59, 59)), "id:2026-12-16");
    EXPECT_EQ(upload_signed_text("id", utc(2026, 12, 17)), "id:2026-12-17");
}

TEST_F(UsageUploadTest, NoCountersSendsNothingButCountsAsASync) {
    UsageUpload upload(analytics_, settings_, options(server_));
    log::Capture logs;
    flush(upload);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(logs.count(log::Level::debug, "📊 Analytics flushed to server"), 1u);
    EXPECT_EQ(meta("last_sync_at"), "2026-12-16T23:30:05+00:00");
    EXPECT_FALSE(meta("ed25519_private_key"));  // the seed comes with the first real upload
}

TEST_F(UsageUploadTest, ErrorStatusesAreWarnedAndStoreNothingOthersSucceed) {
    add_counter("app_sessions_total", 1);
    UsageUpload upload(analytics_, settings_, options(server_));
    struct Case {
        int status;
        std::string warning;  // empty: success
    } const cases[] = {
        {500, "📊 Analytics flush failed (will retry next time): Server answered 500 Internal Server Error"},
        {404, "📊 Analytics flush failed (will retry next time): Server answered 404 Not Found"},
        {503, "📊 Analytics flush failed (will retry next time): Server answered 503 Service Unavailable"},
        {204, ""},
        {200, ""},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_TRUE(analytics_->set_meta("last_sync_at", "before"));
        status_ = c.status;
        log::Capture logs;
        flush(upload);
        EXPECT_EQ(server_.requests().size(), ++sent);
        if (c.warning.empty()) {
            EXPECT_EQ(logs.count(log::Level::debug, "📊 Analytics flushed to server"), 1u);
            EXPECT_EQ(meta("last_sync_at"), "2026-12-16T23:30:05+00:00");
        } else {
            EXPECT_EQ(logs.count(log::Level::warn, c.warning), 1u);
            EXPECT_EQ(meta("last_sync_at"), "before");
        }
    }
}

TEST_F(UsageUploadTest, ServerThatNeverAnswersTimesOut) {
    add_counter("app_sessions_total", 1);
    HttpsServer silent(authority_, [](const HttpsRequest&) { return HttpsReply{.hang = true}; });
    auto o = options(silent);
    o.timeout = std::chrono::seconds(1);
    UsageUpload upload(analytics_, settings_, o);
    log::Capture logs;
    flush(upload);
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "📊 Analytics flush failed (will retry next time): Upload "
                                                      "request failed: Operation timed out"),
              1u);
    EXPECT_FALSE(meta("last_sync_at"));
}

TEST_F(UsageUploadTest, NoServerListeningIsAWarning) {
    add_counter("app_sessions_total", 1);
    auto o = options(server_);
    o.server_url = "https://127.0.0.1:1";
    UsageUpload upload(analytics_, settings_, o);
    log::Capture logs;
    flush(upload);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "📊 Analytics flush failed (will retry next time): Upload "
                                                      "request failed"),
              1u);
    EXPECT_FALSE(meta("last_sync_at"));
}

TEST_F(UsageUploadTest, UnusableStoredSeedIsReplacedAndAUsableOneKept) {
    add_counter("app_sessions_total", 1);
    UsageUpload upload(analytics_, settings_, options(server_));
    const std::string valid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    struct Case {
        std::string stored;
        bool kept;
    } const cases[] = {
        {valid.substr(1), false},            // 63 characters
        {"g" + valid.substr(1), false},      // not hexadecimal
        {valid.substr(2), false},            // 31 bytes
        {valid + "00", false},               // 33 bytes
        {"", false},
        {upper, true},
        {valid, true},
    };
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(analytics_->set_meta("ed25519_private_key", c.stored));
        flush(upload);
        ASSERT_EQ(server_.requests().size(), ++sent);
        const auto stored = meta("ed25519_private_key");
        ASSERT_TRUE(stored);
        const std::string pubkey = server_.requests().back().headers.at("x-analytics-pubkey");
        EXPECT_EQ(pubkey, test::public_key_of_seed(*stored));
        if (c.kept) {
            EXPECT_EQ(*stored, c.stored);
        } else {
            EXPECT_NE(*stored, c.stored);
            EXPECT_EQ(stored->size(), 64u);
            EXPECT_EQ(stored->find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
}

TEST_F(UsageUploadTest, SeedThatCannotBeStoredMeansNoUpload) {
    add_counter("app_sessions_total", 1);
    exec("CREATE TRIGGER no_seed BEFORE INSERT ON analytics_meta WHEN NEW.key = 'ed25519_private_key' "
         "BEGIN SELECT RAISE(ABORT, 'read-only meta'); END;");
    UsageUpload upload(analytics_, settings_, options(server_));
    for (int i = 0; i < 2; ++i) {
        log::Capture logs;
        flush(upload);
        EXPECT_EQ(logs.count_containing(log::Level::warn,
                                        "📊 Analytics flush failed (will retry next time): Failed to store the "
                                        "signing key: read-only meta"),
                  1u);
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(meta("ed25519_private_key"));
    EXPECT_FALSE(meta("last_sync_at"));
}

TEST_F(UsageUploadTest, SeedThatCannotBeReadIsNeverReplaced) {
    add_counter("app_sessions_total", 1);
    exec("INSERT INTO analytics_meta (key, value) VALUES ('ed25519_private_key', NULL)");
    UsageUpload upload(analytics_, settings_, options(server_));
    log::Capture logs;
    flush(upload);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to read the signing key"), 1u);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM analytics_meta WHERE key = 'ed25519_private_key' AND value IS NULL"), 1);
}

TEST_F(UsageUploadTest, DailyTaskUploadsAfterItsDelayThenEveryPeriod) {
    add_counter("app_sessions_total", 1);
    auto o = options(server_);
    o.start_delay = std::chrono::milliseconds(10);
    o.period = std::chrono::milliseconds(100);
    auto upload = std::make_shared<UsageUpload>(analytics_, settings_, o);
    spawn(upload->run_sync_task());
    // The shutdown flush may run while the task lives; each takes its turn and all arrive.
    runtime_.block_on(upload->flush());
    EXPECT_TRUE(server_.wait_for_requests(3));
    runtime_.shutdown();
}

TEST(MakerServer, EnvironmentReplacesTheBuiltInAddressAndOnlyHttpsIsUsed) {
    test::ScopedEnv env;
    env.set(kMakerServerVariable, "https://updates.example.test/");
    EXPECT_EQ(maker_server_url(), "https://updates.example.test/");
    EXPECT_EQ(maker_endpoint("https://updates.example.test/", kUploadPath).value_or(""),
              "https://updates.example.test/api/v1/analytics/sync");
    env.set(kMakerServerVariable, "");
    EXPECT_EQ(maker_server_url(), std::nullopt);

    for (const char* refused : {"http://example.test", "file:///etc/passwd", "https://", "https:///path",
                                "https://host name", "ftp://example.test", "https://user@:443"})
        EXPECT_FALSE(maker_endpoint(refused, kUploadPath)) << refused;
    EXPECT_TRUE(maker_endpoint("HTTPS://Example.test:8443", kUploadPath));
}

TEST_F(UsageUploadTest, WithoutAnAddressNothingStartsAndOneDebugLineSaysSo) {
    add_counter("app_sessions_total", 1);
    env_.set(kMakerServerVariable, "");
    log::Capture logs;
    EXPECT_EQ(start_usage_upload(runtime_, analytics_, settings_), nullptr);
    EXPECT_EQ(logs.count(log::Level::debug, "📊 Usage upload off: no server address"), 1u);
    EXPECT_EQ(logs.records().size(), 1u);
    runtime_.block_on(flush_usage_upload(nullptr));  // the shutdown step's call with nothing started
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace moxu::telemetry
