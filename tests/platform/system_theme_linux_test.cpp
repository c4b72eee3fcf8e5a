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
#include "support/bus_service.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "themes/themes.h"

namespace moxu {
namespace {

using test::PrivateBus;

// The settings part of a desktop portal on its own thread and connection. A current portal
// answers ReadOne with the value; an old one has only Read, which wraps it once more.
class FakePortal : public test::BusService {
public:
    FakePortal(const std::string& address, guint32 color_scheme, bool old_portal)
        : BusService(address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     introspection(old_portal)),
          color_scheme_(color_scheme) {
        start();
    }
    ~FakePortal() override { stop(); }

private:
    static std::string introspection(bool old_portal) {
        return std::string(R"(<node><interface name="org.freedesktop.portal.Settings">)") +
               (old_portal ? "" : R"(<method name="ReadOne"><arg type="s" direction="in"/>
                                   <arg type="s" direction="in"/><arg type="v" direction="out"/></method>)") +
               R"(<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
                                   <arg type="v" direction="out"/></method></interface></node>)";
    }

    void on_method(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) override {
        const gchar *ns = nullptr, *key = nullptr;
        g_variant_get(params, "(&s&s)", &ns, &key);
        if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        GVariant* value = g_variant_new_uint32(color_scheme_);
        if (method == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }

    guint32 color_scheme_;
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
