// The overlay's selection state machine, handles, keys and text entry, without a window.

#include "capture/overlay_input.h"

#include <gtest/gtest.h>

#include "capture/drawing_tools.h"
#include "capture/overlay_compose.h"
#include "capture/overlay_hooks.h"
#include "capture/overlay_toolbars.h"
#include "capture/overlay_test_support.h"
#include "core/log.h"
#include "platform/input_types.h"

namespace moxu::capture {
namespace {

using test::make_state;
using test::select;

void drag(OverlayState& s, Point from, Point to) {
    on_mouse_press(s, from.x, from.y);
    on_mouse_move(s, to.x, to.y);
    on_mouse_release(s, to.x, to.y);
}

struct DragCase {
    const char* name;
    Point from, to;
    bool finished, done;
    Rect selection;
};

TEST(OverlaySelection, NewSelectionByDragFinishesOrCancels) {
    const DragCase cases[] = {
        {"9 by 200 cancels", {50, 50}, {59, 250}, true, false, {50, 50, 59, 250}},
        {"200 by 9 cancels", {50, 50}, {250, 59}, true, false, {50, 50, 250, 59}},
        {"10 by 10 finishes", {50, 50}, {60, 60}, false, true, {50, 50, 60, 60}},
        {"dragged up-left is normalised", {300, 200}, {100, 120}, false, true, {100, 120, 300, 200}},
        {"a click is too small", {70, 70}, {70, 70}, true, false, {70, 70, 70, 70}},
        // The empty selection (0, 0, 0, 0) has no handles to grab there.
        {"from the desktop's top-left corner", {0, 0}, {200, 150}, false, true, {0, 0, 200, 150}},
        {"from next to the desktop's corner", {3, 2}, {200, 150}, false, true, {3, 2, 200, 150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayState s = make_state();
        drag(s, c.from, c.to);
        EXPECT_EQ(s.finished, c.finished);
        EXPECT_EQ(s.selection_done, c.done);
        EXPECT_EQ(s.requests.create_toolbars, c.done);
        EXPECT_EQ(s.selection, c.selection);
        EXPECT_FALSE(s.selecting);
    }
}

TEST(OverlaySelection, PressOnTheEdgeIsInsideAndOutsideDependsOnFinishedSelection) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    // On the top edge, away from the handles and grips: a tool action, not a new selection.
    on_mouse_press(s, 160, 100);
    EXPECT_TRUE(s.drawing);
    EXPECT_FALSE(s.selecting);
    on_mouse_release(s, 160, 100);

    // One pixel outside a finished selection: nothing but a warning.
    log::Capture logs;
    on_mouse_press(s, 160, 99);
    EXPECT_FALSE(s.selecting);
    EXPECT_EQ(s.selection, (Rect{100, 100, 300, 200}));
    EXPECT_EQ(logs.count(log::Level::warn, "Selection already finalized. Press ESC to redraw."), 1u);

    // Before a selection is finished the same press starts a new one there, and so does a press
    // inside or on a handle of the old rectangle (a recorded step left it behind).
    for (const Point p : {Point{160, 99}, Point{160, 150}, Point{100, 100}}) {
        s.selection = {100, 100, 300, 200};
        s.selecting = false;
        s.selection_done = false;
        on_mouse_press(s, p.x, p.y);
        EXPECT_TRUE(s.selecting);
        EXPECT_FALSE(s.adjusting);
        EXPECT_FALSE(s.drawing);
        EXPECT_EQ(s.selection, (Rect{p.x, p.y, p.x, p.y}));
    }
}

TEST(OverlaySelection, HandleRectanglesAndHitTests) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    const struct {
        SelectionHandle h;
        Rect rect;
    } table[] = {
        {SelectionHandle::TopLeft, {96, 96, 104, 104}},       {SelectionHandle::Top, {196, 96, 204, 104}},
        {SelectionHandle::TopRight, {296, 96, 304, 104}},     {SelectionHandle::Right, {296, 146, 304, 154}},
        {SelectionHandle::BottomRight, {296, 196, 304, 204}}, {SelectionHandle::Bottom, {196, 196, 204, 204}},
        {SelectionHandle::BottomLeft, {96, 196, 104, 204}},   {SelectionHandle::Left, {96, 146, 104, 154}},
        {SelectionHandle::MoveTopLeft, {126, 96, 134, 104}},  {SelectionHandle::MoveTopRight, {266, 96, 274, 104}},
        {SelectionHandle::MoveBottomLeft, {126, 196, 134, 204}},
        {SelectionHandle::MoveBottomRight, {266, 196, 274, 204}},
        {SelectionHandle::None, {0, 0, 0, 0}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(handle_name(row.h)));
        EXPECT_EQ(handle_rect(s, row.h), row.rect);
        if (row.h == SelectionHandle::None) continue;
        // Hit tests include all four edges: 9 by 9 pixels.
        EXPECT_EQ(hit_test_handle(s, row.rect.left, row.rect.top), row.h);
        EXPECT_EQ(hit_test_handle(s, row.rect.right, row.rect.bottom), row.h);
        EXPECT_EQ(hit_test_handle(s, row.rect.right + 1, row.rect.bottom), SelectionHandle::None);
    }
    EXPECT_EQ(hit_test_handle(s, 160, 150), SelectionHandle::None);
}

TEST(OverlaySelection, GripBeatsAnOverlappingHandle) {
    OverlayState s = make_state();
    select(s, {100, 100, 130, 140});  // 30 wide: MoveTopLeft (126..134) covers TopRight (126..134)
    EXPECT_EQ(hit_test_handle(s, 130, 100), SelectionHandle::MoveTopLeft);
    EXPECT_EQ(hit_test_handle(s, 130, 140), SelectionHandle::MoveBottomLeft);
}

TEST(OverlaySelection, AdjustingClampsAtLeftTopOnlyAndSwapsSides) {
    const struct {
        const char* name;
        Point from, to;
        Rect result;
    } cases[] = {
        {"move past the left edge shrinks", {50, 20}, {0, 20}, {0, 20, 70, 120}},
        {"move past the top edge shrinks", {50, 20}, {50, -30}, {20, 0, 120, 70}},
        {"nothing stops the right edge", {50, 20}, {650, 20}, {620, 20, 720, 120}},
        {"left handle across the right side swaps", {20, 70}, {200, 70}, {120, 20, 200, 120}},
        {"bottom handle above the top swaps", {70, 120}, {70, 5}, {20, 5, 120, 20}},
        {"top-left corner handle", {20, 20}, {10, 30}, {10, 30, 120, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayState s = make_state();
        select(s, {20, 20, 120, 120});
        drag(s, c.from, c.to);
        EXPECT_EQ(s.selection, c.result);
        EXPECT_FALSE(s.adjusting);
        EXPECT_EQ(s.active_handle, SelectionHandle::None);
        EXPECT_TRUE(s.requests.reposition_toolbars);
    }
}

TEST(OverlaySelection, HoverFollowsHandlesAndSetsCursor) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    on_mouse_move(s, 300, 200);
    EXPECT_EQ(s.hovered_handle, SelectionHandle::BottomRight);
    EXPECT_EQ(overlay_cursor(s), platform::MouseCursor::size_nwse);
    EXPECT_TRUE(s.requests.repaint);
    s.requests = {};
    on_mouse_move(s, 301, 201);
    EXPECT_FALSE(s.requests.repaint) << "no change, no repaint";
    on_mouse_move(s, 130, 100);
    EXPECT_EQ(overlay_cursor(s), platform::MouseCursor::size_all);
    on_mouse_move(s, 160, 150);
    EXPECT_EQ(overlay_cursor(s), platform::MouseCursor::cross);
}

TEST(OverlaySelection, CurveHandlesAreLimitedToHalfTheSideAnd300) {
    OverlayState s = make_state(1400, 1400);
    for (const auto& [sel, py, expected] : {std::tuple{Rect{100, 100, 400, 200}, 900, 50.0},
                                           std::tuple{Rect{100, 100, 400, 200}, -900, -50.0},
                                           std::tuple{Rect{100, 100, 1300, 1300}, 1390, 300.0}}) {
        select(s, sel);
        s.curve_mode = true;
        s.curve_top = s.curve_side = 0;
        on_mouse_press(s, sel.left + sel.width() / 2, sel.top);
        ASSERT_EQ(s.dragged_curve_handle, 1);
        on_mouse_move(s, 10, py);
        EXPECT_EQ(s.curve_top, expected);
        EXPECT_TRUE(s.curve_preview.valid());
        on_mouse_release(s, 10, py);
        EXPECT_EQ(s.dragged_curve_handle, 0);
    }
}

TEST(OverlaySelection, PerspectiveCornerDragMovesTheCorner) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    s.perspective_editing = true;
    s.adj_corners = {Point{100, 100}, Point{300, 100}, Point{300, 200}, Point{100, 200}};
    drag(s, {310, 110}, {280, 120});
    EXPECT_EQ(s.adj_corners[1], (Point{280, 120}));
    EXPECT_EQ(s.dragged_corner, -1);
}

class RecordingHooks : public OverlayHooks {
public:
    Status copy_to_clipboard(const RgbaImage& image) override {
        copied = image;
        return ok();
    }
    std::optional<RgbaImage> copied;
};

TEST(OverlayKeys, TextEntryFiltersCharacters) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    s.tool = DrawingTool::Text;
    on_mouse_press(s, 120, 120);
    ASSERT_TRUE(s.text_active);
    const struct {
        const char* typed;
        const char* expected;
    } table[] = {
        {"a", "a"},
        {"\xC3\xA9", "a\xC3\xA9"},                 // é, above 160
        {"\xF0\x9F\x98\x80", "a\xC3\xA9"},         // an emoji adds nothing
        {"\x01\x1b\r\t\x7f", "a\xC3\xA9"},         // control characters
        {"\xC2\x85", "a\xC3\xA9"},                 // U+0085, below 160
        {"\xE2\x82\xAC", "a\xC3\xA9\xE2\x82\xAC"},  // €
        {"\b", "a\xC3\xA9"},                       // backspace takes a whole character
        {"\b\b\b", ""},
        {" x ", " x "},
    };
    for (const auto& row : table) {
        on_text(s, row.typed);
        EXPECT_EQ(s.text_input, row.expected) << "after typing " << row.typed;
    }
}

TEST(OverlayKeys, EnterOnBlankTextKeepsTheEntryAndEscCancels) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 200});
    s.tool = DrawingTool::Text;
    on_mouse_press(s, 120, 120);
    on_text(s, "   ");
    on_key(s, platform::key::enter, 0u);
    EXPECT_TRUE(s.text_active) << "a blank entry stays open";
    EXPECT_FALSE(s.finished);

    log::Capture logs;
    on_text(s, "hi");
    on_key(s, platform::key::enter, 0u);
    EXPECT_FALSE(s.text_active);
    EXPECT_FALSE(s.finished) << "Enter finishes the text, not the capture";
    EXPECT_EQ(logs.count(log::Level::info, "✅ Text finalized: 5 chars"), 1u) << "text is logged by length";
    EXPECT_FALSE(logs.contains("hi"));

    on_mouse_press(s, 150, 150);
    on_text(s, "gone");
    on_key(s, platform::key::escape, 0u);
    EXPECT_FALSE(s.text_active);
    EXPECT_EQ(s.text_input, "");
    EXPECT_FALSE(s.finished);
    on_key(s, platform::key::escape, 0u);
    EXPECT_TRUE(s.finished);
    EXPECT_FALSE(s.result_image);
}

TEST(OverlayKeys, ConfirmationsByKey) {
    const struct {
        const char* name;
        uint32_t key;
        uint32_t modifiers;
        CaptureMode mode;
        bool result, save, copied;
    } cases[] = {
        {"Enter", platform::key::enter, 0, CaptureMode::None, true, false, false},
        {"keypad Enter", 0xff8d, 0, CaptureMode::None, true, false, false},
        {"Ctrl+C", 'c', platform::kModControl, CaptureMode::Copy, true, false, true},
        {"Ctrl+S", 's', platform::kModControl, CaptureMode::Save, false, true, false},
        {"C alone", 'c', 0, CaptureMode::None, false, false, false},
        // The capture hotkey, which the overlay's grab keeps from the desktop, does nothing here.
        {"Ctrl+Shift+S", 's', platform::kModControl | platform::kModShift, CaptureMode::None, false, false, false},
        {"Ctrl+Alt+C", 'c', platform::kModControl | platform::kModAlt, CaptureMode::None, false, false, false},
        {"Ctrl+Super+S", 's', platform::kModControl | platform::kModSuper, CaptureMode::None, false, false, false},
        {"Shift+S", 's', platform::kModShift, CaptureMode::None, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayState s = make_state();
        RecordingHooks hooks;
        s.hooks = &hooks;
        select(s, {10, 20, 110, 70});
        on_key(s, c.key, c.modifiers);
        EXPECT_EQ(s.finished, c.result || c.save);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.result_image.has_value(), c.result);
        EXPECT_EQ(s.save_image.has_value(), c.save);
        EXPECT_EQ(hooks.copied.has_value(), c.copied);
        const auto& image = c.result ? s.result_image : s.save_image;
        if (image) {
            EXPECT_EQ(image->width, 100u);
            EXPECT_EQ(image->height, 50u);
            EXPECT_EQ(image->pixel(0, 0)[0], 10);
            EXPECT_EQ(image->pixel(0, 0)[1], 20);
        }
    }
}

TEST(OverlayKeys, UndoAndRedoTakeCtrlAlone) {
    OverlayState s = make_state();
    select(s, {0, 0, 640, 400});
    drag(s, {100, 100}, {200, 100});
    ASSERT_NE(test::layer_at(s, 150, 100), 0u);
    on_key(s, 'z', platform::kModControl | platform::kModShift);
    EXPECT_NE(test::layer_at(s, 150, 100), 0u) << "Ctrl+Shift+Z is not undo";
    on_key(s, 'z', platform::kModControl);
    EXPECT_EQ(test::layer_at(s, 150, 100), 0u);
    on_key(s, 'y', platform::kModControl | platform::kModAlt);
    EXPECT_EQ(test::layer_at(s, 150, 100), 0u) << "Ctrl+Alt+Y is not redo";
    on_key(s, 'y', platform::kModControl);
    EXPECT_NE(test::layer_at(s, 150, 100), 0u);
}

// Typed text still open when the capture is confirmed is part of it, by every way to confirm.
TEST(OverlayKeys, ConfirmingWithTheTextEntryOpenKeepsTheText) {
    const struct {
        const char* name;
        uint32_t key;    // with Ctrl
        uint32_t button;  // or a toolbar button
        CaptureMode mode;
    } cases[] = {
        {"Ctrl+C", 'c', 0, CaptureMode::Copy},
        {"Ctrl+S", 's', 0, CaptureMode::Save},
        {"toolbar Save", 0, 1003, CaptureMode::Save},
        {"toolbar Copy", 0, 1004, CaptureMode::Copy},
        {"toolbar OCR", 0, 1005, CaptureMode::Ocr},
    };
    const auto changed_pixels = [](const RgbaImage& a, const RgbaImage& b) {
        size_t n = 0;
        for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i += 4)
            if (!std::equal(&a.pixels[i], &a.pixels[i] + 4, &b.pixels[i])) ++n;
        return n;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayState s = make_state();
        s.color = {0, 0, 0};
        s.thickness = 4;
        select(s, {100, 100, 400, 300});
        s.tool = DrawingTool::Text;
        on_mouse_press(s, 120, 120);
        on_mouse_release(s, 120, 120);
        on_text(s, "Hello");
        if (c.button)
            apply_toolbar_action(s, toolbar_action_for(c.button));
        else
            on_key(s, c.key, platform::kModControl);
        EXPECT_FALSE(s.text_active);
        EXPECT_EQ(s.mode, c.mode);
        const auto& image = c.mode == CaptureMode::Save ? s.save_image : s.result_image;
        ASSERT_TRUE(image);
        EXPECT_GT(changed_pixels(*image, s.background.copy_rgba(s.selection)), 50u) << "the text is in the capture";
    }
}

// A bend still being made is what the screen shows; confirming returns it, as the curve button
// would have baked it.
TEST(OverlayKeys, ConfirmingInCurveModeReturnsTheBentArea) {
    for (const uint32_t key : {uint32_t('c'), uint32_t('s'), platform::key::enter}) {
        SCOPED_TRACE(key);
        OverlayState s = make_state();
        select(s, {100, 100, 400, 300});
        apply_toolbar_action(s, toolbar_action_for(2009));
        ASSERT_TRUE(s.curve_mode);
        s.curve_top = 40;
        s.curve_side = -25;
        preview_arc_dewarp(s, false);
        ASSERT_TRUE(s.curve_preview.valid());
        s.curve_preview.flush();
        const RgbaImage shown = s.curve_preview.copy_rgba({0, 0, 300, 200});
        on_key(s, key, key == platform::key::enter ? 0u : uint32_t(platform::kModControl));
        const auto& image = key == 's' ? s.save_image : s.result_image;
        ASSERT_TRUE(image);
        EXPECT_TRUE(*image == shown);
        EXPECT_FALSE(*image == s.background.copy_rgba({0, 0, 300, 200}));
        EXPECT_FALSE(s.curve_mode);
    }
}

TEST(OverlayKeys, CtrlCWorksWhileTextEntryIsOpenAndFailedComposeCancels) {
    OverlayState s = make_state();
    select(s, {10, 20, 110, 70});
    s.tool = DrawingTool::Text;
    on_mouse_press(s, 30, 30);
    on_key(s, 'c', platform::kModControl);
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(s.result_image);

    OverlayState empty = make_state();
    select(empty, {10, 20, 10, 70});  // zero width: composing fails
    on_key(empty, platform::key::enter, 0u);
    EXPECT_TRUE(empty.finished);
    EXPECT_FALSE(empty.result_image) << "the overlay closes as cancelled";
}

}  // namespace
}  // namespace moxu::capture
