// Composition of the capture, the corrections, the opened image's placement, and the painter's
// partial and cached repaints against full ones.

#include "capture/overlay_compose.h"

#include <gtest/gtest.h>

#include "capture/drawing_tools.h"
#include "capture/overlay_input.h"
#include "capture/overlay_painter.h"
#include "capture/overlay_test_support.h"

namespace moxu::capture {
namespace {

using test::make_state;
using test::select;

TEST(OverlayCompose, CopiesAreClampedAndOutsideIsOpaqueBlack) {
    OverlayState s = make_state(200, 100);
    select(s, {180, 90, 220, 110});
    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 40u);
    EXPECT_EQ(image->pixel(0, 0)[0], 180);
    const uint8_t* outside = image->pixel(30, 15);
    EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);
    EXPECT_EQ(outside[3], 255);
}

TEST(OverlayCompose, RotationComposesThePreviewedAreaWithItsDrawings) {
    OverlayState s = make_state();
    select(s, {100, 100, 400, 200});  // 300 x 100
    s.color = {0, 0, 255};
    s.thickness = 3;
    on_mouse_press(s, 110, 110);  // a dot near the selection's top-left
    on_mouse_release(s, 110, 110);
    rotate_selection(s);
    EXPECT_EQ(s.rotation, 1);
    // Turned about its centre (250, 150): 100 wide, 300 high.
    EXPECT_EQ(s.selection, (Rect{200, 0, 300, 300}));
    ASSERT_TRUE(s.rotated_preview.valid());
    EXPECT_EQ(s.rotated_preview.width(), 100);

    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 100u);
    ASSERT_EQ(image->height, 300u);
    // A quarter turn clockwise: the source pixel (x, y) of the saved area lands at (99 - y, x).
    for (const auto& [x, y] : {std::pair{250, 50}, std::pair{0, 0}, std::pair{299, 99}, std::pair{40, 70}}) {
        const uint8_t* p = image->pixel(uint32_t(99 - y), uint32_t(x));
        EXPECT_EQ(p[0], uint8_t(100 + x));
        EXPECT_EQ(p[1], uint8_t(100 + y));
    }
    const uint8_t* dot = image->pixel(99 - 10, 10);
    EXPECT_EQ(dot[2], 255) << "the drawing turns with the area";
    EXPECT_EQ(dot[0], 0);

    for (int i = 0; i < 3; ++i) rotate_selection(s);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.selection, (Rect{100, 100, 400, 200}));
    EXPECT_FALSE(s.rotation_saved_rect);
}

TEST(OverlayCompose, CommitKeepsLaterDrawingsAndSwitchingOffRestoresTheBackground) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    s.color = {0, 0, 255};
    on_mouse_press(s, 150, 150);  // before the commit
    on_mouse_release(s, 150, 150);
    s.perspective_editing = true;
    s.perspective_saved_rect = s.selection;
    s.adj_corners = {Point{100, 100}, Point{300, 100}, Point{300, 200}, Point{100, 200}};
    const RgbaImage background_before = s.background.copy_rgba({0, 0, 640, 400});
    ASSERT_TRUE(commit_perspective(s));
    ASSERT_TRUE(s.perspective_committed);
    const Rect c = s.committed_image_rect;

    s.color = {0, 255, 0};
    on_mouse_press(s, c.left + 20, c.top + 20);  // after the commit
    on_mouse_release(s, c.left + 20, c.top + 20);
    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, uint32_t(c.width()));
    const uint8_t* later = image->pixel(20, 20);
    EXPECT_EQ(later[1], 255) << "drawn after the commit, composed over it";
    // The dot drawn before is inside the warped picture once, near (50, 50) scaled by 200/199.
    const uint8_t* earlier = image->pixel(50, 50);
    EXPECT_GT(int(earlier[2]), 200);

    uncommit_perspective(s);
    EXPECT_FALSE(s.perspective_committed);
    EXPECT_EQ(s.selection, (Rect{100, 100, 300, 200}));
    EXPECT_EQ(s.background.copy_rgba({0, 0, 640, 400}), background_before);
    EXPECT_EQ(test::layer_at(s, 150, 150) & 0xFFFFFF, 0x0000FFu) << "the earlier drawing is back on the layer";
}

TEST(OverlayCompose, DisplayImageFitsWithoutEnlarging) {
    const struct {
        uint32_t w, h;
        double scale;
        Rect selection;
    } cases[] = {
        {4000, 3000, 0.36, {240, 0, 1680, 1080}},
        {800, 600, 1.0, {560, 240, 1360, 840}},
        {1920, 1080, 1.0, {0, 0, 1920, 1080}},
        {10000, 5, 0.192, {0, 539, 1920, 540}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        OverlayState s;
        s.screen_rect = {0, 0, 1920, 1080};
        display_image(s, moxu::test::random_image(c.w, c.h, 3));
        EXPECT_DOUBLE_EQ(s.image_scale, c.scale);
        EXPECT_EQ(s.selection, c.selection);
        EXPECT_EQ(s.image_origin, (Point{c.selection.left, c.selection.top}));
        EXPECT_TRUE(s.selection_done);
        ASSERT_TRUE(s.layer);
        EXPECT_EQ(s.layer->width(), 1920);
        const RgbaImage corner = s.background.copy_rgba({0, 0, 1, 1});
        if (c.selection.left > 0) {
            EXPECT_EQ(corner.pixels, (std::vector<uint8_t>{32, 32, 32, 255}));
        }
    }
    OverlayState s;
    s.screen_rect = {0, 0, 1920, 1080};
    EXPECT_EQ(window_to_image_point({240, 0}, 0.36, {600, 540}), (Point{1000, 1500}));
}

TEST(OverlayCompose, PerspectiveOfTheSelectionRectangleIsTheArea) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    s.perspective_editing = true;
    s.adj_corners = {Point{100, 100}, Point{300, 100}, Point{300, 200}, Point{100, 200}};
    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 200u);
    EXPECT_EQ(image->height, 100u);
    s.adj_corners = {Point{100, 100}, Point{100, 100}, Point{100, 100}, Point{100, 100}};
    auto degenerate = capture_region_with_drawings(s);
    ASSERT_FALSE(degenerate);
    EXPECT_EQ(degenerate.error().message(), "Perspective quad is degenerate (zero area)");
}

// The paint oracle: what a partial or cached repaint shows must equal a full replay.
std::vector<uint32_t> pixels_of(ImageSurface& surface) {
    surface.flush();
    return {surface.pixels(), surface.pixels() + size_t(surface.width()) * surface.height()};
}

TEST(OverlayPainterOracle, PartialRepaintAfterAMoveEqualsAFullRepaint) {
    OverlayState s = make_state(800, 500);
    select(s, {100, 100, 400, 300});
    s.tool = DrawingTool::Highlighter;
    on_mouse_press(s, 150, 150);
    on_mouse_move(s, 300, 250);
    on_mouse_release(s, 300, 250);
    on_mouse_move(s, 400, 300);  // hover a handle

    OverlayPainter painter;
    ImageSurface frame(800, 500), reference(800, 500);
    painter.paint(s, frame);
    const std::vector<uint32_t> first = pixels_of(frame);

    for (const auto& [dx, dy] : {std::pair{3, 2}, std::pair{-7, 11}, std::pair{40, -30}}) {
        const Rect before = painted_bounds(s);
        const Rect grip = handle_rect(s, SelectionHandle::MoveTopLeft);
        const Point start{grip.left + 4, grip.top + 4};
        on_mouse_press(s, start.x, start.y);
        on_mouse_move(s, start.x + dx, start.y + dy);
        on_mouse_release(s, start.x + dx, start.y + dy);
        painter.paint(s, frame, unite(before, painted_bounds(s)));
        OverlayPainter fresh;
        fresh.paint(s, reference);
        ASSERT_EQ(pixels_of(frame), pixels_of(reference)) << "after moving by " << dx << "," << dy;
    }
    EXPECT_NE(pixels_of(frame), first);
}

TEST(OverlayPainterOracle, CachedDimLayerEqualsAFullReplay) {
    OverlayState s = make_state(640, 400);
    select(s, {50, 60, 300, 250});
    s.curve_mode = true;
    s.curve_top = 30;
    preview_arc_dewarp(s, false);
    OverlayPainter cached, replay;
    replay.set_cache_enabled(false);
    ImageSurface a(640, 400), b(640, 400);
    cached.paint(s, a);
    cached.paint(s, a);  // from the cache this time
    replay.paint(s, b);
    EXPECT_EQ(pixels_of(a), pixels_of(b));

    // A new background (a perspective commit writes into it) invalidates the cache.
    RgbaImage patch(20, 20);
    std::fill(patch.pixels.begin(), patch.pixels.end(), 255);
    s.background.write_rgba(patch, 0, 0);
    ++s.background_generation;
    cached.paint(s, a);
    replay.paint(s, b);
    EXPECT_EQ(pixels_of(a), pixels_of(b));
}

TEST(OverlayPainterOracle, TinySelectionShowsOnlyTheDimmedScreen) {
    OverlayState s = make_state(300, 200);
    select(s, {50, 50, 55, 150});  // 5 wide
    OverlayPainter painter;
    ImageSurface frame(300, 200), dim(300, 200);
    painter.paint(s, frame);
    OverlayState none = make_state(300, 200);
    OverlayPainter other;
    other.paint(none, dim);
    EXPECT_EQ(pixels_of(frame), pixels_of(dim));
    EXPECT_TRUE(painted_bounds(s).empty());
}

}  // namespace
}  // namespace moxu::capture
