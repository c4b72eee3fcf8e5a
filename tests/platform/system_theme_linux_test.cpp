// The desktop's colour scheme and GTK's app mode, read and set for real: a desktop portal that
// the test runs on a bus of its own, GSettings over its memory backend with the installed
// schemas, and GTK on the test session's X server.

#include "platform/system_theme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "themes/themes.h"

namespace moxu {
namespace {

using test::PrivateBus;

// The settings part of a desktop portal on its own thread and connection. A current portal
// answers ReadOne with the value; an old one has only Read, which wraps it once more.
class FakePortal {
public:
    FakePortal(const std::string& address, guint32 color_scheme, bool old_portal)
        : address_(address), color_scheme_(color_scheme), old_portal_(old_portal) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::starting; });
    }
    ~FakePortal() {
        if (context_ != nullptr) {
            g_main_context_invoke(
                context_,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        thread_.join();
    }
    bool running() const { return state_ == State::running; }

private:
    enum class State { starting, running, failed };

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        const std::string xml = std::string(R"(<node><interface name="org.freedesktop.portal.Settings">)") +
                                (old_portal_ ? "" : R"(<method name="ReadOne"><arg type="s" direction="in"/>
                                   <arg type="s" direction="in"/><arg type="v" direction="out"/></method>)") +
                                R"(<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                                   <arg type="v" direction="out"/></method></interface></node>)";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        guint registration = 0;
        bool owned = false;
        if (conn != nullptr && info != nullptr) {
            static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
            registration = g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop",
                                                             info->interfaces[0], &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(mutex_);
            state_ = owned ? State::running : State::failed;
        }
        cv_.notify_all();
        if (owned) g_main_loop_run(loop_);
        if (registration != 0) g_dbus_connection_unregister_object(conn, registration);
        if (conn != nullptr) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        if (info != nullptr) g_dbus_node_info_unref(info);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<FakePortal*>(self_ptr);
        const gchar *ns = nullptr, *key = nullptr;
        g_variant_get(params, "(&s&s)", &ns, &key);
        if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        GVariant* value = g_variant_new_uint32(self->color_scheme_);
        if (std::string(method) == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    std::string address_;
    guint32 color_scheme_;
    bool old_portal_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::starting;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

class SystemThemeLinux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        // Settings live in memory for this process only; the real user's stay untouched.
        home_.env().set("GSETTINGS_BACKEND", "memory");
    }
    static void set_gnome_color_scheme(const char* value) {
        GSettings* settings = g_settings_new("org.gnome.desktop.interface");
        ASSERT_TRUE(g_settings_set_string(settings, "color-scheme", value));
        g_object_unref(settings);
    }

    test::TempHome home_;
    PrivateBus bus_;
};

struct PortalCase {
    const char* name;
    guint32 color_scheme;  // 0 no preference, 1 prefer dark, 2 prefer light
    bool old_portal;
    std::uint32_t expected;
};

void PrintTo(const PortalCase& c, std::ostream* os) { *os << c.name; }

class SystemThemePortal : public SystemThemeLinux, public ::testing::WithParamInterface<PortalCase> {};

TEST_P(SystemThemePortal, PortalColourSchemeDecides) {
    const auto& c = GetParam();
    // GSettings says the opposite of dark so only the portal can make the answer dark.
    set_gnome_color_scheme("prefer-light");
    FakePortal portal(bus_.address(), c.color_scheme, c.old_portal);
    ASSERT_TRUE(portal.running());
    auto value = platform::desktop_system_theme()->read_apps_use_light_theme();
    ASSERT_TRUE(value) << value.error().render();
    EXPECT_EQ(*value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemThemePortal,
                         ::testing::Values(PortalCase{"PreferDark", 1, false, 0},
                                           PortalCase{"PreferLight", 2, false, 1},
                                           PortalCase{"NoPreference", 0, false, 1},
                                           PortalCase{"OldPortalPreferDark", 1, true, 0},
                                           PortalCase{"OldPortalPreferLight", 2, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemThemeLinux, WithoutPortalGnomeSettingDecides) {
    set_gnome_color_scheme("prefer-dark");
    auto dark = platform::desktop_system_theme()->read_apps_use_light_theme();
    ASSERT_TRUE(dark) << dark.error().render();
    EXPECT_EQ(*dark, 0u);
    set_gnome_color_scheme("default");
    auto light = platform::desktop_system_theme()->read_apps_use_light_theme();
    ASSERT_TRUE(light) << light.error().render();
    EXPECT_EQ(*light, 1u);
}

TEST_F(SystemThemeLinux, WithoutPortalOrSchemaTheReadFailsAndTheThemeIsLight) {
    // No schema anywhere GSettings looks.
    home_.env().set("XDG_DATA_DIRS", home_.path().string());
    home_.env().unset("GSETTINGS_SCHEMA_DIR");
    auto value = platform::desktop_system_theme()->read_apps_use_light_theme();
    ASSERT_FALSE(value);
    log::Capture logs;
    EXPECT_EQ(resolve_theme(ThemePreference::System), ResolvedTheme::Light);
    EXPECT_EQ(logs.count(log::Level::warn, "⚠️ Failed to read system theme from registry, defaulting to LIGHT"), 1u);
}

TEST_F(SystemThemeLinux, AppModeWithoutGtkIsRefused) {
    auto status = platform::desktop_system_theme()->set_app_dark_mode(true);
    EXPECT_FALSE(status);
}

TEST_F(SystemThemeLinux, ThemeManagerFollowsTheDesktopAndSetsGtkDarkMode) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display for GTK";
    FakePortal portal(bus_.address(), 1, false);
    ASSERT_TRUE(portal.running());
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    auto prefers_dark = [&] {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark == TRUE;
    };

    log::Capture logs;
    auto manager = ThemeManager::create(ThemePreference::System);
    EXPECT_EQ(manager->resolved_theme(), ResolvedTheme::Dark);
    EXPECT_TRUE(prefers_dark());
    EXPECT_EQ(logs.count(log::Level::info, "Theme applied successfully via SetPreferredAppMode"), 1u);

    manager->set_theme(ThemePreference::Light);
    EXPECT_FALSE(prefers_dark());
}

TEST_F(SystemThemeLinux, AppModeFromAnotherThreadIsMadeByTheMainLoop) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display for GTK";
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    GMainContext* main_context = g_main_context_default();
    // This thread runs GTK; a worker asks for dark while it holds the main context.
    ASSERT_TRUE(g_main_context_acquire(main_context));
    std::thread worker([] { EXPECT_TRUE(platform::desktop_system_theme()->set_app_dark_mode(true)); });
    worker.join();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_FALSE(dark) << "changed off the GTK thread";
    while (g_main_context_iteration(main_context, FALSE)) {
    }
    g_main_context_release(main_context);
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
}

}  // namespace
}  // namespace moxu
