// The toolbar's icons against a reference sheet kept in the tests, and what the toolbars paint
// for a given state. Regenerate the sheet on purpose only: MOXU_REGENERATE_REFERENCE=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/overlay_test_support.h"
#include "capture/toolbar_icons.h"
#include "capture/toolbar_painter.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "image/image_io.h"

namespace moxu::capture {
namespace {

namespace fs = std::filesystem;

const fs::path kReference = fs::path(MOXU_TEST_REFERENCE_DIR) / "toolbar_icons.png";

TEST(ToolbarIcons, SheetMatchesTheReferencePixelForPixel) {
    const RgbaImage sheet = render_icon_sheet();
    ASSERT_EQ(sheet.width, 360u);
    ASSERT_EQ(sheet.height, 24u);
    if (const char* regen = std::getenv("MOXU_REGENERATE_REFERENCE"); regen && std::string(regen) == "1") {
        auto png = image_io::encode_png(sheet);
        ASSERT_TRUE(png);
        fs::create_directories(kReference.parent_path());
        AtomicWriteOptions options;
        options.mode = 0644;
        ASSERT_TRUE(write_file_atomically(kReference, *png, options));
        GTEST_SKIP() << "reference regenerated: " << kReference;
    }
    auto reference = image_io::load(kReference);
    ASSERT_TRUE(reference) << "missing reference " << kReference << "; run with MOXU_REGENERATE_REFERENCE=1";
    ASSERT_EQ(reference->width, sheet.width);
    ASSERT_EQ(reference->height, sheet.height);
    size_t differing = 0;
    for (size_t i = 0; i < sheet.pixels.size(); i += 4) {
        // Fully transparent pixels carry no colour.
        if (sheet.pixels[i + 3] == 0 && reference->pixels[i + 3] == 0) continue;
        if (!std::equal(sheet.pixels.begin() + i, sheet.pixels.begin() + i + 4, reference->pixels.begin() + i)) ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

TEST(ToolbarIcons, EveryIconIsDrawnAndDistinct) {
    log::Capture logs;
    const ToolbarIcons icons = load_icons();
    EXPECT_EQ(icons.tool_icons.size(), 8u);
    EXPECT_EQ(icons.action_icons.size(), 7u);
    EXPECT_FALSE(icons.action_icons.count(6)) << "perspective shows its label";
    EXPECT_FALSE(icons.action_icons.count(7)) << "rotate shows its label";
    EXPECT_EQ(logs.count_containing(log::Level::info, "✅ Loaded 8 tool icons + 7 action icons"), 1u);
    std::vector<RgbaImage> seen;
    for (const IconKey& key : kAllIcons) {
        const ImageSurface s = render_icon(key);
        ASSERT_TRUE(s.valid());
        const RgbaImage img = s.copy_rgba({0, 0, 24, 24});
        size_t opaque = 0;
        for (size_t i = 3; i < img.pixels.size(); i += 4) opaque += img.pixels[i] > 128;
        EXPECT_GT(opaque, 20u) << "icon " << int(key.key);
        EXPECT_EQ(img.pixels[3], 0) << "transparent corner";
        for (const RgbaImage& other : seen) EXPECT_FALSE(other == img);
        seen.push_back(img);
    }
    EXPECT_FALSE(render_icon({IconSet::action, 6}).valid());
}

// The toolbar painted into an image, as its window would show it.
RgbaImage paint(ToolbarKind kind, const OverlayState* state, const ToolbarIcons& icons) {
    const int w = kind == ToolbarKind::horizontal ? kHorizontalToolbarWidth : kVerticalToolbarWidth;
    const int h = kind == ToolbarKind::horizontal ? kHorizontalToolbarHeight
                  : kind == ToolbarKind::vertical ? kVerticalToolbarHeight
                                                  : kAutomationToolbarHeight;
    ImageSurface surface(w, h);
    cairo_t* cr = cairo_create(surface.get());
    paint_toolbar(cr, kind, state, icons);
    cairo_destroy(cr);
    surface.flush();
    return surface.copy_rgba({0, 0, w, h});
}

Rgb at(const RgbaImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.pixel(x, y);
    return {p[0], p[1], p[2]};
}

TEST(ToolbarPainting, DefaultVerticalToolbar) {
    const ToolbarIcons icons = load_icons();
    OverlayState s = test::make_state();
    const RgbaImage img = paint(ToolbarKind::vertical, &s, icons);
    EXPECT_EQ(at(img, 10, 6), colorref(0x007ACC)) << "the pen is selected";
    EXPECT_EQ(at(img, 10, 36), colorref(0x505050)) << "the highlighter is not";
    EXPECT_EQ(at(img, 8, 332), colorref(0x00D7FF)) << "the red swatch has the gold border";
    EXPECT_EQ(at(img, 13, 332), (Rgb{255, 0, 0}));
    EXPECT_EQ(at(img, 10, 365), colorref(0x646464)) << "the custom button is grey";
    EXPECT_EQ(at(img, 20, 246), colorref(0x646464)) << "separator";

    s.color = {10, 200, 30};
    const RgbaImage custom = paint(ToolbarKind::vertical, &s, icons);
    EXPECT_EQ(at(custom, 12, 369), (Rgb{10, 200, 30})) << "filled with the custom colour";
    EXPECT_EQ(at(custom, 8, 369), colorref(0x00D7FF)) << "gold border";
    EXPECT_EQ(at(custom, 7, 332), colorref(0x787878)) << "no swatch selected";

    s.perspective_committed = true;
    EXPECT_EQ(at(paint(ToolbarKind::vertical, &s, icons), 10, 391), colorref(0x205020)) << "committed: green";
    s.perspective_committed = false;
    s.perspective_editing = true;
    const RgbaImage editing = paint(ToolbarKind::vertical, &s, icons);
    EXPECT_EQ(at(editing, 10, 391), colorref(0x735F10));
    EXPECT_EQ(at(editing, 10, 6), colorref(0x505050)) << "tools are not selected while editing";
}

TEST(ToolbarPainting, ClosingOverlayPaintsOnlyTheBackgroundAndTooltipBox) {
    const ToolbarIcons icons = load_icons();
    const RgbaImage img = paint(ToolbarKind::horizontal, nullptr, icons);
    EXPECT_EQ(at(img, 20, 20), colorref(0x3C3C3C));
    OverlayState s = test::make_state();
    EXPECT_EQ(at(paint(ToolbarKind::horizontal, &s, icons), 3, 20), colorref(0x707070)) << "undo's border";

    ImageSurface tip(120, 30);
    cairo_t* cr = cairo_create(tip.get());
    paint_tooltip(cr, 120, 30, "");
    cairo_destroy(cr);
    tip.flush();
    const RgbaImage box = tip.copy_rgba({0, 0, 120, 30});
    EXPECT_EQ(at(box, 60, 15), (Rgb{32, 32, 32})) << "an empty text paints only the box";
    EXPECT_EQ(at(box, 60, 0), (Rgb{100, 100, 100}));
    const LabelSize size = measure_tooltip_text("Caneta (P)");
    EXPECT_GT(size.width, 20);
    EXPECT_GT(size.height, 5);
}

TEST(ToolbarPainting, AutomationButtonsFollowTheRecorder) {
    const ToolbarIcons icons;
    OverlayState s = test::make_state();
    RgbaImage idle = paint(ToolbarKind::automation, &s, icons);
    EXPECT_EQ(at(idle, 8, 10), colorref(0x505050));
    s.recording = true;
    s.automation_folder = "/tmp";
    const RgbaImage rec = paint(ToolbarKind::automation, &s, icons);
    EXPECT_EQ(at(rec, 8, 10), colorref(0x7ACC00)) << "folder chosen";
    EXPECT_EQ(at(rec, 8, 45), colorref(0x2222AA)) << "recording";
    EXPECT_EQ(at(rec, 8, 115), colorref(0x226622)) << "run with a folder";
}

}  // namespace
}  // namespace moxu::capture
