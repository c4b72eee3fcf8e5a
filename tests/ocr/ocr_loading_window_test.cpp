// The OCR progress popup's rules and painting, on Cairo image surfaces: the simulated progress,
// the bar, the colours, the status line and the placement above the panel.

#include "ocr/ui/ocr_loading_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "image/image_io.h"

namespace moxu::ocr_loading_window {
namespace {

TEST(OcrLoadingWindow, ProgressClimbsToEightyEightInFortyTwoTicks) {
    std::vector<uint32_t> seen{0};
    for (int i = 0; i < 50; ++i) seen.push_back(next_progress(seen.back()));
    const std::vector<uint32_t> start{0, 5, 10, 15, 20, 23, 26, 29, 32, 35, 38, 41, 44, 47, 49};
    EXPECT_EQ(std::vector<uint32_t>(seen.begin(), seen.begin() + long(start.size())), start);
    EXPECT_EQ(seen[41], 87u);
    EXPECT_EQ(seen[42], 88u);
    EXPECT_EQ(seen[50], 88u);
    // From 70 on one per tick; the cap holds whatever the caller does.
    EXPECT_EQ(next_progress(69), 71u);
    EXPECT_EQ(next_progress(70), 71u);
    EXPECT_EQ(next_progress(87), 88u);
    EXPECT_EQ(next_progress(88), 88u);
    EXPECT_EQ(next_progress(100), 100u);
}

TEST(OcrLoadingWindow, FillWidthAndStatusLine) {
    EXPECT_EQ(fill_width(300, 50), 137);
    EXPECT_EQ(fill_width(300, 0), 0);
    EXPECT_EQ(fill_width(300, 100), 274);
    EXPECT_EQ(fill_width(20, 50), 0) << "a window narrower than the margins has no bar";
    EXPECT_EQ(fill_width(126, 1), 1);
    EXPECT_EQ(fill_width(125, 1), 0) << "below one pixel nothing is filled";

    EXPECT_EQ(status_text(0), "Aguarde alguns segundos...");
    EXPECT_EQ(status_text(87), "Aguarde alguns segundos...");
    EXPECT_EQ(status_text(88), "Modo preciso — pode demorar mais...");
    EXPECT_EQ(status_text(99), "Modo preciso — pode demorar mais...");
    EXPECT_EQ(status_text(100), "Concluído!");
}

TEST(OcrLoadingWindow, SitsAboveThePanelOnThePrimaryMonitor) {
    const ScreenRect fhd{0, 0, 1920, 1080};
    struct Case {
        ScreenRect primary;
        std::optional<ScreenRect> work_area;
        Position expected;
    } cases[] = {
        {fhd, ScreenRect{0, 0, 1920, 1032}, {1608, 938}},   // a 48-pixel panel at the bottom
        {fhd, std::nullopt, {1608, 938}},                   // no work area: room for the same panel
        {fhd, ScreenRect{0, 32, 1920, 1048}, {1608, 986}},  // a panel at the top leaves the bottom free
        {fhd, ScreenRect{0, 0, 1856, 1080}, {1544, 986}},   // a dock at the right edge
        // A work area spanning two monitors counts only on the primary one.
        {{1920, 0, 1280, 1024}, ScreenRect{0, 0, 3200, 1000}, {2888, 906}},
        {{-1280, 0, 1280, 1024}, std::nullopt, {-312, 882}},
        // A work area off the primary monitor is no help.
        {fhd, ScreenRect{1920, 0, 1280, 1000}, {1608, 938}},
        // Tiny screens keep the popup's corner on the screen.
        {{0, 0, 200, 60}, std::nullopt, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(popup_position(c.primary, c.work_area), c.expected)
            << c.primary.x << "," << c.primary.y << " " << c.primary.width << "x" << c.primary.height;
}

// Text is antialiased: its pixels lie near its colour.
bool near(uint32_t v, uint32_t target) {
    for (int shift : {0, 8, 16}) {
        const int a = int((v >> shift) & 0xFF), b = int((target >> shift) & 0xFF);
        if (std::abs(a - b) > 0x18) return false;
    }
    return true;
}

// The popup painted at `progress` into an image of its size.
class Painted {
public:
    Painted(uint32_t progress, bool dark, int width = kWidth, int height = kHeight, double scale = 1.0)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)) {
        cairo_t* cr = cairo_create(surface_);
        paint(cr, width, height, progress, dark, scale);
        cairo_destroy(cr);
        cairo_surface_flush(surface_);
    }
    ~Painted() { cairo_surface_destroy(surface_); }
    uint32_t at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }
    size_t count(int x0, int y0, int x1, int y1, const std::function<bool(uint32_t)>& match) const {
        size_t n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += match(at(x, y));
        return n;
    }

private:
    cairo_surface_t* surface_;
};

TEST(OcrLoadingWindow, PaintsBorderTrackAndFillInTheThemesColours) {
    for (bool dark : {false, true}) {
        const Palette c = palette(dark);
        const Painted p(50, dark);
        EXPECT_EQ(p.at(0, 0), c.border);
        EXPECT_EQ(p.at(kWidth - 1, kHeight - 1), c.border);
        EXPECT_EQ(p.at(5, 5), c.background);
        EXPECT_EQ(p.at(12, 40), c.border) << "bar outline";
        EXPECT_EQ(p.at(287, 40), c.border);
        // Row 35 lies inside the bar and above the percentage's glyphs.
        EXPECT_EQ(p.at(13, 35), c.fill);
        EXPECT_EQ(p.at(149, 35), c.fill) << "137 pixels from x = 13";
        EXPECT_EQ(p.at(150, 35), c.track);
        EXPECT_EQ(p.at(286, 35), c.track);
        EXPECT_EQ(p.at(13, 51), c.border) << "the fill stops inside the outline";

        const Painted empty(0, dark);
        EXPECT_EQ(empty.at(13, 35), c.track);
        // The title and the status line are drawn in their colours.
        EXPECT_GT(p.count(12, 10, 288, 28, [&](uint32_t v) { return near(v, c.title); }), 20u);
        EXPECT_GT(p.count(12, 58, 288, 78, [&](uint32_t v) { return near(v, c.status); }), 20u);
    }
    EXPECT_EQ(palette(false).background, 0xF5F5F5u);
    EXPECT_EQ(palette(true).background, 0x272727u);
}

TEST(OcrLoadingWindow, PercentageTurnsWhiteFromTwentyOnePercent) {
    const auto white = [](uint32_t v) { return near(v, 0xFFFFFF); };
    const auto title = [](uint32_t v) { return near(v, palette(false).title); };
    const Painted at20(20, false), at21(21, false);
    EXPECT_EQ(at20.count(12, 34, 288, 52, white), 0u);
    EXPECT_GT(at20.count(12, 34, 288, 52, title), 10u);
    EXPECT_GT(at21.count(12, 34, 288, 52, white), 10u);
    EXPECT_EQ(at21.count(12, 34, 288, 52, title), 0u);
}

// On a doubled desktop the popup is twice as large, and so are its margins; what it paints is
// pinned pixel for pixel by a reference rendered headless (MOXU_REGENERATE_REFERENCE=1 writes it
// anew).
TEST(OcrLoadingWindow, DoubledDesktopDrawsItTwiceAsLarge) {
    const ScreenRect fhd{0, 0, 3840, 2160};
    EXPECT_EQ(popup_position(fhd, std::nullopt, 2.0), (Position{3840 - 624, 2160 - 284}));
    EXPECT_EQ(popup_position(fhd, ScreenRect{0, 0, 3840, 2064}, 2.0), (Position{3840 - 624, 2064 - 188}));
    EXPECT_EQ(scaled_length(kWidth, 2.0), 600);
    EXPECT_EQ(scaled_length(kHeight, 1.5), 123);

    const Painted single(45, false);
    const Painted doubled(45, false, 600, 164, 2.0);
    for (const auto& [x, y] : {std::pair{5, 5}, std::pair{0, 40}, std::pair{20, 40}, std::pair{200, 40}, std::pair{299, 81}})
        EXPECT_EQ(doubled.at(2 * x, 2 * y), single.at(x, y)) << x << "," << y;

    RgbaImage image(600, 164);
    for (uint32_t y = 0; y < 164; ++y)
        for (uint32_t x = 0; x < 600; ++x) {
            const uint32_t v = doubled.at(int(x), int(y));
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v), p[3] = 255;
        }
    const std::filesystem::path path = std::filesystem::path(MOXU_TEST_REFERENCE_DIR) / "ocr_popup_2x.png";
    if (const char* regen = std::getenv("MOXU_REGENERATE_REFERENCE"); regen && std::string(regen) == "1") {
        std::filesystem::create_directories(path.parent_path());
        auto png = image_io::encode_png(image);
        ASSERT_TRUE(png);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        return;
    }
    auto reference = image_io::load(path);
    ASSERT_TRUE(reference) << "missing reference " << path << "; run with MOXU_REGENERATE_REFERENCE=1";
    EXPECT_TRUE(*reference == image) << "the popup at 2x differs from its reference";
}

TEST(OcrLoadingWindow, HandleWithoutPopupIsHarmless) {
    OcrLoadingHandle none;
    none.finish_and_wait();
    OcrLoadingHandle moved = std::move(none);
}

}  // namespace
}  // namespace moxu::ocr_loading_window
