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
#include "support/bus_service.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

using test::PrivateBus;

struct NotifyCall {
    std::string app_name;
    guint32 replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // name -> printed value
    gint32 expire_timeout = 0;
};

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// A notification server on its own thread and connection, as a desktop's would be: it owns
// org.freedesktop.Notifications and records every Notify call.
class NotificationServer : public test::BusService {
public:
    explicit NotificationServer(const std::string& address)
        : BusService(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kIntrospection) {
        start();
    }
    ~NotificationServer() override { stop(); }
    std::vector<NotifyCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) override {
        if (method == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            return;
        }
        NotifyCall call;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions, &hints,
                      &call.expire_timeout);
        call.app_name = app;
        call.icon = icon;
        call.summary = summary;
        call.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
        const gchar* name = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(hints, "{&sv}", &name, &value)) {
            gchar* printed = g_variant_print(value, FALSE);
            call.hints[name] = printed;
            g_free(printed);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        guint32 id = 0;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
            id = static_cast<guint32>(calls_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    std::vector<NotifyCall> calls_;
};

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
        {"<b>Tom & \"Jerry\"</b>", "a < b > c & 'd'", "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;",
         "a &lt; b &gt; c &amp; &apos;d&apos;"},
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
