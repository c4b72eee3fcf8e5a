#include "app/feature_windows.h"

#include <gtest/gtest.h>

#include "phone_link/ui/connection_window.h"
#include "support/gtk_test.h"
#include "ui/about_window.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu::app {
namespace {

class RecordingWindows final : public AppWindows {
public:
    explicit RecordingWindows(int* settings_opened) : settings_opened_(settings_opened) {}
    Status show_connection_window(bool) override { return fail("not here"); }
    void open_clipboard_window(std::shared_ptr<ClipboardCache>) override {}
    void toggle_captures_window(uint64_t) override {}
    Status open_settings_window() override {
        ++*settings_opened_;
        return ok();
    }
    void show_about_window() override {}
    void open_automation_editor() override {}

private:
    int* settings_opened_;
};

TEST(FeatureWindows, PairingAndAboutOpenHereAndTheRestGoesToTheOthers) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    int settings_opened = 0;
    PairingAboutServices services;
    services.localization = *LocalizationManager::create(Language::English);
    services.themes = ThemeManager::create(ThemePreference::Light);
    auto windows = with_pairing_and_about_windows(services, std::make_unique<RecordingWindows>(&settings_opened));

    ASSERT_TRUE(windows->show_connection_window(true));
    ASSERT_NE(connection_window::window(), nullptr);
    EXPECT_NE(test::find(connection_window::window(), "connection_disconnect_button"), nullptr);
    windows->show_about_window();
    ASSERT_NE(about_window::window(), nullptr);
    EXPECT_TRUE(windows->open_settings_window());
    EXPECT_EQ(settings_opened, 1);

    // Closed as a window manager closes them, both go for good (nothing keeps them hidden) and
    // open again.
    GtkWidget* connection = connection_window::window();
    GtkWidget* about = about_window::window();
    g_object_add_weak_pointer(G_OBJECT(connection), reinterpret_cast<gpointer*>(&connection));
    g_object_add_weak_pointer(G_OBJECT(about), reinterpret_cast<gpointer*>(&about));
    gtk_window_close(GTK_WINDOW(connection));
    gtk_window_close(GTK_WINDOW(about));
    EXPECT_TRUE(test::pump_until([&] { return connection == nullptr && about == nullptr; }));
    EXPECT_EQ(connection_window::window(), nullptr);
    EXPECT_EQ(about_window::window(), nullptr);
    ASSERT_TRUE(windows->show_connection_window(false));
    windows->show_about_window();
    ASSERT_NE(connection_window::window(), nullptr);
    ASSERT_NE(about_window::window(), nullptr);

    gtk_widget_destroy(connection_window::window());
    gtk_widget_destroy(about_window::window());
    test::pump();
}

}  // namespace
}  // namespace moxu::app
