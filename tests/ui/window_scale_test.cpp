// The windows on a screen of window scale 2 (GDK_SCALE=2, as a HiDPI desktop sets it): their
// icons and the pairing code are pictures of the device's pixels, not 1x pictures the toolkit
// stretches soft.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <set>

#include "clipboard/clipboard_cache.h"
#include "clipboard/ui/clipboard_window.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "phone_link/socket_server.h"
#include "phone_link/ui/connection_window.h"
#include "support/gtk_test.h"
#include "themes/themes.h"
#include "ui/settings/settings_window.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {
// Before the toolkit opens the display, as the desktop's session would have it.
const bool scaled_screen = setenv("GDK_SCALE", "2", 1) == 0;
}  // namespace

namespace moxu {
namespace {

struct Drawn {
    int width = 0;
    int height = 0;
    double scale = 0;
};

// What an image widget holds: the picture's device pixels and the scale it is drawn at.
Drawn drawn(GtkWidget* image) {
    if (!image || !GTK_IS_IMAGE(image)) return {};
    if (gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF) {
        GdkPixbuf* p = gtk_image_get_pixbuf(GTK_IMAGE(image));
        return {gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), 1};
    }
    if (gtk_image_get_storage_type(GTK_IMAGE(image)) != GTK_IMAGE_SURFACE) return {};
    cairo_surface_t* surface = nullptr;
    g_object_get(image, "surface", &surface, nullptr);
    if (!surface) return {};
    Drawn d;
    double sx = 0, sy = 0;
    cairo_surface_get_device_scale(surface, &sx, &sy);
    d.scale = sx;
    d.width = cairo_image_surface_get_width(surface);
    d.height = cairo_image_surface_get_height(surface);
    cairo_surface_destroy(surface);
    return d;
}

GtkWidget* image_in(GtkWidget* root) {
    std::function<GtkWidget*(GtkWidget*)> walk = [&](GtkWidget* w) -> GtkWidget* {
        if (GTK_IS_IMAGE(w)) return w;
        if (!GTK_IS_CONTAINER(w)) return nullptr;
        GtkWidget* found = nullptr;
        for (GtkWidget* c : test::children(w))
            if (!found) found = walk(c);
        return found;
    };
    return walk(root);
}

class WindowScaleTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        ASSERT_TRUE(scaled_screen);
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        clipboard_ = std::make_shared<database::ClipboardRepository>(connection_);
        localization_ = *LocalizationManager::create(Language::English);
        themes_ = ThemeManager::create(ThemePreference::Dark);
    }
    void TearDown() override {
        if (GtkWidget* w = ui::settings::settings_window_widget()) gtk_widget_destroy(w);
        if (GtkWidget* w = connection_window::window()) gtk_widget_destroy(w);
        if (GtkWidget* w = clipboard_window_widget()) gtk_widget_destroy(w);
        test::pump();
    }

    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::ClipboardRepository> clipboard_;
    std::shared_ptr<LocalizationManager> localization_;
    std::shared_ptr<ThemeManager> themes_;
    test::TestClock clock_;
};

TEST_F(WindowScaleTest, IconsArePicturesOfTheDevicesPixels) {
    ui::settings::SettingsWindowContext ctx;
    ctx.settings = settings_;
    ctx.clipboard = clipboard_;
    ctx.localization = localization_;
    ctx.themes = themes_;
    ASSERT_TRUE(ui::settings::open_settings_window(ctx));
    GtkWidget* settings = ui::settings::settings_window_widget();
    ASSERT_EQ(gtk_widget_get_scale_factor(settings), 2);
    for (const char* row : {"settings_sidebar_row_general", "settings_sidebar_row_about"}) {
        const Drawn icon = drawn(image_in(test::find(settings, row)));
        EXPECT_EQ(icon.scale, 2) << row;
        EXPECT_EQ(icon.width, 40) << row;  // 20 logical pixels
    }
    const Drawn save = drawn(gtk_button_get_image(GTK_BUTTON(test::find(settings, "settings_save_btn"))));
    EXPECT_EQ(save.scale, 2);
    EXPECT_EQ(save.width, 40);

    ClipboardWindowContext clip;
    clip.clipboard = clipboard_;
    clip.settings = settings_;
    clip.themes = themes_;
    clip.localization = localization_;
    clip.cache = std::make_shared<ClipboardCache>(10);
    clock_.advance(std::chrono::seconds(1));
    clipboard_window_open(clip);
    GtkWidget* history = clipboard_window_widget();
    ASSERT_NE(history, nullptr);
    for (const char* button : {"clipboard_pin_button", "clipboard_copy_button", "clipboard_close_button"}) {
        const Drawn icon = drawn(gtk_button_get_image(GTK_BUTTON(test::find(history, button))));
        EXPECT_EQ(icon.scale, 2) << button;
        EXPECT_EQ(icon.width, 56) << button;  // 28 logical pixels
    }
}

// The pairing code stays black and white modules at 2x: no grey fringes from stretching.
TEST_F(WindowScaleTest, PairingCodeIsSharpAtTheScreensScale) {
    ConnectionWindowServices s;
    s.localization = localization_;
    s.themes = themes_;
    s.settings = settings_;
    s.pending = std::make_shared<PendingSessionId>();
    s.list_interfaces = []() -> Result<std::vector<NetworkInterface>> {
        NetworkInterface a;
        a.name = "eth0";
        a.ip = "192.168.50.2";
        return std::vector<NetworkInterface>{a};
    };
    ASSERT_TRUE(connection_window::show_connection_window(std::move(s), {false}));
    GtkWidget* image = test::find(connection_window::window(), "connection_qr_image");
    const Drawn code = drawn(image);
    EXPECT_EQ(code.scale, 2);
    EXPECT_EQ(code.width, connection_window::kQrSide * 2);

    cairo_surface_t* surface = nullptr;
    g_object_get(image, "surface", &surface, nullptr);
    ASSERT_NE(surface, nullptr);
    cairo_surface_flush(surface);
    std::set<uint32_t> colours;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(surface); ++x)
            colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff);
    cairo_surface_destroy(surface);
    EXPECT_EQ(colours, (std::set<uint32_t>{0x000000, 0xffffff}));
}

}  // namespace
}  // namespace moxu
