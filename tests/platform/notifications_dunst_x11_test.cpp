// Notifications as a real notification server shows them: Debian's dunst on the test display,
// on a bus of the test's own, printing each notification it gets.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/notifications.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;

bool name_has_owner(const std::string& address, const char* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

TEST(NotificationsDunst, TitleArrivesAsWrittenAndTheBodyIsEscapedForMarkup) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::TempDir dir;
    const auto out = dir / "dunst.txt";
    const pid_t dunst = ::fork();
    ASSERT_GE(dunst, 0);
    if (dunst == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execlp("dunst", "dunst", "-print", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool up = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !up && std::chrono::steady_clock::now() < deadline;)
        up = name_has_owner(bus.address(), "org.freedesktop.Notifications") || (std::this_thread::sleep_for(20ms), false);
    ASSERT_TRUE(up) << "dunst did not take the notification service";

    ASSERT_TRUE(show_notification("A & B", "x < y"));
    std::string printed;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         printed.find("body:") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        printed = test::read_file(out);
    }
    ::kill(dunst, SIGTERM);
    ::waitpid(dunst, nullptr, 0);
    EXPECT_NE(printed.find("summary: 'A & B'"), std::string::npos) << printed;
    EXPECT_NE(printed.find("body: 'x &lt; y'"), std::string::npos) << printed;
}

}  // namespace
}  // namespace moxu
