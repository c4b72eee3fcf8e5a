// The update notice on a private session bus with a notification server the test plays: the
// notification carries an "OK" action, and only choosing it opens the download page.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "telemetry/auto_update.h"
#include "telemetry/telemetry_test_support.h"

namespace moxu::telemetry {
namespace {

using test::HttpsReply;
using test::HttpsRequest;
using test::HttpsServer;

// The database fixture opens its key protector with no bus address; with a display GIO would
// start a bus of its own on it and keep using that one for the notice.
struct WithoutDisplay {
    WithoutDisplay() { env.unset("DISPLAY"); }
    test::ScopedEnv env;
};

class UpdateNotificationTest : public test::TelemetryTest {
protected:
    void SetUp() override {
        test::TelemetryTest::SetUp();
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        // The database fixture keeps its key away from any bus; the notice needs this one.
        env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }
    AutoUpdateOptions options() {
        AutoUpdateOptions o;
        o.server_url = server_.base_url();
        o.ca_file = authority_.ca_file();
        o.now = [] { return test::utc(2026, 12, 16, 12); };
        // Records what the shell would be asked to open.
        o.open_url = [this](const std::string& url) -> Status {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            cv_.notify_all();
            return ok();
        };
        return o;
    }

    WithoutDisplay no_display_;
    test::PrivateBus bus_;  // replaces the session bus for this test
    HttpsServer server_{authority_, [](const HttpsRequest&) {
                            return HttpsReply{200, R"({"latestVersion":"v1.0.111","downloadUrl":"https://example.test/d"})"};
                        }};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> opened_;
};

TEST_F(UpdateNotificationTest, NoticeHasAnOkActionAndChoosingItOpensTheHttpsPage) {
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());

    ASSERT_EQ(auto_update_check_once(*settings_, options()), UpdateCheckOutcome::checked);
    ASSERT_TRUE(notifications.wait_for_calls(1));
    const auto call = notifications.calls().at(0);
    EXPECT_EQ(call.app_name, "Moxu Notes");
    EXPECT_EQ(call.summary, "Update available");
    EXPECT_EQ(call.body, "Version v1.0.111 is available. Click OK to open the download page.");
    EXPECT_EQ(call.expire_timeout, -1);
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "OK", "open", "OK"}));
    {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(opened_.empty());  // shown, not opened
    }

    ASSERT_TRUE(notifications.invoke_action(call.id, "open"));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.test/d"}));
}

TEST_F(UpdateNotificationTest, WithoutANotificationServiceThePageIsNeverOpened) {
    log::Capture logs;
    ASSERT_EQ(auto_update_check_once(*settings_, options()), UpdateCheckOutcome::checked);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Auto-update: failed to show notification — "), 1u);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace moxu::telemetry
