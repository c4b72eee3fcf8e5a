#include "capture/overlay_toolbars.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "capture/drawing_tools.h"
#include "capture/overlay_compose.h"
#include "capture/overlay_input.h"
#include "core/log.h"

namespace moxu::capture {

namespace {

constexpr std::array<ToolbarButton, 6> kHorizontal = {{
    {1001, 3, 5, 35, 37, "Desfazer (Ctrl+Z)"},
    {1002, 38, 5, 70, 37, "Refazer (Ctrl+Y)"},
    {1003, 73, 5, 105, 37, "Salvar (Ctrl+S)"},
    {1004, 108, 5, 140, 37, "Copiar (Ctrl+C)"},
    {1005, 143, 5, 175, 37, "OCR - Extrair Texto"},
    {1006, 178, 5, 210, 37, "Fechar Editor (Esc)"},
}};

constexpr std::array<ToolbarButton, 16> kVertical = {{
    {2001, 7, 3, 35, 31, "Caneta (P)"},
    {2002, 7, 33, 35, 61, "Marca-texto (H)"},
    {2003, 7, 63, 35, 91, "Borracha (E)"},
    {2004, 7, 93, 35, 121, "Texto (T)"},
    {2005, 7, 123, 35, 151, "Seta (A)"},
    {2006, 7, 153, 35, 181, "Retangulo (R)"},
    {2007, 7, 183, 35, 211, "Circulo (C)"},
    {2008, 7, 213, 35, 241, "Borrar / Redatar (B)"},
    {2020, 7, 326, 19, 338, "Vermelho"},
    {2021, 23, 326, 35, 338, "Amarelo"},
    {2022, 7, 343, 19, 355, "Preto"},
    {2023, 23, 343, 35, 355, "Branco"},
    {2024, 7, 360, 35, 378, "Cor Personalizada..."},
    {2030, 7, 387, 35, 415, "Perspectiva (4 pontos)"},
    {2009, 7, 417, 35, 445, "Curvatura de Pagina (U)"},
    {2031, 7, 452, 35, 480, "Rotacionar 90°"},
}};

constexpr std::array<ToolbarButton, 5> kAutomation = {{
    {3001, 5, 5, 37, 37, ""},
    {3002, 5, 40, 37, 72, ""},
    {3003, 5, 75, 37, 107, ""},
    {3004, 5, 110, 37, 142, ""},
    {3005, 5, 145, 37, 177, ""},
}};

bool recording_active(const OverlayState& s) { return s.recording && !s.recording_paused; }

void append_step(OverlayState& s, AutomationAction step) { s.recorded_actions.push_back(std::move(step)); }

std::string hex_colorref(Rgb c) {
    return fmt::format("{:X}", (uint32_t(c.b) << 16) | (uint32_t(c.g) << 8) | c.r);
}

void toggle_perspective(OverlayState& s) {
    if (s.perspective_committed) {
        uncommit_perspective(s);
    } else if (s.perspective_editing) {
        const std::array<Point, 4> corners = s.adj_corners;
        if (commit_perspective(s)) {
            if (recording_active(s)) {
                const double scale = std::max(s.image_scale, 0.001);
                std::array<int32_t, 8> numbers{};
                for (size_t i = 0; i < 4; ++i) {
                    const Point p = window_to_image_point(s.image_origin, scale, corners[i]);
                    numbers[2 * i] = p.x;
                    numbers[2 * i + 1] = p.y;
                }
                append_step(s, AutomationAction::apply_perspective(numbers));
                LOG_INFO("⏺ Automation: recorded ApplyPerspective (img coords)");
            }
        }
    } else {
        s.perspective_saved_rect = s.selection;
        s.perspective_editing = true;
        const Rect& r = s.selection;
        s.adj_corners = {Point{r.left, r.top}, Point{r.right, r.top}, Point{r.right, r.bottom}, Point{r.left, r.bottom}};
        LOG_INFO("🔲 Perspective EDITING");
        s.repaint(true);
    }
}

void toggle_curve(OverlayState& s) {
    if (!s.curve_mode) {
        s.curve_mode = true;
        LOG_INFO("🌀 Curve mode ON");
        s.repaint(true);
        return;
    }
    leave_curve_mode(s);
}

}  // namespace

void leave_curve_mode(OverlayState& s) {
    bake_curve(s);
    if (recording_active(s)) {
        const double scale = std::max(s.image_scale, 0.001);
        const double top = s.curve_top / scale, side = s.curve_side / scale;
        append_step(s, AutomationAction::apply_curve(top, side));
        LOG_INFO("⏺ Automation: recorded ApplyCurve({}, {})", top, side);
    }
    s.curve_mode = false;
    s.dragged_curve_handle = 0;
    s.curve_top = s.curve_side = 0.0;
    s.curve_preview = {};
    LOG_INFO("🌀 Curve mode OFF — arc baked into background");
    s.repaint(true);
}

std::span<const ToolbarButton> toolbar_buttons(ToolbarKind kind) {
    switch (kind) {
        case ToolbarKind::vertical: return kVertical;
        case ToolbarKind::horizontal: return kHorizontal;
        case ToolbarKind::automation: return kAutomation;
    }
    return {};
}

const ToolbarButton* find_button(uint32_t id) {
    for (ToolbarKind kind : {ToolbarKind::vertical, ToolbarKind::horizontal, ToolbarKind::automation})
        for (const ToolbarButton& b : toolbar_buttons(kind))
            if (b.id == id) return &b;
    return nullptr;
}

std::optional<uint32_t> toolbar_hit_test(ToolbarKind kind, int32_t x, int32_t y) {
    if (kind == ToolbarKind::automation) {
        // Only the height decides: the buttons fill the width.
        if (y < 5) return std::nullopt;
        const int32_t d = y - 5;
        if (d <= 174 && d % 35 < 32) return uint32_t(3001 + d / 35);
        return std::nullopt;
    }
    for (const ToolbarButton& b : toolbar_buttons(kind))
        if (b.contains(x, y)) return b.id;
    return std::nullopt;
}

ToolbarAction toolbar_action_for(uint32_t id) {
    using K = ToolbarAction::Kind;
    switch (id) {
        case 1001: return {K::Undo};
        case 1002: return {K::Redo};
        case 1003: return {K::Save};
        case 1004: return {K::Copy};
        case 1005: return {K::Ocr};
        case 1006: return {K::Close};
        case 2024: return {K::CustomColor};
        case 2030: return {K::Perspective};
        case 2009: return {K::Curve};
        case 2031: return {K::Rotate};
        case 3001: return {K::AutomationFolder};
        case 3002: return {K::AutomationRecord};
        case 3003: return {K::AutomationPause};
        case 3004: return {K::AutomationRun};
        case 3005: return {K::AutomationEditor};
        default: break;
    }
    if (id >= 2001 && id <= 2008) return {K::SelectTool, DrawingTool(id - 2001)};
    if (id >= 2020 && id <= 2023) return {K::SetColor, DrawingTool::Pen, kSwatchColors[id - 2020]};
    return {K::Unknown, DrawingTool::Pen, {}, id};
}

int32_t scaled(int32_t length, double scale) { return round_sat(length * std::max(scale, 0.25)); }

ToolbarSize toolbar_size(ToolbarKind kind, double scale) {
    switch (kind) {
        case ToolbarKind::vertical: return {scaled(kVerticalToolbarWidth, scale), scaled(kVerticalToolbarHeight, scale)};
        case ToolbarKind::horizontal:
            return {scaled(kHorizontalToolbarWidth, scale), scaled(kHorizontalToolbarHeight, scale)};
        case ToolbarKind::automation:
            return {scaled(kAutomationToolbarWidth, scale), scaled(kAutomationToolbarHeight, scale)};
    }
    return {};
}

namespace {

// Inside `monitor`; where it is too small, the top-left corner stays on it.
ToolbarPosition kept_inside(ToolbarPosition at, ToolbarSize size, const Rect& monitor) {
    return {std::max(std::min(at.x, monitor.right - size.width), monitor.left),
            std::max(std::min(at.y, monitor.bottom - size.height), monitor.top)};
}

}  // namespace

ToolbarPosition vertical_toolbar_position(const Rect& sel, const Rect& mon, double scale) {
    const ToolbarSize size = toolbar_size(ToolbarKind::vertical, scale);
    const int32_t gap = scaled(20, scale);
    int32_t x;
    if (sel.right + gap + size.width <= mon.right)
        x = sel.right + gap;
    else if (sel.left - size.width >= mon.left)
        x = sel.left - size.width;
    else
        x = sel.right - size.width;
    const int32_t y = std::min(std::max(sel.top, mon.top), mon.bottom - size.height);
    return kept_inside({x, y}, size, mon);
}

ToolbarPosition horizontal_toolbar_position(const Rect& sel, const Rect& mon, double scale) {
    const ToolbarSize size = toolbar_size(ToolbarKind::horizontal, scale);
    const int32_t gap = scaled(20, scale);
    int32_t y;
    if (sel.bottom + gap + size.height <= mon.bottom)
        y = sel.bottom + gap;
    else if (sel.top - size.height >= mon.top)
        y = sel.top - size.height;
    else
        y = sel.bottom - size.height;
    int32_t x = sel.left + (sel.width() - size.width) / 2;
    if (x < mon.left) x = mon.left;
    if (x > mon.right - size.width) x = mon.right - size.width;
    return kept_inside({x, y}, size, mon);
}

ToolbarPosition automation_toolbar_position(ToolbarPosition vertical, const Rect& mon, double scale) {
    const ToolbarSize size = toolbar_size(ToolbarKind::automation, scale);
    const int32_t step = scaled(46, scale);
    const int32_t x = mon.right < vertical.x + step + size.width ? vertical.x - step : vertical.x + step;
    return kept_inside({x, vertical.y}, size, mon);
}

ToolbarPlacement place_toolbars(const Rect& selection, std::span<const Rect> monitors, const Rect& fallback,
                                double scale) {
    ToolbarPlacement p;
    p.monitor = monitor_for(selection, monitors, fallback);
    p.vertical = vertical_toolbar_position(selection, p.monitor, scale);
    p.horizontal = horizontal_toolbar_position(selection, p.monitor, scale);
    p.automation = automation_toolbar_position(p.vertical, p.monitor, scale);
    return p;
}

ToolbarPosition tooltip_position(Point cursor, int32_t width, int32_t height, const Rect& mon, double scale) {
    int32_t y = cursor.y - height - scaled(8, scale);
    if (y < mon.top) y = cursor.y + scaled(20, scale);
    return kept_inside({cursor.x, y}, {width, height}, mon);
}

Rect monitor_for(const Rect& area, std::span<const Rect> monitors, const Rect& fallback) {
    if (monitors.empty()) return fallback;
    const Rect* best = &monitors[0];
    int64_t best_overlap = -1;
    for (const Rect& m : monitors) {
        const Rect i = intersect(area, m);
        const int64_t overlap = i.empty() ? 0 : int64_t(i.width()) * i.height();
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = &m;
        }
    }
    if (best_overlap > 0) return *best;
    // No monitor holds any of it: the one whose centre is closest to the area's centre.
    const int64_t cx = (int64_t(area.left) + area.right) / 2, cy = (int64_t(area.top) + area.bottom) / 2;
    int64_t best_distance = INT64_MAX;
    for (const Rect& m : monitors) {
        const int64_t dx = (int64_t(m.left) + m.right) / 2 - cx, dy = (int64_t(m.top) + m.bottom) / 2 - cy;
        if (dx * dx + dy * dy < best_distance) {
            best_distance = dx * dx + dy * dy;
            best = &m;
        }
    }
    return *best;
}

int32_t slider_position_for(int32_t thickness) { return 13 - std::clamp(thickness, 1, 12); }

int32_t thickness_at(int32_t y) {
    // Twelve positions spread over the slider's height, the first at its top.
    const int32_t p = 1 + (std::clamp(y - kSliderY, 0, kSliderHeight - 1) * 12) / kSliderHeight;
    return 13 - std::clamp(p, 1, 12);
}

ToolbarEffects apply_toolbar_action(OverlayState& s, const ToolbarAction& action) {
    using K = ToolbarAction::Kind;
    ToolbarEffects fx;
    if (s.perspective_editing) {
        if (action.kind != K::Close && action.kind != K::Perspective) return fx;
    } else if (s.curve_mode) {
        if (action.kind != K::Curve && action.kind != K::Close) return fx;
    }
    switch (action.kind) {
        case K::Undo:
            LOG_INFO("Undo requested");
            undo(s);
            fx.repaint_overlay = true;
            break;
        case K::Redo:
            LOG_INFO("Redo requested");
            redo(s);
            fx.repaint_overlay = true;
            break;
        case K::Save:
        case K::Copy:
        case K::Ocr:
            LOG_INFO("{}", action.kind == K::Save ? "Save requested" : action.kind == K::Copy ? "Copy requested"
                                                                                             : "OCR requested");
            s.mode = action.kind == K::Save ? CaptureMode::Save : action.kind == K::Copy ? CaptureMode::Copy
                                                                                        : CaptureMode::Ocr;
            confirm_selection(s);
            fx.confirmed = true;
            fx.repaint_overlay = true;
            break;
        case K::Close:
            LOG_INFO("Close requested - closing overlay");
            s.finished = true;
            fx.close_overlay = true;
            break;
        case K::SelectTool:
            s.tool = action.tool;
            if (action.tool == DrawingTool::Highlighter)
                LOG_INFO("Highlighter selected - COLORREF: 0x{} (R={}, G={}, B={})", hex_colorref(s.color), s.color.r,
                         s.color.g, s.color.b);
            else
                LOG_INFO("Tool selected: {}", tool_name(action.tool));
            fx.redraw_vertical = true;
            break;
        case K::SetColor:
            s.color = action.color;
            LOG_INFO("Color selected: 0x{}", hex_colorref(s.color));
            fx.redraw_vertical = true;
            break;
        case K::CustomColor:
            LOG_INFO("Opening custom color picker");
            fx.pick_color = true;
            break;
        case K::Perspective:
            toggle_perspective(s);
            fx.move_horizontal = fx.redraw_horizontal = fx.redraw_vertical = fx.repaint_overlay = true;
            break;
        case K::Rotate:
            rotate_selection(s);
            // Only the horizontal toolbar follows a turn.
            s.requests.reposition_toolbars = false;
            fx.move_horizontal = fx.redraw_horizontal = fx.redraw_vertical = fx.repaint_overlay = true;
            break;
        case K::Curve:
            toggle_curve(s);
            fx.redraw_vertical = fx.repaint_overlay = true;
            break;
        case K::AutomationFolder:
        case K::AutomationRecord:
        case K::AutomationPause:
        case K::AutomationRun:
        case K::AutomationEditor: break;
        case K::Unknown: LOG_WARN("Unknown button ID: {}", action.id); break;
    }
    return fx;
}

void set_custom_color(OverlayState& s, Rgb color) {
    s.color = color;
    LOG_INFO("Custom color selected: RGB({}, {}, {})", color.r, color.g, color.b);
}

CaptureArea selection_in_image(const OverlayState& s) {
    const double scale = std::max(s.image_scale, 0.001);
    const Point tl = window_to_image_point(s.image_origin, scale, {s.selection.left, s.selection.top});
    const Point br = window_to_image_point(s.image_origin, scale, {s.selection.right, s.selection.bottom});
    return {tl.x, tl.y, br.x - tl.x, br.y - tl.y};
}

void record_confirmation_steps(OverlayState& s) {
    append_step(s, AutomationAction::capture_area(selection_in_image(s)));
    if (s.drawings_pending) {
        append_step(s, AutomationAction::apply_drawings());
        s.automation_overlay = drawing_layer_to_image(s);
        s.drawings_pending = false;
    }
    switch (s.mode) {
        case CaptureMode::Copy: append_step(s, AutomationAction::of(AutomationActionKind::CopyToClipboard)); break;
        case CaptureMode::Ocr:
            append_step(s, AutomationAction::of(AutomationActionKind::OcrAndCopy));
            append_step(s, AutomationAction::of(AutomationActionKind::SaveOcrToText));
            append_step(s, AutomationAction::of(AutomationActionKind::SaveToFolder));
            break;
        case CaptureMode::None:
        case CaptureMode::Save: append_step(s, AutomationAction::of(AutomationActionKind::SaveToFolder)); break;
    }
    LOG_INFO("⏺ Automation: recorded step ({} actions)", s.recorded_actions.size());
}

void start_recording(OverlayState& s) {
    s.recording = true;
    s.recording_paused = false;
    s.recorded_actions.clear();
    s.drawings_pending = false;
    s.automation_overlay.reset();
    LOG_INFO("⏺ Recording started");
}

void toggle_recording_pause(OverlayState& s) {
    if (!s.recording) return;
    s.recording_paused = !s.recording_paused;
    LOG_INFO("⏸ Recording {}", s.recording_paused ? "paused" : "resumed");
}

StoppedRecording stop_recording(OverlayState& s) {
    StoppedRecording out;
    out.steps = s.recorded_actions;
    const bool has_output =
        std::any_of(out.steps.begin(), out.steps.end(), [](const AutomationAction& a) { return is_output_step(a.kind); });
    if (!has_output) {
        const bool has_area = std::any_of(out.steps.begin(), out.steps.end(), [](const AutomationAction& a) {
            return a.kind == AutomationActionKind::CaptureArea;
        });
        if (!has_area) out.steps.push_back(AutomationAction::capture_area(selection_in_image(s)));
        if (s.drawings_pending) {
            out.steps.push_back(AutomationAction::apply_drawings());
            s.automation_overlay = drawing_layer_to_image(s);
            s.drawings_pending = false;
        }
        out.steps.push_back(AutomationAction::of(AutomationActionKind::SaveToFolder));
        LOG_INFO("⏹ Auto-completed recording with CaptureArea+SaveToFolder");
    }
    out.overlay = std::move(s.automation_overlay);
    s.automation_overlay.reset();
    s.recording = s.recording_paused = false;
    s.recorded_actions.clear();
    s.last_recording = out.steps;
    LOG_INFO("⏹ Recording stopped ({} actions)", out.steps.size());
    return out;
}

void set_overlay_path(std::vector<AutomationAction>& steps, const std::optional<std::string>& path) {
    for (AutomationAction& a : steps)
        if (a.kind == AutomationActionKind::ApplyDrawings) a.overlay = path;
}

}  // namespace moxu::capture
