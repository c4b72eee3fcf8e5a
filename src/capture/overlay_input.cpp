#include "capture/overlay_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "capture/drawing_tools.h"
#include "capture/overlay_compose.h"
#include "capture/overlay_hooks.h"
#include "capture/overlay_toolbars.h"
#include "core/log.h"
#include "platform/input_types.h"

namespace moxu::capture {

namespace {

constexpr uint32_t kKeypadEnter = 0xff8d;

bool near(int32_t a, int32_t b) { return std::abs(int64_t(a) - b) <= 12; }

void clear_corrections(OverlayState& s) {
    s.selecting = s.adjusting = s.selection_done = s.toolbars_created = false;
    s.drawing = s.drawing_shape = false;
    s.perspective_editing = s.perspective_committed = s.curve_mode = false;
    s.curve_top = s.curve_side = 0.0;
}

}  // namespace

void on_mouse_press(OverlayState& s, int32_t px, int32_t py) {
    const Rect& sel = s.selection;
    const int32_t w = sel.width(), h = sel.height();
    if (s.selecting) {
        s.repaint();
        return;
    }
    if (s.selection_done && s.curve_mode) {
        if (near(px, sel.left + w / 2) && near(py, sel.top + trunc_sat(s.curve_top))) {
            s.dragged_curve_handle = 1;
            s.repaint();
            return;
        }
        if (near(px, sel.left + trunc_sat(s.curve_side)) && near(py, sel.top + h / 2)) {
            s.dragged_curve_handle = 2;
            s.repaint();
            return;
        }
    }
    if (s.perspective_editing) {
        for (int32_t i = 0; i < 4; ++i)
            if (near(px, s.adj_corners[size_t(i)].x) && near(py, s.adj_corners[size_t(i)].y)) {
                s.dragged_corner = i;
                s.repaint();
                return;
            }
    }
    const SelectionHandle handle = hit_test_handle(s, px, py);
    if (handle != SelectionHandle::None) {
        s.adjusting = true;
        s.active_handle = handle;
        s.drag_start = {px, py};
        s.drag_start_rect = sel;
        LOG_DEBUG("Started adjusting with handle: {}", handle_name(handle));
    } else if (!s.selection_done || px < sel.left || px > sel.right || py < sel.top || py > sel.bottom) {
        if (s.selection_done) {
            LOG_WARN("Selection already finalized. Press ESC to redraw.");
            return;
        }
        s.selecting = true;
        s.select_start = s.select_current = {px, py};
        s.selection = {px, py, px, py};
        LOG_DEBUG("Started new selection at ({}, {})", px, py);
    } else {
        LOG_DEBUG("🎨 Starting drawing with {}", tool_name(s.tool));
        begin_tool_action(s, px, py);
    }
    s.repaint();
}

void on_mouse_move(OverlayState& s, int32_t px, int32_t py) {
    bool changed = false;
    const SelectionHandle hovered_before = s.hovered_handle;
    Rect& sel = s.selection;
    if (s.curve_mode && s.dragged_curve_handle != 0) {
        if (s.dragged_curve_handle == 1) {
            const double limit = std::min(sel.height() * 0.5, 300.0);
            s.curve_top = std::clamp(double(py - sel.top), -limit, limit);
        } else {
            const double limit = std::min(sel.width() * 0.5, 300.0);
            s.curve_side = std::clamp(double(px - sel.left), -limit, limit);
        }
        preview_arc_dewarp(s, true);
        changed = true;
    } else if (s.perspective_editing && s.dragged_corner >= 0) {
        s.adj_corners[size_t(s.dragged_corner)] = {px, py};
        changed = true;
    } else if (s.selecting) {
        s.select_current = {px, py};
        sel.left = std::min(px, s.select_start.x);
        sel.top = std::min(py, s.select_start.y);
        sel.right = sel.left + std::abs(s.select_start.x - px);
        sel.bottom = sel.top + std::abs(s.select_start.y - py);
        changed = true;
    } else if (s.adjusting) {
        const int32_t dx = px - s.drag_start.x, dy = py - s.drag_start.y;
        Rect r = s.drag_start_rect;
        switch (s.active_handle) {
            case SelectionHandle::TopLeft: r.left += dx; r.top += dy; break;
            case SelectionHandle::Top: r.top += dy; break;
            case SelectionHandle::TopRight: r.right += dx; r.top += dy; break;
            case SelectionHandle::Right: r.right += dx; break;
            case SelectionHandle::BottomRight: r.right += dx; r.bottom += dy; break;
            case SelectionHandle::Bottom: r.bottom += dy; break;
            case SelectionHandle::BottomLeft: r.left += dx; r.bottom += dy; break;
            case SelectionHandle::Left: r.left += dx; break;
            case SelectionHandle::MoveTopLeft:
            case SelectionHandle::MoveTopRight:
            case SelectionHandle::MoveBottomLeft:
            case SelectionHandle::MoveBottomRight:
                r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
                break;
            case SelectionHandle::None: break;
        }
        sel.left = std::max(0, std::min(r.left, r.right));
        sel.top = std::max(0, std::min(r.top, r.bottom));
        sel.right = std::max(r.left, r.right);
        sel.bottom = std::max(r.top, r.bottom);
        changed = true;
    } else if (s.drawing && !s.drawing_shape) {
        continue_stroke(s, px, py);
        changed = true;
    } else if (s.drawing_shape) {
        s.shape_end = {px, py};
        changed = true;
    } else {
        s.hovered_handle = hit_test_handle(s, px, py);
    }
    if (changed || s.hovered_handle != hovered_before) s.repaint();
}

void on_mouse_release(OverlayState& s, int32_t, int32_t) {
    if (s.curve_mode && s.dragged_curve_handle != 0) {
        s.dragged_curve_handle = 0;
        preview_arc_dewarp(s, false);
    } else if (s.perspective_editing && s.dragged_corner >= 0) {
        s.dragged_corner = -1;
    } else if (s.drawing && !s.drawing_shape) {
        s.drawing = false;
        if (s.layer) s.layer->end_step();
        LOG_DEBUG("Drawing finished");
        if (s.recording && !s.recording_paused) s.drawings_pending = true;
    } else if (s.drawing_shape) {
        finish_shape(s);
        s.drawing_shape = false;
        if (s.layer) s.layer->end_step();
        if (s.recording && !s.recording_paused) s.drawings_pending = true;
    } else if (s.selecting) {
        s.selecting = false;
        const int32_t w = s.selection.width(), h = s.selection.height();
        if (w < 10 || h < 10) {
            LOG_WARN("Selection too small, canceling");
            s.finished = true;
        } else {
            LOG_INFO("Selection complete: {}x{}", w, h);
            s.selection_done = true;
            s.requests.create_toolbars = true;
        }
    } else if (s.adjusting) {
        s.adjusting = false;
        s.active_handle = SelectionHandle::None;
        LOG_INFO("Adjustment complete");
        s.requests.reposition_toolbars = true;
    }
    s.repaint();
}

void on_key(OverlayState& s, uint32_t keysym, uint32_t modifiers) {
    // The shortcuts take Ctrl alone: Ctrl+Shift+S is the capture hotkey, which the overlay's
    // keyboard grab keeps from the desktop, and must not act as Ctrl+S here.
    constexpr uint32_t kHeld = platform::kModShift | platform::kModControl | platform::kModAlt | platform::kModSuper;
    const bool ctrl = (modifiers & kHeld) == platform::kModControl;
    if (ctrl && keysym == 'z') {
        LOG_INFO("⌨️ Ctrl+Z detected");
        LOG_INFO("⌨️ Ctrl+Z - Undo");
        undo(s);
    } else if (ctrl && keysym == 'y') {
        LOG_INFO("⌨️ Ctrl+Y detected");
        LOG_INFO("⌨️ Ctrl+Y - Redo");
        redo(s);
    } else if (keysym == platform::key::enter || keysym == kKeypadEnter) {
        if (s.text_active)
            finish_text(s);
        else
            confirm_selection(s);
    } else if (keysym == platform::key::escape) {
        LOG_INFO("⌨️ ESC pressed - cancelling");
        if (s.text_active) {
            s.text_active = false;
            s.text_input.clear();
            LOG_INFO("❌ Text input cancelled");
            s.repaint(true);
        } else {
            s.finished = true;
        }
    } else if (ctrl && keysym == 'c') {
        LOG_INFO("⌨️ Ctrl+C - Copy to clipboard");
        s.mode = CaptureMode::Copy;
        confirm_selection(s);
    } else if (ctrl && keysym == 's') {
        LOG_INFO("⌨️ Ctrl+S - Save");
        s.mode = CaptureMode::Save;
        confirm_selection(s);
    }
}

void on_char(OverlayState& s, char32_t c) {
    if (!s.text_active) return;
    if (c == 8) {
        if (s.text_input.empty()) return;
        size_t cut = s.text_input.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(s.text_input[cut]) & 0xC0) == 0x80) --cut;
        s.text_input.erase(cut);
        s.repaint(true);
        return;
    }
    const bool printable_ascii = c >= 32 && c <= 126;
    const bool wide = c >= 160 && c <= 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF);
    if (!printable_ascii && !wide) return;
    if (c < 0x80) {
        s.text_input += char(c);
    } else if (c < 0x800) {
        s.text_input += char(0xC0 | (c >> 6));
        s.text_input += char(0x80 | (c & 0x3F));
    } else {
        s.text_input += char(0xE0 | (c >> 12));
        s.text_input += char(0x80 | ((c >> 6) & 0x3F));
        s.text_input += char(0x80 | (c & 0x3F));
    }
    s.repaint(true);
}

void on_text(OverlayState& s, std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
        const auto b = static_cast<unsigned char>(t[i]);
        const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = n > 1 || b < 0x80;
        for (size_t k = 1; k < n; ++k) {
            if (i + k >= t.size() || (static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        }
        if (valid) on_char(s, c);
        i += valid ? n : 1;
    }
}

void confirm_selection(OverlayState& s) {
    // What is on the screen is what is confirmed: typed text still open is drawn first (as Enter
    // would), a page curve still being bent is baked (as its button would).
    if (s.text_active) {
        finish_text(s);
        s.text_active = false;
        s.text_input.clear();
    }
    if (s.curve_mode) leave_curve_mode(s);
    LOG_INFO("✅ Selection confirmed with mode: {}", capture_mode_name(s.mode));
    if (s.recording) {
        if (!s.recording_paused && s.hooks) s.hooks->record_confirmation(s);
        auto image = capture_region_with_drawings(s);
        if (image) {
            if (s.mode == CaptureMode::Copy && s.hooks) (void)s.hooks->copy_to_clipboard(*image);
            s.result_image = std::move(*image);
        }
        clear_corrections(s);
        s.requests.destroy_toolbars = true;
        s.repaint(true);
        LOG_INFO("⏺ Step recorded — draw next area or click ⏺ to stop recording");
        return;
    }
    switch (s.mode) {
        case CaptureMode::Save: {
            auto image = capture_region_with_drawings(s);
            if (image) {
                s.save_image = std::move(*image);
                LOG_INFO("📸 Region captured for save, closing overlay");
            } else {
                LOG_ERROR("❌ Failed to capture region");
            }
            break;
        }
        case CaptureMode::Copy: {
            LOG_INFO("📋 confirm_selection Copy: perspective_committed={} committed_image={}", s.perspective_committed,
                     s.committed_image.has_value());
            auto image = capture_region_with_drawings(s);
            if (!image) {
                LOG_ERROR("❌ capture_region_with_drawings failed: {}", image.error().render());
                break;
            }
            LOG_INFO("📋 Captured region {}x{}, copying to clipboard...", image->width, image->height);
            Status copied = s.hooks ? s.hooks->copy_to_clipboard(*image) : fail("No clipboard available");
            if (copied)
                LOG_INFO("✅ Image copied to clipboard successfully");
            else
                LOG_ERROR("❌ copy_to_clipboard failed: {}", copied.error().render());
            s.result_image = std::move(*image);
            break;
        }
        case CaptureMode::Ocr:
        case CaptureMode::None: {
            auto image = capture_region_with_drawings(s);
            if (image) {
                if (s.mode == CaptureMode::Ocr) LOG_INFO("OCR requested for captured region");
                s.result_image = std::move(*image);
            } else {
                LOG_ERROR("❌ Failed to capture region: {}", image.error().render());
            }
            break;
        }
    }
    s.finished = true;
}

platform::MouseCursor overlay_cursor(const OverlayState& s) {
    using platform::MouseCursor;
    if (s.perspective_editing) return s.dragged_corner >= 0 ? MouseCursor::size_all : MouseCursor::cross;
    if (s.curve_mode) return s.dragged_curve_handle != 0 ? MouseCursor::size_all : MouseCursor::cross;
    switch (s.hovered_handle) {
        case SelectionHandle::TopLeft:
        case SelectionHandle::BottomRight: return MouseCursor::size_nwse;
        case SelectionHandle::Top:
        case SelectionHandle::Bottom: return MouseCursor::size_ns;
        case SelectionHandle::TopRight:
        case SelectionHandle::BottomLeft: return MouseCursor::size_nesw;
        case SelectionHandle::Right:
        case SelectionHandle::Left: return MouseCursor::size_we;
        case SelectionHandle::MoveTopLeft:
        case SelectionHandle::MoveTopRight:
        case SelectionHandle::MoveBottomLeft:
        case SelectionHandle::MoveBottomRight: return MouseCursor::size_all;
        case SelectionHandle::None: break;
    }
    return MouseCursor::cross;
}

}  // namespace moxu::capture
