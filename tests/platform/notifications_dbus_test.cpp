// Desktop notifications against a notification service that the test itself runs on a bus of
// its own, so that tests running side by side never see each other's service.

#include "platform/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

using test::PrivateBus;

using test::NotificationServer;

class Notifications : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start"; }
    PrivateBus bus_;
};

TEST_F(Notifications, ServiceGetsEscapedTextsThreeSecondsAndNoSound) {
    NotificationServer server(bus_.address());
    ASSERT_TRUE(server.running());

    struct Case {
        std::string title, body, summary_seen, body_seen;
    };
    const Case cases[] = {
        {"Capture Edited", "Saved as: edited_2026-03-01_14-05-09.png", "Capture Edited",
         "Saved as: edited_2026-03-01_14-05-09.png"},
        // The summary is plain text for every server; this one reads the body as markup.
        {"<b>Tom & \"Jerry\"</b>", "a < b > c & 'd'", "<b>Tom & \"Jerry\"</b>", "a &lt; b &gt; c &amp; &apos;d&apos;"},
        {"Disconnect", "Please disconnect from your Android device\nvia the Moxu Notes app", "Disconnect",
         "Please disconnect from your Android device\nvia the Moxu Notes app"},
        {"", "", "", ""},
        {"✅ Imagem Copiada", "Pronto para colar (Ctrl+V)", "✅ Imagem Copiada", "Pronto para colar (Ctrl+V)"},
    };
    for (const auto& c : cases) ASSERT_TRUE(show_notification(c.title, c.body)) << c.title;

    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].title);
        EXPECT_EQ(calls[i].summary, cases[i].summary_seen);
        EXPECT_EQ(calls[i].body, cases[i].body_seen);
        EXPECT_EQ(calls[i].expire_timeout, 3000);
        EXPECT_EQ(calls[i].replaces_id, 0u);
        EXPECT_TRUE(calls[i].actions.empty());
        EXPECT_EQ(calls[i].hints, (std::map<std::string, std::string>{{"suppress-sound", "true"}}));
    }
}

TEST_F(Notifications, BodyGoesAsItIsToAServerWithoutBodyMarkup) {
    NotificationServer server(bus_.address(), {"body", "actions"});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(show_notification("A & B", "x < y & z"));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "A & B");
    EXPECT_EQ(calls[0].body, "x < y & z");
}

TEST_F(Notifications, LoggedNotificationLogsTitleAndBodyThenShowsIt) {
    NotificationServer server(bus_.address());
    ASSERT_TRUE(server.running());
    log::Capture logs;
    ASSERT_TRUE(show_logged_notification("Error", "Capture not found"));
    EXPECT_EQ(logs.count(log::Level::info, "[Error] Capture not found"), 1u);
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Error");
    EXPECT_EQ(calls[0].body, "Capture not found");
}

TEST_F(Notifications, WithoutAServiceTheCallerGetsTheFailureAndGoesOn) {
    log::Capture logs;
    auto status = show_logged_notification("Error", "Capture not found");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to show notification");
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_NE(status.error().cause()->message().find("org.freedesktop.Notifications"), std::string::npos)
        << status.error().cause()->message();
    EXPECT_EQ(logs.count(log::Level::info, "[Error] Capture not found"), 1u);

    // A service that comes later is used: nothing was left broken by the failure.
    NotificationServer server(bus_.address());
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(show_notification("Later", "works"));
    EXPECT_EQ(server.calls().size(), 1u);
}

TEST_F(Notifications, NotificationsFromManyThreadsAllArrive) {
    NotificationServer server(bus_.address());
    ASSERT_TRUE(server.running());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                if (!show_notification("OCR Complete", std::to_string(t * 10 + i) + " chars extracted")) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(server.calls().size(), 20u);
}

TEST_F(Notifications, ChosenActionReachesItsHandlerOnceAndAClosedOneIsForgotten) {
    NotificationServer server(bus_.address());
    ASSERT_TRUE(server.running());
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> chosen;
    auto send = [&](const std::string& tag) {
        platform::DesktopNotification n{"Update available", "Version v2 is available."};
        n.app_name = "Moxu Notes";
        n.timeout = std::chrono::milliseconds(-1);
        n.actions = {{"default", "OK"}, {"open", "OK"}};
        n.on_action = [&, tag](const std::string& key) {
            std::lock_guard lock(mutex);
            chosen.push_back(tag + ":" + key);
            cv.notify_all();
        };
        return platform::send_desktop_notification(n);
    };
    ASSERT_TRUE(send("first"));
    ASSERT_TRUE(send("closed"));
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Moxu Notes");
    EXPECT_EQ(calls[0].expire_timeout, -1);
    EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "OK", "open", "OK"}));

    ASSERT_TRUE(server.close(calls[1].id));
    ASSERT_TRUE(server.invoke_action(calls[1].id, "open"));  // after its close: nobody listens
    ASSERT_TRUE(server.invoke_action(calls[0].id, "open"));
    ASSERT_TRUE(server.invoke_action(calls[0].id, "default"));  // a second answer is not a second click
    // Signals are handled in order, so once the last one's handler ran the others were seen.
    ASSERT_TRUE(send("last"));
    ASSERT_TRUE(server.invoke_action(3, "default"));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return chosen.size() >= 2; }));
    EXPECT_EQ(chosen, (std::vector<std::string>{"first:open", "last:default"}));
}

TEST(NotificationsNoBus, WithoutASessionBusTheCallerGetsTheFailure) {
    test::ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/moxu-test-bus");
    auto status = show_notification("Title", "Body");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Failed to show notification");
    EXPECT_NE(status.error().cause(), nullptr);
}

}  // namespace
}  // namespace moxu
