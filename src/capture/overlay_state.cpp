#include "capture/overlay_state.h"

#include <cmath>
#include <limits>

#include "core/log.h"

namespace moxu::capture {

std::string_view handle_name(SelectionHandle h) {
    static constexpr std::string_view names[] = {"TopLeft",     "Top",         "TopRight",       "Right",
                                                 "BottomRight", "Bottom",      "BottomLeft",     "Left",
                                                 "MoveTopLeft", "MoveTopRight", "MoveBottomLeft", "MoveBottomRight",
                                                 "None"};
    return names[std::min<size_t>(size_t(h), 12)];
}

std::string_view tool_name(DrawingTool t) {
    static constexpr std::string_view names[] = {"Pen",   "Highlighter", "Eraser", "Text",
                                                 "Arrow", "Rectangle",   "Circle", "Blur"};
    return names[std::min<size_t>(size_t(t), 7)];
}

Rgb border_color(uint8_t index) {
    static constexpr Rgb colors[] = {{216, 32, 200}, {16, 80, 255}, {240, 240, 240},
                                     {255, 0, 0},    {255, 255, 0}, {0, 200, 0}};
    return index < 6 ? colors[index] : colors[0];
}

std::shared_ptr<SharedOverlay> new_overlay_state() { return std::make_shared<SharedOverlay>(); }

void set_tool_color(OverlayState& state, uint8_t index) {
    static constexpr Rgb colors[] = {{255, 0, 0}, {255, 255, 0}, {0, 0, 0}, {255, 255, 255}};
    if (index < 4) state.color = colors[index];
}

void set_blur_mode(OverlayState& state, bool strong) { state.blur_strong = strong; }

bool create_drawing_layer(OverlayState& state) {
    state.layer.reset();
    auto layer = std::make_unique<DrawingLayer>(state.width(), state.height());
    if (!layer->valid()) {
        LOG_WARN("⚠️ Drawing layer could not be created: {}x{}", state.width(), state.height());
        return false;
    }
    state.layer = std::move(layer);
    LOG_INFO("🎨 Drawing layer created: {}x{} (32-bit ARGB with alpha)", state.width(), state.height());
    return true;
}

void set_background(OverlayState& state, const RgbaImage& image, const Rect& screen_rect) {
    state.screen_rect = screen_rect;
    state.background = ImageSurface::from_rgba(image);
    ++state.background_generation;
}

Rect handle_rect(const OverlayState& state, SelectionHandle h) {
    const Rect& s = state.selection;
    const int32_t cx = s.left + (s.right - s.left) / 2;
    const int32_t cy = s.top + (s.bottom - s.top) / 2;
    const auto around = [](int32_t x, int32_t y) { return Rect{x - 4, y - 4, x + 4, y + 4}; };
    switch (h) {
        case SelectionHandle::TopLeft: return around(s.left, s.top);
        case SelectionHandle::Top: return around(cx, s.top);
        case SelectionHandle::TopRight: return around(s.right, s.top);
        case SelectionHandle::Right: return around(s.right, cy);
        case SelectionHandle::BottomRight: return around(s.right, s.bottom);
        case SelectionHandle::Bottom: return around(cx, s.bottom);
        case SelectionHandle::BottomLeft: return around(s.left, s.bottom);
        case SelectionHandle::Left: return around(s.left, cy);
        case SelectionHandle::MoveTopLeft: return {s.left + 26, s.top - 4, s.left + 34, s.top + 4};
        case SelectionHandle::MoveTopRight: return {s.right - 34, s.top - 4, s.right - 26, s.top + 4};
        case SelectionHandle::MoveBottomLeft: return {s.left + 26, s.bottom - 4, s.left + 34, s.bottom + 4};
        case SelectionHandle::MoveBottomRight: return {s.right - 34, s.bottom - 4, s.right - 26, s.bottom + 4};
        case SelectionHandle::None: break;
    }
    return {};
}

SelectionHandle hit_test_handle(const OverlayState& state, int32_t x, int32_t y) {
    // Before a selection exists its rectangle is (0, 0, 0, 0): a drag from the desktop's corner
    // must start one, not adjust that.
    if (!state.selection_done) return SelectionHandle::None;
    static constexpr uint8_t order[] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
    for (uint8_t i : order) {
        const auto h = SelectionHandle(i);
        const Rect r = handle_rect(state, h);
        if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return h;
    }
    return SelectionHandle::None;
}

int32_t trunc_sat(double v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

int32_t round_sat(double v) { return std::isnan(v) ? 0 : trunc_sat(std::round(v)); }

Point window_to_image_point(Point origin, double scale, Point p) {
    return {round_sat((p.x - double(origin.x)) / scale), round_sat((p.y - double(origin.y)) / scale)};
}

}  // namespace moxu::capture
