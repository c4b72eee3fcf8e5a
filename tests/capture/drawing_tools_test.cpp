// The drawing tools, the layer's undo history and what the tools leave in the composed capture.

#include "capture/drawing_tools.h"

#include <gtest/gtest.h>

#include "capture/overlay_compose.h"
#include "capture/overlay_input.h"
#include "capture/overlay_test_support.h"
#include "core/log.h"
#include "platform/input_types.h"

namespace moxu::capture {
namespace {

using test::layer_at;
using test::make_state;
using test::select;

void stroke(OverlayState& s, Point from, Point to) {
    on_mouse_press(s, from.x, from.y);
    on_mouse_move(s, to.x, to.y);
    on_mouse_release(s, to.x, to.y);
}

TEST(DrawingTools, HighlighterWritesThePremultipliedPixelWithoutDarkeningOverlaps) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    s.tool = DrawingTool::Highlighter;
    s.color = {255, 128, 10};
    s.thickness = 4;  // radius 6
    stroke(s, {100, 100}, {140, 100});
    stroke(s, {120, 90}, {120, 110});  // crosses the first
    const uint32_t expected = (100u << 24) | (100u << 16) | (50u << 8) | 3u;
    EXPECT_EQ(highlighter_pixel(s.color), expected);
    EXPECT_EQ(layer_at(s, 120, 100), expected) << "overlaps are replaced, not blended";
    EXPECT_EQ(layer_at(s, 100, 106), expected);
    EXPECT_EQ(layer_at(s, 100, 107), 0u) << "radius trunc(3 * 4 / 2) = 6";
}

TEST(DrawingTools, EraserClearsItsDisc) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    std::fill_n(s.layer->pixels(), size_t(640) * 400, 0xFF112233u);
    s.layer->surface().mark_dirty();
    s.tool = DrawingTool::Eraser;
    s.thickness = 3;
    on_mouse_press(s, 200, 200);
    on_mouse_release(s, 200, 200);
    const struct {
        int dx, dy;
        bool erased;
    } table[] = {{0, 0, true},  {-3, 0, true},  {0, -3, true},  {-2, -2, true}, {2, 2, true},
                 {3, 0, false}, {0, 3, false}, {-3, -1, false}, {-4, 0, false}};
    for (const auto& row : table)
        EXPECT_EQ(layer_at(s, 200 + row.dx, 200 + row.dy) == 0, row.erased) << row.dx << "," << row.dy;
}

TEST(DrawingTools, BlackStrokesShapesAndTextAreOpaqueBlack) {
    for (DrawingTool tool : {DrawingTool::Pen, DrawingTool::Rectangle, DrawingTool::Arrow, DrawingTool::Circle}) {
        SCOPED_TRACE(std::string(tool_name(tool)));
        OverlayState s = make_state();
        select(s, {0, 0, 640, 400});
        s.color = {0, 0, 0};
        s.thickness = 5;
        s.tool = tool;
        stroke(s, {100, 100}, {300, 300});
        const Point probe = tool == DrawingTool::Circle ? Point{200, 100} : tool == DrawingTool::Rectangle ? Point{200, 100} : Point{200, 200};
        EXPECT_EQ(layer_at(s, probe.x, probe.y), 0xFF000000u);
        auto image = capture_region_with_drawings(s);
        ASSERT_TRUE(image);
        const uint8_t* p = image->pixel(uint32_t(probe.x), uint32_t(probe.y));
        EXPECT_EQ(p[0] + p[1] + p[2], 0) << "black, not transparent, in the capture";
    }
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    s.color = {0, 0, 0};
    s.tool = DrawingTool::Text;
    on_mouse_press(s, 50, 50);
    on_text(s, "HHHH");
    on_key(s, platform::key::enter, 0u);
    size_t opaque_black = 0;
    for (int y = 50; y < 90; ++y)
        for (int x = 50; x < 150; ++x) opaque_black += layer_at(s, x, y) == 0xFF000000u;
    EXPECT_GT(opaque_black, 50u);
}

TEST(DrawingTools, ElevenShapesThenElevenUndos) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    s.tool = DrawingTool::Rectangle;
    std::vector<std::vector<uint32_t>> layers;
    const auto snapshot = [&] { return std::vector<uint32_t>(s.layer->pixels(), s.layer->pixels() + 640 * 400); };
    for (int i = 0; i < 11; ++i) {
        layers.push_back(snapshot());
        stroke(s, {10 + 20 * i, 10}, {30 + 20 * i, 300});
    }
    log::Capture logs;
    for (int i = 10; i >= 1; --i) {
        on_key(s, 'z', platform::kModControl);
        EXPECT_EQ(snapshot(), layers[size_t(i)]) << "undo " << 11 - i;
    }
    on_key(s, 'z', platform::kModControl);
    EXPECT_EQ(logs.count(log::Level::warn, "⚠️ Undo stack is empty - nothing to undo"), 1u);
    EXPECT_EQ(snapshot(), layers[1]) << "the eleventh undo changes nothing";

    // Redo walks forward again.
    on_key(s, 'y', platform::kModControl);
    EXPECT_EQ(snapshot(), layers[2]);
}

TEST(DrawingTools, DrawingAfterUndoEmptiesRedo) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    stroke(s, {10, 10}, {100, 100});
    stroke(s, {10, 100}, {100, 10});
    undo(s);
    EXPECT_EQ(s.layer->redo_depth(), 1u);
    stroke(s, {200, 10}, {200, 100});
    EXPECT_EQ(s.layer->redo_depth(), 0u);
    log::Capture logs;
    redo(s);
    EXPECT_EQ(logs.count(log::Level::warn, "⚠️ Redo stack is empty - nothing to redo"), 1u);
}

TEST(DrawingTools, UndoKeepsOnlyChangedRectanglesUnderAByteCap) {
    OverlayState s = make_state(1920, 1080);
    select(s, {0, 0, 1920, 1080});
    stroke(s, {100, 100}, {140, 120});
    EXPECT_EQ(s.layer->history_bytes(), 0u) << "what was transparent before costs nothing to keep";
    s.layer->clear_history();

    std::fill_n(s.layer->pixels(), size_t(1920) * 1080, 0x40102030u);
    s.layer->surface().mark_dirty();
    stroke(s, {100, 100}, {140, 120});
    EXPECT_GT(s.layer->history_bytes(), 0u);
    EXPECT_LT(s.layer->history_bytes(), s.layer->layer_bytes() / 50) << "a short stroke keeps a small rectangle";

    // A stroke across the whole screen keeps a band of tiles, not its bounding box.
    const size_t before = s.layer->history_bytes();
    stroke(s, {20, 20}, {1900, 1060});
    const size_t diagonal = s.layer->history_bytes() - before;
    EXPECT_LT(diagonal, s.layer->layer_bytes() / 4);

    const size_t cap = diagonal * 5 / 2;
    s.layer->set_limits(10, cap);
    for (int i = 1; i <= 4; ++i) stroke(s, {20, 20 + 20 * i}, {1900, 1060 - 20 * i});
    EXPECT_LE(s.layer->history_bytes(), cap);
    EXPECT_LE(s.layer->undo_depth(), 3u) << "the oldest steps went first";
    EXPECT_TRUE(s.layer->undo()) << "the newest step survives the cap";
}

TEST(DrawingTools, UndoRestoresTheLayerAcrossAGrowingStroke) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    stroke(s, {300, 300}, {310, 310});
    const std::vector<uint32_t> before(s.layer->pixels(), s.layer->pixels() + 640 * 400);
    on_mouse_press(s, 10, 10);
    for (int i = 1; i < 60; ++i) on_mouse_move(s, 10 + 10 * i, 10 + 6 * i);  // crosses the first stroke
    on_mouse_release(s, 600, 360);
    const std::vector<uint32_t> after(s.layer->pixels(), s.layer->pixels() + 640 * 400);
    undo(s);
    EXPECT_EQ(std::vector<uint32_t>(s.layer->pixels(), s.layer->pixels() + 640 * 400), before);
    redo(s);
    EXPECT_EQ(std::vector<uint32_t>(s.layer->pixels(), s.layer->pixels() + 640 * 400), after);
}

TEST(DrawingTools, HighlighterComposesOnceAndAPenClickReachesTheCapture) {
    OverlayState s;
    RgbaImage white(200, 100);
    std::fill(white.pixels.begin(), white.pixels.end(), 255);
    set_background(s, white, {0, 0, 200, 100});
    create_drawing_layer(s);
    select(s, {0, 0, 200, 100});
    s.tool = DrawingTool::Highlighter;
    s.color = {255, 0, 0};
    stroke(s, {20, 50}, {60, 50});
    s.tool = DrawingTool::Pen;
    s.color = {0, 0, 255};
    on_mouse_press(s, 150, 50);  // a click, no movement
    on_mouse_release(s, 150, 50);

    auto image = capture_region_with_drawings(s);
    ASSERT_TRUE(image);
    const uint8_t* h = image->pixel(40, 50);
    // Red at alpha 100 over white: 255 * 100/255 + 255 * 155/255 = 255 for red, 155 for the others.
    EXPECT_EQ(h[0], 255);
    EXPECT_NEAR(h[1], 155, 1);
    EXPECT_NEAR(h[2], 155, 1);
    EXPECT_EQ(h[3], 255);
    const uint8_t* dot = image->pixel(150, 50);
    EXPECT_EQ(dot[0], 0);
    EXPECT_EQ(dot[2], 255) << "the click dot is in the capture";

    // Exported drawings are straight alpha: the highlighter's colour comes back whole.
    auto drawings = drawing_layer_to_image(s);
    ASSERT_TRUE(drawings);
    const uint8_t* d = drawings->pixel(40, 50);
    EXPECT_EQ(d[3], 100);
    EXPECT_NEAR(d[0], 255, 2);
    EXPECT_EQ(d[1], 0);
}

TEST(DrawingTools, BlurOverAnEmptyLayerWritesOpaqueBlurredScreen) {
    for (bool strong : {true, false}) {
        OverlayState s = make_state();
        select(s, {0, 0, 640, 400});
        s.tool = DrawingTool::Blur;
        s.blur_strong = strong;
        s.thickness = 1;  // radius 10
        on_mouse_press(s, 100, 100);
        on_mouse_release(s, 100, 100);
        EXPECT_EQ(layer_at(s, 100, 100) >> 24, 255u);
        EXPECT_EQ(layer_at(s, 108, 100) >> 24, 255u);
        EXPECT_EQ(layer_at(s, 111, 100), 0u) << "outside the radius";
        // The coordinate picture's red channel is x; blurred, it is near x but smoothed.
        const uint32_t red = (layer_at(s, 100, 100) >> 16) & 0xFF;
        EXPECT_NEAR(double(red), 100.0, 3.0);
    }
}

}  // namespace
}  // namespace moxu::capture
