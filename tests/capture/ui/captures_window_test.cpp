#include "capture/ui/captures_window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "database/repository_fixture.h"
#include "image/image_io.h"
#include "support/gtk_test.h"
#include "ui/widgets.h"
#include "support/command_output.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1773144000;

std::vector<uint8_t> png(uint32_t w, uint32_t h) {
    RgbaImage image(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = static_cast<uint8_t>(i / 4 % 251);
        image.pixels[i + 3] = 255;
    }
    auto bytes = image_io::encode_png(image);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

std::string run(const std::string& command) { return test::command_output(command); }

class CapturesWindowTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        env_.set("TZ", "BRT3");  // UTC-3 all year: kNow is 09:00
        tzset();
        clock_.set_unix(kNow);
        captures_ = std::make_shared<database::CapturesRepository>(connection_, [this] { return now_; });
        themes_ = ThemeManager::create(ThemePreference::Light);
        localization_ = *LocalizationManager::create(Language::English);
    }

    void TearDown() override {
        if (GtkWidget* w = ClipboardImagesWindow::widget()) gtk_widget_destroy(w);
        test::pump();
    }

    void toggle(std::chrono::milliseconds after = 1000ms, uint64_t limit = 50) {
        clock_.advance(after);
        ClipboardImagesWindow::toggle(captures_, themes_, limit, localization_, clipboard_);
        test::pump();
    }

    void store(const std::string& id, int64_t at, int32_t w, int32_t h, std::optional<std::vector<uint8_t>> thumbnail,
               std::vector<uint8_t> image = {}, std::optional<std::string> file = std::nullopt) {
        database::CaptureRecord r;
        r.id = id;
        r.timestamp = at;
        r.width = w;
        r.height = h;
        r.thumbnail_data = std::move(thumbnail);
        r.image_data = std::move(image);
        r.size_bytes = static_cast<int64_t>(r.image_data.size());
        r.file_path = std::move(file);
        auto saved = captures_->save(r);
        ASSERT_TRUE(saved) << saved.error().render();
    }

    GtkWidget* w(std::string_view name) { return test::find(ClipboardImagesWindow::widget(), name); }
    GtkFlowBox* grid() { return GTK_FLOW_BOX(w("captures_grid")); }
    std::vector<GtkWidget*> cells() { return test::children(GTK_WIDGET(grid())); }
    void select(size_t i) { gtk_flow_box_select_child(grid(), GTK_FLOW_BOX_CHILD(cells().at(i))); }

    static std::pair<int, int> size_of(GtkWidget* image) {
        GdkPixbuf* pixbuf = GTK_IS_IMAGE(image) ? gtk_image_get_pixbuf(GTK_IMAGE(image)) : ui::fitted_picture_get(image);
        if (!pixbuf) return {0, 0};
        return {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    }

    test::TestClock clock_;
    int64_t now_ = kNow;
    std::shared_ptr<database::CapturesRepository> captures_;
    std::shared_ptr<ThemeManager> themes_;
    std::shared_ptr<LocalizationManager> localization_;
    std::shared_ptr<SystemClipboard> clipboard_;
};

TEST_F(CapturesWindowTest, ToggleDebounceAt300And500Ms) {
    toggle();
    GtkWidget* window = ClipboardImagesWindow::widget();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(ClipboardImagesWindow::is_open());
    EXPECT_EQ(test::label_text(w("captures_message")), "No captures yet");

    toggle(300ms);  // ignored
    EXPECT_EQ(ClipboardImagesWindow::widget(), window);
    test::pump_until([] { return false; }, 250ms);
    EXPECT_EQ(ClipboardImagesWindow::widget(), window);

    toggle(500ms);  // closes within the close poll
    EXPECT_TRUE(test::pump_until([] { return ClipboardImagesWindow::widget() == nullptr; }));
    EXPECT_FALSE(ClipboardImagesWindow::is_open());

    toggle(500ms);  // a new window
    EXPECT_NE(ClipboardImagesWindow::widget(), nullptr);
}

TEST_F(CapturesWindowTest, ShowsTheNewestCapturesUpToTheLimit) {
    const auto thumb = png(150, 84);
    for (int i = 0; i < 60; ++i) store("c" + std::to_string(i), kNow - 3600 + i * 60, 1000 + i, 500, thumb);
    toggle();
    auto all = cells();
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(test::label_text(test::find(all.front(), "captures_info")), "today 08:59\n1059x500");
    EXPECT_EQ(test::label_text(test::find(all.back(), "captures_info")), "today 08:10\n1010x500");
    EXPECT_EQ(size_of(test::find(all.front(), "captures_thumbnail")), std::make_pair(150, 84));
}

TEST_F(CapturesWindowTest, ThumbnailFromTheFileOrNoPreview) {
    test::TempDir dir;
    const auto file = dir / "shot.png";
    {
        const auto bytes = png(1920, 1080);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    store("from-file", kNow - 20, 1920, 1080, std::nullopt, {}, file.string());
    store("gone", kNow - 10, 1920, 1080, std::nullopt, {}, (dir / "missing.png").string());
    toggle();
    auto all = cells();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(test::find(all[0], "captures_no_preview"), nullptr);
    EXPECT_EQ(test::find(all[0], "captures_thumbnail"), nullptr);
    EXPECT_EQ(size_of(test::find(all[1], "captures_thumbnail")), std::make_pair(150, 84));

    // Selecting the missing one leaves the preview empty.
    select(0);
    EXPECT_EQ(size_of(w("captures_preview")), std::make_pair(0, 0));
    select(1);
    EXPECT_EQ(size_of(w("captures_preview")), std::make_pair(400, 225));
}

TEST_F(CapturesWindowTest, PreviewFitsInto400) {
    store("big", kNow - 20, 1000, 1000, png(150, 150), png(1000, 1000));
    store("small", kNow - 10, 300, 200, png(150, 100), png(300, 200));
    toggle();
    select(1);
    EXPECT_EQ(size_of(w("captures_preview")), std::make_pair(400, 400));
    select(0);
    EXPECT_EQ(size_of(w("captures_preview")), std::make_pair(300, 200));
}

// An image in three bands across its longer side: red at the start, green, blue at the end.
std::vector<uint8_t> banded_png(uint32_t w, uint32_t h) {
    RgbaImage image(w, h);
    const bool tall = h >= w;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t at = tall ? y * 3 / h : x * 3 / w;
            uint8_t* p = &image.pixels[(size_t(y) * w + x) * 4];
            p[0] = at == 0 ? 255 : 0;
            p[1] = at == 1 ? 255 : 0;
            p[2] = at == 2 ? 255 : 0;
            p[3] = 255;
        }
    auto bytes = image_io::encode_png(image);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

// The colours the window shows inside `widget`, as drawn on the screen.
struct Shown {
    bool red = false, green = false, blue = false;
};
Shown colours_in(GtkWidget* window, GtkWidget* widget) {
    const int w = gtk_widget_get_allocated_width(window);
    const int h = gtk_widget_get_allocated_height(window);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    int x0 = 0, y0 = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x0, &y0);
    const int x1 = std::min(w, x0 + gtk_widget_get_allocated_width(widget));
    const int y1 = std::min(h, y0 + gtk_widget_get_allocated_height(widget));
    Shown shown;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = std::max(0, y0); y < y1; ++y)
        for (int x = std::max(0, x0); x < x1; ++x) {
            const uint32_t v = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xffffff;
            shown.red |= v == 0xff0000;
            shown.green |= v == 0x00ff00;
            shown.blue |= v == 0x0000ff;
        }
    cairo_surface_destroy(surface);
    return shown;
}

// Lets the window take its size and lay out what changed.
void settle(GtkWidget* window) {
    test::pump_until([] { return false; }, 150ms);
    gtk_container_check_resize(GTK_CONTAINER(window));
}

// Tall, square and wide captures show whole (both ends of the image) in the preview and in their
// card; a second row of cards is reachable through a scrollbar that shows.
TEST_F(CapturesWindowTest, ShowsEveryCaptureWholeAndEveryCardReachable) {
    for (int i = 0; i < 9; ++i) store("filler" + std::to_string(i), kNow - 1000 + i, 64, 64, png(64, 64), png(64, 64));
    store("wide", kNow - 30, 1600, 400, banded_png(150, 37), banded_png(1600, 400));
    store("square", kNow - 20, 600, 600, banded_png(150, 150), banded_png(600, 600));
    store("tall", kNow - 10, 300, 900, banded_png(50, 150), banded_png(300, 900));
    toggle();
    GtkWidget* window = ClipboardImagesWindow::widget();
    ASSERT_NE(window, nullptr);
    settle(window);
    for (size_t i = 0; i < 3; ++i) {
        select(i);
        settle(window);
        const Shown preview = colours_in(window, w("captures_preview"));
        EXPECT_TRUE(preview.red && preview.green && preview.blue) << "preview " << i;
        const Shown card = colours_in(window, test::find(cells()[i], "captures_thumbnail"));
        EXPECT_TRUE(card.red && card.green && card.blue) << "card " << i;
    }

    GtkWidget* scroller = w("captures_grid_scroll");
    ASSERT_NE(scroller, nullptr);
    EXPECT_FALSE(gtk_scrolled_window_get_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller)));
    GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroller));
    EXPECT_TRUE(gtk_widget_get_mapped(bar) && gtk_widget_get_allocated_width(bar) > 1);
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    gtk_adjustment_set_value(v, gtk_adjustment_get_upper(v));
    settle(window);
    GtkWidget* last = cells().back();
    int y = 0, x = 0;
    gtk_widget_translate_coordinates(last, scroller, 0, 0, &x, &y);
    EXPECT_GE(y, 0);
    EXPECT_LE(y + gtk_widget_get_allocated_height(last), gtk_widget_get_allocated_height(scroller));
}

TEST_F(CapturesWindowTest, EscapeClosesTheWindow) {
    toggle();
    GtkWidget* window = ClipboardImagesWindow::widget();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(test::press_key(window, GDK_KEY_Escape));
    EXPECT_TRUE(test::pump_until([] { return ClipboardImagesWindow::widget() == nullptr; }));
    EXPECT_FALSE(ClipboardImagesWindow::is_open());
}

TEST_F(CapturesWindowTest, DeleteRemovesTheRowAndItsCell) {
    store("a", kNow - 20, 10, 10, png(10, 10));
    store("b", kNow - 10, 20, 20, png(20, 20));
    toggle();
    select(0);
    gtk_button_clicked(GTK_BUTTON(w("captures_delete_button")));
    auto all = cells();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(test::label_text(test::find(all[0], "captures_info")), "today 08:59\n10x10");
    auto gone = captures_->get_by_id("b");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    // The last one goes too; the grid stays empty without the empty-history label.
    select(0);
    gtk_button_clicked(GTK_BUTTON(w("captures_delete_button")));
    EXPECT_TRUE(cells().empty());
}

TEST_F(CapturesWindowTest, DoubleClickTouchesCopiesAPngAndCloses) {
    auto opened = open_system_clipboard();
    ASSERT_TRUE(opened) << opened.error().render();
    clipboard_ = std::move(*opened);
    store("older", kNow - 100, 64, 48, png(64, 48), png(64, 48));
    store("newer", kNow - 50, 32, 32, png(32, 32), png(32, 32));
    toggle();
    select(1);
    now_ = kNow + 5;
    test::press_button(GTK_WIDGET(grid()), GDK_BUTTON_PRESS);  // a single press does nothing
    EXPECT_NE(ClipboardImagesWindow::widget(), nullptr);
    test::press_button(GTK_WIDGET(grid()), GDK_2BUTTON_PRESS);
    test::pump();
    EXPECT_EQ(ClipboardImagesWindow::widget(), nullptr);
    auto touched = captures_->get_by_id("older");
    ASSERT_TRUE(touched && *touched);
    EXPECT_EQ((*touched)->timestamp, kNow + 5);

    EXPECT_NE(run("xclip -selection clipboard -t TARGETS -o").find("image/png"), std::string::npos);
    const std::string served = run("xclip -selection clipboard -t image/png -o");
    auto decoded = image_io::decode(std::span(reinterpret_cast<const uint8_t*>(served.data()), served.size()));
    ASSERT_TRUE(decoded) << decoded.error().render();
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 48u);

    // Opened again, the capture copied last comes first.
    toggle();
    EXPECT_EQ(test::label_text(test::find(cells().front(), "captures_info")), "today 09:00\n64x48");
}

}  // namespace
}  // namespace moxu
