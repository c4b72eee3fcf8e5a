// Composition of the capture, the corrections, the opened image's placement, and the painter's
// partial and cached repaints against full ones.

#include "capture/overlay_compose.h"

#include <gtest/gtest.h>

#include "capture/drawing_tools.h"
#include "capture/overlay_input.h"
#include "capture/overlay_painter.h"
#include "capture/overlay_test_support.h"
#include "capture/overlay_toolbars.h"
#include "image/image_geometry.h"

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

void drag(OverlayState& s, Point from, Point to) {
    on_mouse_press(s, from.x, from.y);
    on_mouse_move(s, (from.x + to.x) / 2, (from.y + to.y) / 2);
    on_mouse_move(s, to.x, to.y);
    on_mouse_release(s, to.x, to.y);
}

bool is_red(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

// The coordinate picture's pixel of the selection (100, 100)-(600, 400) that lands on (X, Y) of
// its quarter turn: the area's (Y, 299 - X).
void expect_turned_source(const uint8_t* p, int32_t X, int32_t Y, int tolerance = 0) {
    EXPECT_NEAR(p[0], (100 + Y) & 0xFF, tolerance) << "at " << X << "," << Y;
    EXPECT_NEAR(p[1], (100 + 299 - X) & 0xFF, tolerance) << "at " << X << "," << Y;
}

// After a turn the tools, the handles and the perspective work on the turned picture that is
// shown, and the capture is what they made of it.
TEST(OverlayRotation, EditsAfterATurnReachTheCapture) {
    const auto rotated = [] {
        OverlayState s = make_state(1000, 800);
        select(s, {100, 100, 600, 400});  // 500 x 300 around (350, 250)
        s.color = {0, 0, 255};
        on_mouse_press(s, 110, 110);  // a dot near the top-left corner, before the turn
        on_mouse_release(s, 110, 110);
        s.color = {255, 0, 0};
        rotate_selection(s);
        return s;
    };
    {
        SCOPED_TRACE("the turn itself");
        OverlayState s = rotated();
        EXPECT_EQ(s.rotation, 1);
        EXPECT_EQ(s.selection, (Rect{200, 0, 500, 500}));
        EXPECT_EQ(test::layer_at(s, 110, 110), 0u);
        EXPECT_EQ(test::layer_at(s, 200 + 289, 10) & 0xFFFFFF, 0x0000FFu) << "the dot turned with the picture";
        auto image = capture_region_with_drawings(s);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 300u);
        ASSERT_EQ(image->height, 500u);
        for (const auto& [X, Y] : {std::pair{0, 0}, std::pair{299, 499}, std::pair{40, 70}, std::pair{150, 250}})
            expect_turned_source(image->pixel(uint32_t(X), uint32_t(Y)), X, Y);
        EXPECT_EQ(image->pixel(289, 10)[2], 255);
    }
    {
        SCOPED_TRACE("a horizontal stroke after the turn is shown and captured horizontal");
        OverlayState s = rotated();
        drag(s, {250, 300}, {450, 300});
        ImageSurface frame(s.width(), s.height());
        OverlayPainter().paint(s, frame);
        const RgbaImage shown = frame.copy_rgba({350, 300, 351, 301});
        EXPECT_TRUE(is_red(shown.pixel(0, 0))) << "visible while drawn";
        auto image = capture_region_with_drawings(s);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 300u);
        for (uint32_t x : {60u, 150u, 240u}) EXPECT_TRUE(is_red(image->pixel(x, 300))) << x;
        EXPECT_FALSE(is_red(image->pixel(150, 200))) << "not a vertical line";
        EXPECT_FALSE(is_red(image->pixel(150, 400)));
    }
    {
        SCOPED_TRACE("resizing after the turn sizes the capture");
        OverlayState s = rotated();
        drag(s, {350, 500}, {350, 600});  // the bottom handle
        EXPECT_EQ(s.selection, (Rect{200, 0, 500, 600}));
        auto image = capture_region_with_drawings(s);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 300u);
        EXPECT_EQ(image->height, 600u);
        expect_turned_source(image->pixel(150, 250), 150, 250);
    }
    {
        SCOPED_TRACE("the perspective after the turn corrects the turned picture once");
        OverlayState s = rotated();
        apply_toolbar_action(s, toolbar_action_for(2030));
        ASSERT_TRUE(s.perspective_editing);
        auto image = capture_region_with_drawings(s);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 300u);
        ASSERT_EQ(image->height, 500u);
        expect_turned_source(image->pixel(150, 250), 150, 250, 2);
        expect_turned_source(image->pixel(20, 480), 20, 480, 2);
        ASSERT_TRUE(commit_perspective(s));
        auto committed = capture_region_with_drawings(s);
        ASSERT_TRUE(committed);
        EXPECT_TRUE(*committed == *image);
    }
}

TEST(OverlayRotation, FourTurnsGiveBackThePicture) {
    OverlayState s = make_state(1000, 800);
    select(s, {350, 350, 650, 450});
    const RgbaImage before = s.background.copy_rgba({0, 0, 1000, 800});
    const RgbaImage area = *capture_region_with_drawings(s);
    for (int i = 0; i < 4; ++i) rotate_selection(s);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.selection, (Rect{350, 350, 650, 450}));
    EXPECT_TRUE(*capture_region_with_drawings(s) == area);
    // Only the turned rectangle (450, 250)-(550, 550) took other pixels on the way.
    const RgbaImage after = s.background.copy_rgba({0, 0, 1000, 800});
    EXPECT_TRUE(after.pixel(0, 0)[0] == before.pixel(0, 0)[0]);
    EXPECT_TRUE(s.background.copy_rgba({350, 350, 650, 450}) == area);
}

TEST(OverlayRotation, ATurnNearTheEdgeStaysOnTheScreen) {
    OverlayState s = make_state(1000, 800);
    select(s, {0, 700, 300, 780});  // turned about its centre it would reach y = 590..890
    const RgbaImage area = *capture_region_with_drawings(s);
    rotate_selection(s);
    EXPECT_EQ(s.selection, (Rect{110, 500, 190, 800}));
    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    EXPECT_TRUE(*image == moxu::image_geometry::rotate_quarter_turns(area, 1));
}

// A turn that does not fit the screen shows the turned picture fitted to it; the capture keeps
// its full size, with what is drawn afterwards scaled into it.
TEST(OverlayRotation, ATurnLargerThanTheScreenIsShownFittedAndCapturedWhole) {
    OverlayState s = make_state(640, 400);
    select(s, {0, 50, 600, 350});  // 600 x 300: turned 300 x 600, taller than the screen
    const RgbaImage area = *capture_region_with_drawings(s);
    rotate_selection(s);
    EXPECT_LT(s.image_scale, 1.0);
    EXPECT_LE(s.selection.height(), 400);
    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    EXPECT_TRUE(*image == moxu::image_geometry::rotate_quarter_turns(area, 1));

    const Rect shown = s.selection;
    const int32_t y = (shown.top + shown.bottom) / 2;
    drag(s, {shown.left + 10, y}, {shown.right - 10, y});
    auto drawn = capture_region_with_drawings(s);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->width, 300u);
    ASSERT_EQ(drawn->height, 600u);
    EXPECT_TRUE(is_red(drawn->pixel(150, 300)));
    EXPECT_FALSE(is_red(drawn->pixel(150, 200)));
}

// An image larger than the screen is shown shrunk, but captured from its own pixels.
TEST(OverlayCompose, AShrunkImageIsCapturedAtItsOwnResolution) {
    const RgbaImage big = moxu::test::random_image(1000, 750, 11);
    OverlayState s;
    s.screen_rect = {0, 0, 480, 270};
    display_image(s, big);
    ASSERT_DOUBLE_EQ(s.image_scale, 0.36);
    ASSERT_EQ(s.selection, (Rect{60, 0, 420, 270}));
    auto whole = capture_region_with_drawings(s);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == big);

    // A stroke across the middle of the view lands across the middle of the picture, as thick as
    // it looked (4 view pixels: about 11 of the picture's).
    s.thickness = 4;
    drag(s, {125, 135}, {350, 135});
    auto drawn = capture_region_with_drawings(s);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(drawn->width, 1000u);
    ASSERT_EQ(drawn->height, 750u);
    for (uint32_t y : {372u, 375u, 378u}) EXPECT_TRUE(is_red(drawn->pixel(500, y))) << y;
    EXPECT_FALSE(is_red(drawn->pixel(500, 360)));
    EXPECT_TRUE(std::equal(drawn->pixel(0, 0), drawn->pixel(0, 350), big.pixel(0, 0))) << "the rest is untouched";

    // A part of it: the selection's pixels of the picture.
    s.selection = {150, 0, 250, 90};  // the picture's (250, 0)-(528, 250)
    auto part = capture_region_with_drawings(s);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->width, 278u);
    EXPECT_EQ(part->height, 250u);
    EXPECT_TRUE(std::equal(part->pixel(0, 10), part->pixel(0, 11), big.pixel(250, 10)));

    // The perspective of the whole view is the whole picture, at full size, committed too.
    s.selection = {60, 0, 420, 270};
    s.perspective_editing = true;
    s.adj_corners = {Point{60, 0}, Point{420, 0}, Point{420, 270}, Point{60, 270}};
    auto corrected = capture_region_with_drawings(s);
    ASSERT_TRUE(corrected);
    EXPECT_EQ(corrected->width, 1000u);
    EXPECT_EQ(corrected->height, 750u);
    ASSERT_TRUE(commit_perspective(s));
    EXPECT_EQ(s.committed_image_rect, (Rect{60, 0, 420, 270})) << "shown at the view's scale";
    auto committed = capture_region_with_drawings(s);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->width, 1000u);
    EXPECT_EQ(committed->height, 750u);

    // A turn of the shrunk picture turns the picture itself.
    uncommit_perspective(s);
    s.perspective_editing = false;
    rotate_selection(s);
    auto turned = capture_region_with_drawings(s);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, 750u);
    EXPECT_EQ(turned->height, 1000u);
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
