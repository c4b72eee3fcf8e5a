#include "capture/overlay_toolbars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "capture/overlay_test_support.h"
#include "core/log.h"

namespace moxu::capture {
namespace {

using test::make_state;
using test::select;
using K = ToolbarAction::Kind;
using A = AutomationActionKind;

TEST(ToolbarPlacement, RulesAtMonitorEdges) {
    struct Case {
        const char* name;
        Rect selection, monitor;
        ToolbarPosition vertical, horizontal;
    };
    const Rect m{0, 0, 1920, 1080};
    const Case cases[] = {
        {"room everywhere", {100, 100, 500, 400}, m, {520, 100}, {193, 420}},
        // right + 62 beyond the right edge: left of the selection
        {"right edge", {1500, 100, 1870, 400}, m, {1458, 100}, {1578, 420}},
        // no room on either side: inside the right edge
        {"full width", {10, 100, 1900, 400}, m, {1858, 100}, {848, 420}},
        // exactly fits on the right (right + 62 == monitor right)
        {"exact right fit", {100, 100, 1858, 400}, m, {1878, 100}, {872, 420}},
        // near the bottom: above, or inside its bottom edge
        {"bottom edge", {100, 700, 500, 1050}, m, {520, 583}, {193, 658}},
        {"full height", {100, 20, 500, 1070}, m, {520, 20}, {193, 1028}},
        // a toolbar wider than the selection near the left: raised to the monitor's left
        {"narrow at left", {0, 100, 50, 400}, m, {70, 100}, {0, 420}},
        // near the right: lowered to right - 213 (the right limit wins)
        {"narrow at right", {1900, 100, 1920, 400}, m, {1858, 100}, {1707, 420}},
        // selection above the monitor's top: the vertical toolbar is held inside
        {"above top", {100, -50, 500, 400}, m, {520, 0}, {193, 420}},
        // a second monitor left of the primary, with negative coordinates
        {"left monitor", {-1800, -200, -1400, 100}, {-1920, -300, 0, 780}, {-1380, -200}, {-1707, 120}},
        {"left monitor right edge", {-400, 200, -10, 500}, {-1920, -300, 0, 780}, {-442, 200}, {-312, 520}},
        // odd width difference truncates toward zero: (10 - 213) / 2 = -101
        {"truncation", {500, 100, 510, 200}, m, {530, 100}, {399, 220}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vertical_toolbar_position(c.selection, c.monitor), c.vertical);
        EXPECT_EQ(horizontal_toolbar_position(c.selection, c.monitor), c.horizontal);
    }
}

TEST(ToolbarPlacement, MonitorChoiceAndAutomationSide) {
    const Rect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
    const Rect fallback{0, 0, 3840, 1080};
    EXPECT_EQ(monitor_for({100, 100, 200, 200}, monitors, fallback), monitors[0]);
    EXPECT_EQ(monitor_for({1900, 100, 2500, 200}, monitors, fallback), monitors[1]) << "most of the area";
    EXPECT_EQ(monitor_for({5000, 100, 5100, 200}, monitors, fallback), monitors[1]) << "nearest when outside";
    EXPECT_EQ(monitor_for({0, 0, 1, 1}, {}, fallback), fallback);
    // On the second monitor the vertical toolbar follows that monitor's right edge.
    EXPECT_EQ(vertical_toolbar_position({3500, 100, 3800, 400}, monitors[1]), (ToolbarPosition{3458, 100}));

    EXPECT_EQ(automation_toolbar_position({520, 100}, fallback), (ToolbarPosition{566, 100}));
    EXPECT_EQ(automation_toolbar_position({3780, 100}, fallback), (ToolbarPosition{3734, 100}));
    EXPECT_EQ(automation_toolbar_position({3752, 100}, fallback), (ToolbarPosition{3798, 100})) << "3840 == 3752 + 88";
}

bool inside(const Rect& r, const Rect& monitor) {
    return r.left >= monitor.left && r.top >= monitor.top && r.right <= monitor.right && r.bottom <= monitor.bottom;
}

Rect bar_rect(ToolbarPosition at, ToolbarKind kind, double scale) {
    const ToolbarSize size = toolbar_size(kind, scale);
    return {at.x, at.y, at.x + size.width, at.y + size.height};
}

// Whatever the selection and the monitors, every toolbar lies wholly on one monitor.
TEST(ToolbarPlacement, EveryToolbarLiesInsideAMonitor) {
    // Measured on a real desktop: 1920 x 1080 and 1280 x 720 to its lower right.
    const std::vector<Rect> lower_right = {{0, 0, 1920, 1080}, {1920, 360, 3200, 1080}};
    const std::vector<Rect> upper_right = {{0, 0, 1920, 1080}, {1920, 0, 3200, 720}};
    const std::vector<Rect> left_of = {{0, 0, 1920, 1080}, {-1280, 0, 0, 720}};
    const std::vector<Rect> short_one = {{0, 0, 1280, 400}};
    const struct Case {
        const char* name;
        std::vector<Rect> monitors;
        Rect selection;
    } cases[] = {
        {"full screen over unequal monitors, second below right", lower_right, {0, 0, 3200, 1080}},
        {"full screen over unequal monitors, second above right", upper_right, {0, 0, 3200, 1080}},
        {"full screen with a monitor left of the primary", left_of, {-1280, 0, 1920, 1080}},
        {"taller than the second monitor, from the primary", upper_right, {1800, 0, 2600, 1000}},
        {"taller than the second monitor, mostly on the primary", lower_right, {1500, 50, 2500, 1000}},
        {"taller than its monitor", short_one, {100, 0, 600, 400}},
        {"wide, from x < 42, reaching the second monitor", lower_right, {10, 100, 2500, 500}},
        {"wide, from x < 42", {{0, 0, 1920, 1080}}, {10, 100, 1910, 500}},
        {"whole monitor", {{0, 0, 1920, 1080}}, {0, 0, 1920, 1080}},
        {"past the second monitor's bottom", upper_right, {2000, 600, 2400, 900}},
        {"outside every monitor", lower_right, {1950, 10, 2100, 200}},
    };
    for (const Case& c : cases) {
        for (const double scale : {1.0, 1.5, 2.0}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(scale));
            const ToolbarPlacement at = place_toolbars(c.selection, c.monitors, {-1280, 0, 3200, 1080}, scale);
            EXPECT_TRUE(std::find(c.monitors.begin(), c.monitors.end(), at.monitor) != c.monitors.end());
            const bool tall_enough = at.monitor.height() >= toolbar_size(ToolbarKind::vertical, scale).height;
            if (tall_enough) {
                EXPECT_TRUE(inside(bar_rect(at.vertical, ToolbarKind::vertical, scale), at.monitor));
            } else {
                // A monitor lower than the toolbar: it starts at the monitor's top, across it.
                EXPECT_EQ(at.vertical.y, at.monitor.top);
            }
            EXPECT_TRUE(inside(bar_rect(at.horizontal, ToolbarKind::horizontal, scale), at.monitor));
            EXPECT_TRUE(inside(bar_rect(at.automation, ToolbarKind::automation, scale), at.monitor));
        }
    }
    // Where there is room the rules stand as they are: beside the selection, 20 pixels out.
    const ToolbarPlacement roomy = place_toolbars({100, 100, 500, 400}, lower_right, {0, 0, 3200, 1080});
    EXPECT_EQ(roomy.vertical, (ToolbarPosition{520, 100}));
    EXPECT_EQ(roomy.horizontal, (ToolbarPosition{193, 420}));
    EXPECT_EQ(roomy.automation, (ToolbarPosition{566, 100}));
    const ToolbarPlacement doubled = place_toolbars({100, 100, 500, 400}, lower_right, {0, 0, 3200, 1080}, 2.0);
    EXPECT_EQ(doubled.vertical, (ToolbarPosition{540, 86})) << "994 high: raised to end at the bottom";
    EXPECT_EQ(doubled.horizontal, (ToolbarPosition{87, 440}));
}

TEST(ToolbarPlacement, TooltipStaysOnItsMonitor) {
    const Rect m{0, 0, 1920, 1080};
    const struct {
        const char* name;
        Point cursor;
        ToolbarPosition at;
    } cases[] = {
        {"above the cursor", {500, 300}, {500, 300 - 30 - 8}},
        {"near the top: below the cursor", {500, 10}, {500, 30}},
        {"near the right edge", {1900, 300}, {1920 - 120, 262}},
        {"near the bottom right", {1919, 1079}, {1800, 1041}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolbarPosition at = tooltip_position(c.cursor, 120, 30, m);
        EXPECT_EQ(at, c.at);
        EXPECT_TRUE(inside({at.x, at.y, at.x + 120, at.y + 30}, m));
    }
    EXPECT_EQ(tooltip_position({500, 10}, 240, 60, m, 2.0), (ToolbarPosition{500, 50}));
}

TEST(ToolbarHitTest, EveryButtonCentreAndEdgesAndGaps) {
    for (ToolbarKind kind : {ToolbarKind::vertical, ToolbarKind::horizontal, ToolbarKind::automation}) {
        for (const ToolbarButton& b : toolbar_buttons(kind)) {
            SCOPED_TRACE(b.id);
            EXPECT_EQ(toolbar_hit_test(kind, (b.left + b.right) / 2, (b.top + b.bottom) / 2), b.id);
            // The automation toolbar's rule (d mod 35 < 32) ends a row short of its painted box.
            const int32_t bottom = kind == ToolbarKind::automation ? b.bottom - 1 : b.bottom;
            EXPECT_EQ(toolbar_hit_test(kind, b.right, bottom), b.id) << "right and bottom edges belong to it";
            EXPECT_EQ(toolbar_hit_test(kind, b.left, b.top), b.id);
        }
    }
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::horizontal, 36, 20), std::nullopt) << "between undo and redo";
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::horizontal, 20, 4), std::nullopt);
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::vertical, 20, 32), std::nullopt) << "between pen and highlighter";
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::vertical, 21, 340), std::nullopt) << "between the swatches";
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::vertical, 20, 280), std::nullopt) << "the slider is no button";
    EXPECT_EQ(toolbar_hit_test(ToolbarKind::vertical, 20, 490), std::nullopt);
    // The automation toolbar tests y only: d = y - 5, d mod 35 < 32, d <= 174.
    struct { int32_t y; std::optional<uint32_t> id; } automation[] = {
        {4, std::nullopt}, {5, 3001}, {36, 3001}, {37, std::nullopt}, {39, std::nullopt}, {40, 3002},
        {145, 3005}, {176, 3005}, {177, std::nullopt}, {179, std::nullopt}, {180, std::nullopt}, {-3, std::nullopt},
    };
    for (const auto& c : automation) {
        EXPECT_EQ(toolbar_hit_test(ToolbarKind::automation, 0, c.y), c.id) << "y " << c.y;
        EXPECT_EQ(toolbar_hit_test(ToolbarKind::automation, 999, c.y), c.id) << "x is not tested";
    }
}

TEST(ToolbarActions, TableOfIds) {
    EXPECT_EQ(toolbar_action_for(1001).kind, K::Undo);
    EXPECT_EQ(toolbar_action_for(1002).kind, K::Redo);
    EXPECT_EQ(toolbar_action_for(1003).kind, K::Save);
    EXPECT_EQ(toolbar_action_for(1004).kind, K::Copy);
    EXPECT_EQ(toolbar_action_for(1005).kind, K::Ocr);
    EXPECT_EQ(toolbar_action_for(1006).kind, K::Close);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(toolbar_action_for(2001 + i), (ToolbarAction{K::SelectTool, DrawingTool(i)}));
    EXPECT_EQ(toolbar_action_for(2020).color, (Rgb{255, 0, 0}));
    EXPECT_EQ(toolbar_action_for(2021).color, (Rgb{255, 255, 0}));
    EXPECT_EQ(toolbar_action_for(2022).color, (Rgb{0, 0, 0}));
    EXPECT_EQ(toolbar_action_for(2023).color, (Rgb{255, 255, 255}));
    EXPECT_EQ(toolbar_action_for(2024).kind, K::CustomColor);
    EXPECT_EQ(toolbar_action_for(2030).kind, K::Perspective);
    EXPECT_EQ(toolbar_action_for(2009).kind, K::Curve);
    EXPECT_EQ(toolbar_action_for(2031).kind, K::Rotate);
    EXPECT_EQ(toolbar_action_for(3001).kind, K::AutomationFolder);
    EXPECT_EQ(toolbar_action_for(3005).kind, K::AutomationEditor);
    EXPECT_EQ(toolbar_action_for(2010), (ToolbarAction{K::Unknown, DrawingTool::Pen, {}, 2010})) << "the slider's id";
    EXPECT_EQ(find_button(2002)->tooltip, "Marca-texto (H)");
    EXPECT_EQ(find_button(1006)->tooltip, "Fechar Editor (Esc)");
}

TEST(ToolbarActions, ToolsColoursCloseAndUnknown) {
    OverlayState s = make_state();
    select(s, {50, 50, 350, 250});
    log::Capture logs;
    auto fx = apply_toolbar_action(s, toolbar_action_for(2002));
    EXPECT_EQ(s.tool, DrawingTool::Highlighter);
    EXPECT_TRUE(fx.redraw_vertical);
    EXPECT_EQ(logs.count_containing(log::Level::info, "Highlighter selected - COLORREF: 0xFF (R=255, G=0, B=0)"), 1u);
    apply_toolbar_action(s, toolbar_action_for(2021));
    EXPECT_EQ(s.color, (Rgb{255, 255, 0}));
    EXPECT_EQ(logs.count_containing(log::Level::info, "Color selected: 0xFFFF"), 1u);
    fx = apply_toolbar_action(s, toolbar_action_for(2024));
    EXPECT_TRUE(fx.pick_color);
    EXPECT_EQ(s.color, (Rgb{255, 255, 0})) << "the dialog decides";
    apply_toolbar_action(s, toolbar_action_for(4242));
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Unknown button ID: 4242"), 1u);
    EXPECT_EQ(s.mode, CaptureMode::None);
    fx = apply_toolbar_action(s, toolbar_action_for(1006));
    EXPECT_TRUE(s.finished);
    EXPECT_TRUE(fx.close_overlay);
    EXPECT_EQ(s.mode, CaptureMode::None) << "close keeps the mode";
    EXPECT_FALSE(s.result_image);
}

TEST(ToolbarActions, CopyConfirmsWithItsMode) {
    OverlayState s = make_state();
    select(s, {50, 50, 150, 130});
    const auto fx = apply_toolbar_action(s, toolbar_action_for(1004));
    EXPECT_TRUE(fx.confirmed);
    EXPECT_EQ(s.mode, CaptureMode::Copy);
    EXPECT_TRUE(s.finished);
    ASSERT_TRUE(s.result_image);
    EXPECT_EQ(s.result_image->width, 100u);
}

TEST(ToolbarActions, ModeGating) {
    OverlayState s = make_state();
    select(s, {50, 50, 350, 250});
    apply_toolbar_action(s, toolbar_action_for(2030));
    ASSERT_TRUE(s.perspective_editing);
    for (uint32_t id : {1001u, 1002u, 1003u, 2003u, 2022u, 2024u, 2009u, 2031u}) {
        SCOPED_TRACE(id);
        const auto fx = apply_toolbar_action(s, toolbar_action_for(id));
        EXPECT_EQ(fx.redraw_vertical || fx.pick_color || fx.confirmed, false);
    }
    EXPECT_EQ(s.tool, DrawingTool::Pen);
    EXPECT_EQ(s.color, (Rgb{255, 0, 0}));
    EXPECT_FALSE(s.curve_mode);
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.mode, CaptureMode::None);

    OverlayState c = make_state();
    select(c, {50, 50, 350, 250});
    apply_toolbar_action(c, toolbar_action_for(2009));
    ASSERT_TRUE(c.curve_mode);
    for (uint32_t id : {1001u, 1004u, 2001u, 2020u, 2030u, 2031u}) apply_toolbar_action(c, toolbar_action_for(id));
    EXPECT_FALSE(c.perspective_editing);
    EXPECT_EQ(c.rotation, 0);
    EXPECT_EQ(c.mode, CaptureMode::None);
    EXPECT_TRUE(c.curve_mode);
    apply_toolbar_action(c, toolbar_action_for(1006));
    EXPECT_TRUE(c.finished) << "close always acts";
}

TEST(ToolbarActions, PerspectiveThreeClickCycle) {
    OverlayState s = make_state();
    const Rect r{100, 80, 300, 230};
    select(s, r);
    s.recording = true;
    apply_toolbar_action(s, toolbar_action_for(2030));
    EXPECT_TRUE(s.perspective_editing);
    EXPECT_EQ(s.perspective_saved_rect, r);
    EXPECT_EQ(s.adj_corners[0], (Point{100, 80}));
    EXPECT_EQ(s.adj_corners[2], (Point{300, 230}));
    // Pull one corner in, then commit.
    s.adj_corners[1] = {280, 90};
    const auto fx = apply_toolbar_action(s, toolbar_action_for(2030));
    EXPECT_TRUE(fx.move_horizontal);
    EXPECT_FALSE(s.perspective_editing);
    ASSERT_TRUE(s.perspective_committed);
    ASSERT_TRUE(s.committed_image);
    EXPECT_EQ(s.selection.left, 100);
    EXPECT_EQ(s.selection.width(), int32_t(s.committed_image->width));
    ASSERT_EQ(s.recorded_actions.size(), 1u);
    EXPECT_EQ(s.recorded_actions[0].kind, A::ApplyPerspective);
    EXPECT_EQ(s.recorded_actions[0].corners, (std::array<int32_t, 8>{100, 80, 280, 90, 300, 230, 100, 230}));
    apply_toolbar_action(s, toolbar_action_for(2030));
    EXPECT_FALSE(s.perspective_committed);
    EXPECT_FALSE(s.perspective_editing);
    EXPECT_EQ(s.selection, r) << "restored to the rectangle from before editing";
    EXPECT_FALSE(s.perspective_saved_rect);
}

TEST(ToolbarActions, FourRotationsRestoreTheRectangle) {
    OverlayState s = make_state(1000, 800);
    const Rect r{350, 350, 650, 450};  // 300 x 100 around (500, 400)
    select(s, r);
    apply_toolbar_action(s, toolbar_action_for(2031));
    EXPECT_EQ(s.rotation, 1);
    EXPECT_EQ(s.selection, (Rect{450, 250, 550, 550})) << "100 x 300 with the same centre";
    const auto fx = apply_toolbar_action(s, toolbar_action_for(2031));
    EXPECT_TRUE(fx.move_horizontal);
    EXPECT_EQ(s.selection, r);
    apply_toolbar_action(s, toolbar_action_for(2031));
    apply_toolbar_action(s, toolbar_action_for(2031));
    EXPECT_EQ(s.rotation, 0);
    EXPECT_EQ(s.selection, r);
}

TEST(ToolbarActions, CurveExitRecordsApplyCurveAndBakes) {
    OverlayState s = make_state();
    select(s, {100, 100, 300, 250});
    s.image_scale = 0.5;
    s.recording = true;
    apply_toolbar_action(s, toolbar_action_for(2009));
    ASSERT_TRUE(s.curve_mode);
    // Amounts of at most half a pixel bake nothing but are still recorded.
    s.curve_top = 0.4;
    s.curve_side = -0.5;
    const uint64_t generation = s.background_generation;
    apply_toolbar_action(s, toolbar_action_for(2009));
    EXPECT_FALSE(s.curve_mode);
    EXPECT_EQ(s.background_generation, generation);
    ASSERT_EQ(s.recorded_actions.size(), 1u);
    EXPECT_EQ(s.recorded_actions[0], AutomationAction::apply_curve(0.8, -1.0)) << "divided by the display scale";

    apply_toolbar_action(s, toolbar_action_for(2009));
    s.curve_top = 20;
    s.curve_side = 0;
    apply_toolbar_action(s, toolbar_action_for(2009));
    EXPECT_GT(s.background_generation, generation) << "the arc is baked into the background";
    EXPECT_EQ(s.curve_top, 0.0);
    EXPECT_FALSE(s.curve_preview.valid());
    ASSERT_EQ(s.recorded_actions.size(), 2u);
    EXPECT_EQ(s.recorded_actions[1], AutomationAction::apply_curve(40, 0));

    // Paused: nothing is appended.
    s.recording_paused = true;
    apply_toolbar_action(s, toolbar_action_for(2009));
    apply_toolbar_action(s, toolbar_action_for(2009));
    EXPECT_EQ(s.recorded_actions.size(), 2u);
}

TEST(ToolbarSlider, PositionsAndThickness) {
    EXPECT_EQ(slider_position_for(3), 10);
    EXPECT_EQ(slider_position_for(12), 1);
    EXPECT_EQ(slider_position_for(1), 12);
    EXPECT_EQ(thickness_at(kSliderY), 12) << "top";
    EXPECT_EQ(thickness_at(kSliderY - 30), 12);
    EXPECT_EQ(thickness_at(kSliderY + kSliderHeight - 1), 1) << "bottom";
    EXPECT_EQ(thickness_at(kSliderY + 500), 1);
    for (int32_t t = 1; t <= 12; ++t) {
        const int32_t p = slider_position_for(t);
        EXPECT_EQ(thickness_at(kSliderY + (p - 1) * kSliderHeight / 12 + 2), t);
    }
}

class Recorder : public ::testing::Test {
protected:
    OverlayState s = make_state();
    void SetUp() override {
        select(s, {100, 50, 300, 200});
        s.image_origin = {40, 10};
        s.image_scale = 0.5;
        start_recording(s);
    }
    std::vector<A> kinds(const std::vector<AutomationAction>& steps) {
        std::vector<A> out;
        for (const auto& a : steps) out.push_back(a.kind);
        return out;
    }
};

TEST_F(Recorder, ConfirmationStepsByMode) {
    EXPECT_EQ(selection_in_image(s), (CaptureArea{120, 80, 400, 300}));
    s.mode = CaptureMode::Ocr;
    s.drawings_pending = true;
    record_confirmation_steps(s);
    EXPECT_EQ(kinds(s.recorded_actions), (std::vector<A>{A::CaptureArea, A::ApplyDrawings, A::OcrAndCopy,
                                                          A::SaveOcrToText, A::SaveToFolder}));
    EXPECT_FALSE(s.drawings_pending);
    s.mode = CaptureMode::Copy;
    record_confirmation_steps(s);
    s.mode = CaptureMode::None;
    record_confirmation_steps(s);
    EXPECT_EQ(kinds(s.recorded_actions).back(), A::SaveToFolder);
    EXPECT_EQ(s.recorded_actions[6], AutomationAction::of(A::CopyToClipboard));
}

TEST_F(Recorder, StopWithoutOutputCompletesWithAreaDrawingsAndSave) {
    s.drawings_pending = true;
    const auto stopped = stop_recording(s);
    EXPECT_EQ(stopped.steps, (std::vector<AutomationAction>{AutomationAction::capture_area({120, 80, 400, 300}),
                                                           AutomationAction::apply_drawings(),
                                                           AutomationAction::of(A::SaveToFolder)}));
    EXPECT_EQ(s.last_recording, stopped.steps);
    EXPECT_FALSE(s.recording);
    EXPECT_TRUE(s.recorded_actions.empty());
    EXPECT_FALSE(s.automation_overlay);
    EXPECT_FALSE(stopped.overlay) << "nothing is drawn on the layer";
}

TEST_F(Recorder, StopAfterCopyAddsNothingAndCorrectionsGetAreaAndSave) {
    s.mode = CaptureMode::Copy;
    record_confirmation_steps(s);
    const auto copy = stop_recording(s);
    EXPECT_EQ(kinds(copy.steps), (std::vector<A>{A::CaptureArea, A::CopyToClipboard}));

    start_recording(s);
    s.recorded_actions.push_back(AutomationAction::apply_curve(1, 2));
    s.recorded_actions.push_back(AutomationAction::of(A::SaveOcrToText));  // not an output step
    const auto corrections = stop_recording(s);
    EXPECT_EQ(kinds(corrections.steps), (std::vector<A>{A::ApplyCurve, A::SaveOcrToText, A::CaptureArea, A::SaveToFolder}));

    start_recording(s);
    s.recorded_actions.push_back(AutomationAction::capture_area({1, 2, 3, 4}));
    const auto with_area = stop_recording(s);
    EXPECT_EQ(kinds(with_area.steps), (std::vector<A>{A::CaptureArea, A::SaveToFolder})) << "no second area";
}

TEST_F(Recorder, PauseStopsAppendingAndOverlayPathFillsDrawings) {
    toggle_recording_pause(s);
    EXPECT_TRUE(s.recording_paused);
    toggle_recording_pause(s);
    EXPECT_FALSE(s.recording_paused);
    OverlayState idle = make_state();
    toggle_recording_pause(idle);
    EXPECT_FALSE(idle.recording_paused) << "no effect without a recording";

    std::vector<AutomationAction> steps = {AutomationAction::apply_drawings(), AutomationAction::of(A::SaveToFolder),
                                           AutomationAction::apply_drawings()};
    set_overlay_path(steps, "/w/automation_x_overlay.png");
    EXPECT_EQ(steps[0].overlay, "/w/automation_x_overlay.png");
    EXPECT_EQ(steps[2].overlay, "/w/automation_x_overlay.png");
    EXPECT_FALSE(steps[1].overlay);
}

TEST_F(Recorder, DrawnLayerBecomesTheOverlayImage) {
    s.tool = DrawingTool::Pen;
    s.thickness = 5;
    begin_tool_action(s, 150, 100);
    continue_stroke(s, 220, 150);
    s.drawings_pending = true;
    const auto stopped = stop_recording(s);
    ASSERT_TRUE(stopped.overlay);
    EXPECT_EQ(stopped.overlay->width, 200u);
    EXPECT_EQ(stopped.overlay->height, 150u);
}

}  // namespace
}  // namespace moxu::capture
