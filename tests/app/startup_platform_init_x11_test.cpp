#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <clocale>
#include <fcntl.h>

#include "app/program_runner.h"
#include "app/startup_platform_init.h"
#include "core/log.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;

std::string string_setting(GtkSettings* settings, const char* name) {
    gchar* value = nullptr;
    g_object_get(settings, name, &value, nullptr);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

int int_setting(GtkSettings* settings, const char* name) {
    gint value = -1;
    g_object_get(settings, name, &value, nullptr);
    return value;
}

TEST(StartupPlatformInitX11, GtkStartsWithTunedFontsAndTheCNumericLocale) {
    test::ScopedEnv env;
    // GTK takes the user's locale from here; the numeric part must come back to "C".
    env.set("LC_ALL", "C.UTF-8");
    log::Capture logs;
    ASSERT_TRUE(initialize_gtk());

    EXPECT_EQ(logs.count(log::Level::info, "Initializing GTK..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "GTK font rendering tuned (antialias/hinting)"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "GTK initialized successfully"), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, ""), 0u);

    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(int_setting(settings, "gtk-xft-antialias"), 1);
    EXPECT_EQ(int_setting(settings, "gtk-xft-hinting"), 1);
    EXPECT_EQ(string_setting(settings, "gtk-xft-hintstyle"), "hintslight");
    EXPECT_EQ(string_setting(settings, "gtk-xft-rgba"), "none");
    EXPECT_EQ(string_setting(settings, "gtk-font-name"), "Segoe UI 10");

    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C.UTF-8");
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");

    // A property this GTK does not have is skipped without complaint.
    set_gtk_int_property(settings, "gtk-no-such-property");
    set_gtk_string_property(settings, "gtk-no-such-property", "x");
}

TEST(StartupPlatformInitX11, ProgramInitialisesGtkOnTheDisplay) {
    test::TempHome home;
    test::PrivateBus bus;  // nothing to activate: no keyring daemon is left behind
    home.env().set("NO_COLOR", "1");
    home.env().set("MOXU_TESSDATA_BASE_URL", "http://127.0.0.1:9/");
    home.env().set("MOXU_MAKER_SERVER_URL", "");
    // The program goes on running after its start-up (a first run may sit in the setup wizard).
    test::RunningProgram program({MOXU_TRAY_EXECUTABLE}, home.path());
    EXPECT_TRUE(program.wait_for_output("GTK initialized successfully")) << program.out();
    (void)program.stop(SIGKILL);
    EXPECT_EQ(program.out().find("GTK initialization failed"), std::string::npos) << program.out();
}

}  // namespace
}  // namespace moxu::app
