#pragma once

// The state of one opening of the selection overlay: the grabbed background, the selection,
// the drawing layer and its history, the tools, the image corrections and the result. It is
// plain data shared behind one lock (SharedOverlay); the window, the toolbars and the code that
// opened the overlay each lock it for one event or one step.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation_action.h"
#include "capture/capture_result.h"
#include "capture/drawing_layer.h"
#include "capture/image_surface.h"
#include "core/rgba_image.h"

namespace moxu::capture {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point&) const = default;
};

enum class SelectionHandle : uint8_t {
    TopLeft = 0,
    Top,
    TopRight,
    Right,
    BottomRight,
    Bottom,
    BottomLeft,
    Left,
    MoveTopLeft,
    MoveTopRight,
    MoveBottomLeft,
    MoveBottomRight,
    None,
};

enum class DrawingTool : uint8_t { Pen = 0, Highlighter, Eraser, Text, Arrow, Rectangle, Circle, Blur };

std::string_view handle_name(SelectionHandle handle);
std::string_view tool_name(DrawingTool tool);

// A colour as red, green, blue bytes.
struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// The selection border colour of an index (violet, neon blue, white, red, electric yellow,
// green); unknown indexes give violet.
Rgb border_color(uint8_t index);

// What the window must do after the state changed; the window reads and clears it.
struct OverlayRequests {
    bool repaint = false;
    bool full_repaint = false;  // something outside the selection's painted bounds changed
    bool create_toolbars = false;
    bool reposition_toolbars = false;
    bool destroy_toolbars = false;
};

class OverlayHooks;
class OverlayWindowControl;

struct OverlayState {
    // Background and layer, in window coordinates; both have screen_rect's size.
    Rect screen_rect;
    ImageSurface background;           // the grab, or an opened image drawn on a dark fill
    uint64_t background_generation = 0;  // bumped whenever `background` changes
    std::unique_ptr<DrawingLayer> layer;

    // Images.
    std::optional<RgbaImage> save_image;
    std::optional<RgbaImage> committed_image;
    std::optional<RgbaImage> result_image;
    std::optional<RgbaImage> automation_overlay;
    // The background pixels a perspective commit covered, to put back when it is switched off.
    std::optional<RgbaImage> committed_background;
    // The drawing layer as it was at the commit (its drawings are inside the committed image).
    std::vector<uint32_t> committed_layer;

    // Shown instead of the plain background inside the selection.
    ImageSurface committed_surface;
    Rect committed_image_rect;  // left/top = where, width/height = its size
    ImageSurface curve_preview;
    // An opened image at its own resolution while it is shown shrunk (image_scale < 1): the
    // capture is cut from it, with the drawings scaled up into it, not from the screen-sized view.
    std::optional<RgbaImage> source_image;

    // Geometry.
    Rect selection;
    Point select_start, select_current;
    Point drag_start;
    Rect drag_start_rect;
    Point text_pos;
    Point last_point, shape_start, shape_end;
    std::array<Point, 4> adj_corners{};
    int32_t dragged_corner = -1;
    double curve_top = 0.0;
    double curve_side = 0.0;
    int32_t dragged_curve_handle = 0;
    Point image_origin;
    double image_scale = 1.0;
    // Quarter turns made so far (modulo 4); each turn is baked into what is shown at once.
    int32_t rotation = 0;
    std::optional<Rect> perspective_saved_rect;

    // The desktop's scale for what the overlay draws itself (the size label, the toolbars and the
    // tooltip); the captured pixels are never scaled.
    double ui_scale = 1.0;

    // Tools and input.
    DrawingTool tool = DrawingTool::Pen;
    Rgb color{255, 0, 0};
    int32_t thickness = 3;
    bool blur_strong = true;
    uint8_t border_color_index = 0;
    bool text_active = false;
    std::string text_input;
    SelectionHandle active_handle = SelectionHandle::None;
    SelectionHandle hovered_handle = SelectionHandle::None;

    // Flags.
    bool selecting = false;
    bool adjusting = false;
    bool selection_done = false;
    bool toolbars_created = false;
    bool drawing = false;
    bool drawing_shape = false;
    bool perspective_editing = false;
    bool perspective_committed = false;
    bool curve_mode = false;
    bool finished = false;
    bool recording = false;
    bool recording_paused = false;
    bool drawings_pending = false;

    // Toolbars and automation.
    uint32_t hovered_button = 0;
    std::vector<AutomationAction> recorded_actions;
    std::vector<AutomationAction> last_recording;
    std::optional<std::string> automation_folder;

    CaptureMode mode = CaptureMode::None;

    OverlayRequests requests;
    // The toolbars, the clipboard and the automation recorder; may be null.
    OverlayHooks* hooks = nullptr;
    // The overlay window, for the toolbars; null without one.
    OverlayWindowControl* window_control = nullptr;

    int32_t width() const { return screen_rect.width(); }
    int32_t height() const { return screen_rect.height(); }
    void repaint(bool full = false) {
        requests.repaint = true;
        requests.full_repaint = requests.full_repaint || full;
    }
};

// The state behind its one lock, shared by the window, the toolbars and the entry point.
struct SharedOverlay {
    std::mutex mutex;
    OverlayState state;
};

// A new shared state with the defaults (red, thickness 3, strong blur, no selection).
std::shared_ptr<SharedOverlay> new_overlay_state();

// 0 red, 1 yellow, 2 black, 3 white; other indexes leave the colour as it is.
void set_tool_color(OverlayState& state, uint8_t index);
void set_blur_mode(OverlayState& state, bool strong);

// Replaces the background (and the screen rectangle's size when it differs) and makes a new
// empty drawing layer of that size; false when the layer cannot be made.
void set_background(OverlayState& state, const RgbaImage& image, const Rect& screen_rect);
bool create_drawing_layer(OverlayState& state);

// The square of a handle (right and bottom included in hit tests; painted 8 x 8).
Rect handle_rect(const OverlayState& state, SelectionHandle handle);
// The first handle whose square holds the point, grips before resize handles.
SelectionHandle hit_test_handle(const OverlayState& state, int32_t x, int32_t y);

// Float to int the way the overlay converts: toward zero, saturated, NaN 0.
int32_t trunc_sat(double v);
// Halves away from zero, saturated, NaN 0.
int32_t round_sat(double v);

// Where a window point lies in the opened image.
Point window_to_image_point(Point origin, double scale, Point p);

}  // namespace moxu::capture
