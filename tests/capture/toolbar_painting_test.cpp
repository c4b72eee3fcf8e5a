// The toolbar's icons against a reference sheet kept in the tests, and what the toolbars paint
// for a given state. Regenerate the sheet on purpose only: MOXU_REGENERATE_REFERENCE=1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "capture/overlay_painter.h"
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
RgbaImage paint(ToolbarKind kind, const OverlayState* state, const ToolbarIcons& icons, double scale = 1.0) {
    const ToolbarSize size = toolbar_size(kind, scale);
    const int w = size.width, h = size.height;
    ImageSurface surface(w, h);
    cairo_t* cr = cairo_create(surface.get());
    paint_toolbar(cr, kind, state, icons, scale);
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

// What we draw ourselves at the desktop's scale, pixel for pixel against references rendered
// headless (MOXU_REGENERATE_REFERENCE=1 writes them anew).
void expect_reference(const RgbaImage& image, const std::string& name) {
    const fs::path path = fs::path(MOXU_TEST_REFERENCE_DIR) / name;
    if (const char* regen = std::getenv("MOXU_REGENERATE_REFERENCE"); regen && std::string(regen) == "1") {
        auto png = image_io::encode_png(image);
        ASSERT_TRUE(png);
        AtomicWriteOptions options;
        options.mode = 0644;
        ASSERT_TRUE(write_file_atomically(path, *png, options));
        return;
    }
    auto reference = image_io::load(path);
    ASSERT_TRUE(reference) << "missing reference " << path << "; run with MOXU_REGENERATE_REFERENCE=1";
    ASSERT_EQ(reference->width, image.width) << name;
    ASSERT_EQ(reference->height, image.height) << name;
    size_t differing = 0;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        if (image.pixels[i + 3] == 0 && reference->pixels[i + 3] == 0) continue;
        if (!std::equal(image.pixels.begin() + i, image.pixels.begin() + i + 4, reference->pixels.begin() + i)) ++differing;
    }
    EXPECT_EQ(differing, 0u) << name;
}

TEST(ToolbarPainting, DoubledDesktopDrawsEverythingTwiceAsLarge) {
    const ToolbarIcons icons = load_icons(2.0);
    ASSERT_EQ(icons.tool_icons.at(0).width(), 48) << "icons drawn at the scale, not enlarged";
    OverlayState s = test::make_state();
    s.tool = DrawingTool::Highlighter;
    s.hovered_button = 1004;
    const RgbaImage vertical = paint(ToolbarKind::vertical, &s, icons, 2.0);
    const RgbaImage horizontal = paint(ToolbarKind::horizontal, &s, icons, 2.0);
    ASSERT_EQ(vertical.width, 84u);
    ASSERT_EQ(vertical.height, 994u);
    ASSERT_EQ(horizontal.width, 426u);
    ASSERT_EQ(horizontal.height, 84u);
    // The 1x layout's points, doubled.
    const RgbaImage single = paint(ToolbarKind::vertical, &s, load_icons(), 1.0);
    for (const auto& [x, y] : {std::pair{10, 36}, std::pair{10, 6}, std::pair{13, 332}, std::pair{20, 246},
                               std::pair{10, 365}, std::pair{30, 300}}) {
        EXPECT_EQ(at(vertical, uint32_t(2 * x), uint32_t(2 * y)), at(single, uint32_t(x), uint32_t(y))) << x << "," << y;
    }
    expect_reference(vertical, "toolbar_vertical_2x.png");
    expect_reference(horizontal, "toolbar_horizontal_2x.png");

    const LabelSize text = measure_tooltip_text("Caneta (P)");
    const int tw = scaled(text.width + 20, 2.0), th = scaled(text.height + 14, 2.0);
    ImageSurface tip(tw, th);
    cairo_t* cr = cairo_create(tip.get());
    paint_tooltip(cr, tw, th, "Caneta (P)", 2.0);
    cairo_destroy(cr);
    tip.flush();
    expect_reference(tip.copy_rgba({0, 0, tw, th}), "tooltip_2x.png");

    // The selection's size label, 2 x (100 x 20) at (5, -25) x 2 from the selection's corner.
    OverlayState o = test::make_state(400, 300);
    test::select(o, {40, 80, 340, 280});
    o.ui_scale = 2.0;
    ImageSurface frame(400, 300);
    OverlayPainter().paint(o, frame);
    const RgbaImage label = frame.copy_rgba({40, 20, 260, 80});
    EXPECT_EQ(at(label, 12, 12), (Rgb{0, 0, 0})) << "the box starts at (50, 30)";
    EXPECT_EQ(at(label, 208, 48), (Rgb{0, 0, 0})) << "and ends at (250, 70)";
    EXPECT_NE(at(label, 212, 52), (Rgb{0, 0, 0}));
    expect_reference(label, "size_label_2x.png");
    // Its repaint bounds hold it.
    const Rect bounds = painted_bounds(o);
    EXPECT_LE(bounds.top, 30);
    EXPECT_GE(bounds.right, 250);
}

}  // namespace
}  // namespace moxu::capture
