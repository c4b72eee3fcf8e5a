#pragma once

// The overlay's toolbars as plain data and state changes: the button tables of the vertical,
// horizontal and automation toolbars, their hit tests, where they stand beside the selection,
// what a click does to the overlay's state (tools, colours, undo, the corrections, the
// confirmations) and the automation recorder. The windows that show them live in capture/ui.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/overlay_state.h"

namespace moxu::capture {

enum class ToolbarKind { vertical, horizontal, automation };

inline constexpr int32_t kVerticalToolbarWidth = 42;
inline constexpr int32_t kVerticalToolbarHeight = 497;
inline constexpr int32_t kHorizontalToolbarWidth = 213;
inline constexpr int32_t kHorizontalToolbarHeight = 42;
inline constexpr int32_t kAutomationToolbarWidth = 42;
inline constexpr int32_t kAutomationToolbarHeight = 182;

// The thickness slider inside the vertical toolbar (x, y, width, height).
inline constexpr int32_t kSliderX = 6, kSliderY = 255, kSliderWidth = 30, kSliderHeight = 60;

// A button; its rectangle includes its right and bottom edges.
struct ToolbarButton {
    uint32_t id = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::string_view tooltip;
    bool contains(int32_t x, int32_t y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};

// The buttons in table order (the order of the hit test).
std::span<const ToolbarButton> toolbar_buttons(ToolbarKind kind);
const ToolbarButton* find_button(uint32_t id);

std::optional<uint32_t> toolbar_hit_test(ToolbarKind kind, int32_t x, int32_t y);

struct ToolbarAction {
    enum class Kind {
        Undo, Redo, Save, Copy, Ocr, Close, Perspective, Rotate, Curve, SelectTool, SetColor, CustomColor,
        AutomationFolder, AutomationRecord, AutomationPause, AutomationRun, AutomationEditor, Unknown,
    };
    Kind kind = Kind::Unknown;
    DrawingTool tool = DrawingTool::Pen;  // SelectTool
    Rgb color;                            // SetColor
    uint32_t id = 0;                      // Unknown
    bool operator==(const ToolbarAction&) const = default;
};

ToolbarAction toolbar_action_for(uint32_t id);

// The four swatch colours, in button order 2020 to 2023.
inline constexpr Rgb kSwatchColors[4] = {{255, 0, 0}, {255, 255, 0}, {0, 0, 0}, {255, 255, 255}};

struct ToolbarPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const ToolbarPosition&) const = default;
};

// A toolbar's size in window pixels at the desktop's scale (1 at 96 dpi, 2 on a doubled desktop).
struct ToolbarSize {
    int32_t width = 0;
    int32_t height = 0;
};
ToolbarSize toolbar_size(ToolbarKind kind, double scale = 1.0);
// A length of the toolbars' layout at the desktop's scale.
int32_t scaled(int32_t length, double scale);

// Beside `selection` (in desktop coordinates) on `monitor`, and always inside the monitor: where
// neither side has room the toolbar is pushed back onto it.
ToolbarPosition vertical_toolbar_position(const Rect& selection, const Rect& monitor, double scale = 1.0);
ToolbarPosition horizontal_toolbar_position(const Rect& selection, const Rect& monitor, double scale = 1.0);
// Next to the vertical toolbar at `vertical`, on the side where the monitor has room.
ToolbarPosition automation_toolbar_position(ToolbarPosition vertical, const Rect& monitor, double scale = 1.0);

// All three for a selection (desktop coordinates): on the monitor that holds most of it.
struct ToolbarPlacement {
    Rect monitor;
    ToolbarPosition vertical, horizontal, automation;
};
ToolbarPlacement place_toolbars(const Rect& selection, std::span<const Rect> monitors, const Rect& fallback,
                                double scale = 1.0);

// The tooltip of `width` x `height` above the cursor, or below it where the monitor ends above;
// inside the monitor either way.
ToolbarPosition tooltip_position(Point cursor, int32_t width, int32_t height, const Rect& monitor, double scale = 1.0);

// The monitor that holds most of `area` (the first one when none does); `fallback` without
// monitors.
Rect monitor_for(const Rect& area, std::span<const Rect> monitors, const Rect& fallback);

// The slider: position p (1 at the top to 12 at the bottom) stands for thickness 13 - p.
int32_t slider_position_for(int32_t thickness);
// The thickness of a press or drag at y in the toolbar.
int32_t thickness_at(int32_t y);

// What the toolbar windows must do after a click.
struct ToolbarEffects {
    bool redraw_vertical = false;
    bool redraw_horizontal = false;
    bool move_horizontal = false;
    bool repaint_overlay = false;
    bool close_overlay = false;
    bool pick_color = false;  // the custom colour dialog, shown with the state unlocked
    bool confirmed = false;   // Save, Copy or OCR ran confirm_selection
};

// A click on a vertical or horizontal toolbar button, with the state locked: the mode gating,
// then the action. Automation ids do nothing here.
ToolbarEffects apply_toolbar_action(OverlayState& state, const ToolbarAction& action);

// Leaves page-curve mode, baking the bend into the background (and the committed correction)
// and, while recording, recording it.
void leave_curve_mode(OverlayState& state);

// Stores a colour chosen in the custom colour dialog.
void set_custom_color(OverlayState& state, Rgb color);

// The recorder. A confirmation while recording: the area, the drawings, the mode's output steps.
void record_confirmation_steps(OverlayState& state);
void start_recording(OverlayState& state);
void toggle_recording_pause(OverlayState& state);

struct StoppedRecording {
    std::vector<AutomationAction> steps;
    std::optional<RgbaImage> overlay;  // the drawing layer when drawings were recorded
};
// Stops: completes a recording without an output step, stores it in `last_recording` and hands
// it out with the drawings' image.
StoppedRecording stop_recording(OverlayState& state);
// Gives every ApplyDrawings step the overlay PNG's path.
void set_overlay_path(std::vector<AutomationAction>& steps, const std::optional<std::string>& path);

// The selection in pixels of the edited image.
CaptureArea selection_in_image(const OverlayState& state);

}  // namespace moxu::capture
