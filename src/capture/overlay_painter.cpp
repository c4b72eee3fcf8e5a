#include "capture/overlay_painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "capture/drawing_tools.h"

namespace moxu::capture {

namespace {

constexpr double kDimAlpha = 102.0 / 255.0;
constexpr Rgb kFill{32, 32, 32};
constexpr Rgb kCurveBorder{128, 64, 255};
constexpr Rgb kHandle{16, 80, 255}, kHandleHover{80, 144, 255};
constexpr Rgb kGrip{0, 200, 0}, kGripHover{100, 220, 100};
constexpr Rgb kCorner{215, 120, 0}, kCornerDragged{255, 180, 100};
constexpr Rgb kCurve{255, 200, 0}, kCurveDragged{0, 215, 255};
constexpr Rgb kWhite{255, 255, 255};

void source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

void dimmed_screen(cairo_t* cr, const OverlayState& s) {
    source(cr, kFill);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (s.background.valid()) {
        cairo_set_source_surface(cr, s.background.get(), 0, 0);
        cairo_paint_with_alpha(cr, kDimAlpha);
    }
}

void blit(cairo_t* cr, const ImageSurface& surface, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx = 0,
          int32_t sy = 0) {
    if (!surface.valid() || w <= 0 || h <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_set_source_surface(cr, surface.get(), x - sx, y - sy);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

// One edge in dashes of 8 with gaps of 5, starting at its first end.
void dashed_edge(cairo_t* cr, double x0, double y0, double x1, double y1) {
    const double len = std::abs(x1 - x0) + std::abs(y1 - y0);
    const double dx = x1 > x0 ? 1 : x1 < x0 ? -1 : 0, dy = y1 > y0 ? 1 : y1 < y0 ? -1 : 0;
    for (double at = 0; at < len; at += 13) {
        const double end = std::min(at + 8, len);
        cairo_move_to(cr, x0 + dx * at + 0.5, y0 + dy * at + 0.5);
        cairo_line_to(cr, x0 + dx * end + 0.5, y0 + dy * end + 0.5);
    }
}

void border(cairo_t* cr, const OverlayState& s) {
    const Rect& r = s.selection;
    source(cr, s.curve_mode ? kCurveBorder : border_color(s.border_color_index));
    cairo_set_line_width(cr, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    // Pixel-centred runs: from a pixel's centre to the last pixel's far edge.
    dashed_edge(cr, r.left - 0.5, r.top, r.right - 0.5, r.top);
    dashed_edge(cr, r.right - 1, r.top - 0.5, r.right - 1, r.bottom - 0.5);
    dashed_edge(cr, r.right - 0.5, r.bottom - 1, r.left - 0.5, r.bottom - 1);
    dashed_edge(cr, r.left, r.bottom - 0.5, r.left, r.top - 0.5);
    cairo_stroke(cr);
}

void size_label(cairo_t* cr, const OverlayState& s) {
    cairo_save(cr);
    // Drawn at the desktop's scale, its box's top-left corner (5, -25) from the selection's.
    cairo_translate(cr, s.selection.left, s.selection.top);
    cairo_scale(cr, s.ui_scale, s.ui_scale);
    const int32_t x = 0, y = 0;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, x + 5, y - 25, 100, 20);
    cairo_fill(cr);
    const std::string text = std::to_string(s.selection.width()) + " x " + std::to_string(s.selection.height());
    PangoLayout* layout = create_text_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, x + 5 + (100 - w) / 2, y - 25 + (20 - h) / 2);
    pango_cairo_update_layout(cr, layout);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
}

void circle(cairo_t* cr, double cx, double cy, double r, Rgb fill, double outline) {
    cairo_arc(cr, cx, cy, r, 0, 2 * std::numbers::pi);
    source(cr, fill);
    cairo_fill_preserve(cr);
    source(cr, kWhite);
    cairo_set_line_width(cr, outline);
    cairo_stroke(cr);
}

void handles(cairo_t* cr, const OverlayState& s) {
    cairo_set_line_width(cr, 1);
    for (uint8_t i = 0; i < 8; ++i) {
        const auto h = SelectionHandle(i);
        const Rect r = handle_rect(s, h);
        source(cr, s.hovered_handle == h ? kHandleHover : kHandle);
        cairo_rectangle(cr, r.left, r.top, 8, 8);
        cairo_fill(cr);
        source(cr, kWhite);
        cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, 7, 7);
        cairo_stroke(cr);
    }
    for (uint8_t i = 8; i < 12; ++i) {
        const auto h = SelectionHandle(i);
        const Rect r = handle_rect(s, h);
        circle(cr, r.left + 4, r.top + 4, 3.5, s.hovered_handle == h ? kGripHover : kGrip, 1);
    }
}

void perspective_quad(cairo_t* cr, const OverlayState& s) {
    source(cr, kWhite);
    cairo_set_line_width(cr, 2);
    for (size_t i = 0; i < 4; ++i) cairo_line_to(cr, s.adj_corners[i].x, s.adj_corners[i].y);
    cairo_close_path(cr);
    cairo_stroke(cr);
    for (size_t i = 0; i < 4; ++i)
        circle(cr, s.adj_corners[i].x, s.adj_corners[i].y, 8, int32_t(i) == s.dragged_corner ? kCornerDragged : kCorner,
               2);
}

void curve_guides(cairo_t* cr, const OverlayState& s) {
    const int32_t x = s.selection.left, y = s.selection.top, w = s.selection.width(), h = s.selection.height();
    source(cr, kCurve);
    cairo_set_line_width(cr, 2);
    for (int i = 0; i <= 30; ++i) {
        const double t = i / 30.0;
        cairo_line_to(cr, x + trunc_sat(w * t), y + trunc_sat(4 * s.curve_top * t * (1 - t)));
    }
    cairo_stroke(cr);
    for (int i = 0; i <= 30; ++i) {
        const double t = i / 30.0;
        cairo_line_to(cr, x + trunc_sat(4 * s.curve_side * t * (1 - t)), y + trunc_sat(h * t));
    }
    cairo_stroke(cr);
    circle(cr, x + w / 2, y + trunc_sat(s.curve_top), 8, s.dragged_curve_handle == 1 ? kCurveDragged : kCurve, 2);
    circle(cr, x + trunc_sat(s.curve_side), y + h / 2, 8, s.dragged_curve_handle == 2 ? kCurveDragged : kCurve, 2);
}

void shape_preview(cairo_t* cr, const OverlayState& s) {
    const Point a = s.shape_start, b = s.shape_end;
    source(cr, s.color);
    cairo_set_line_width(cr, std::max(s.thickness, 1));
    const double dash[] = {3.0 * std::max(s.thickness, 1), 3.0 * std::max(s.thickness, 1)};
    cairo_set_dash(cr, dash, 2, 0);
    const double x0 = std::min(a.x, b.x) + 0.5, y0 = std::min(a.y, b.y) + 0.5;
    const double w = std::abs(b.x - a.x), h = std::abs(b.y - a.y);
    if (s.tool == DrawingTool::Arrow) {
        cairo_move_to(cr, a.x + 0.5, a.y + 0.5);
        cairo_line_to(cr, b.x + 0.5, b.y + 0.5);
        cairo_stroke(cr);
        draw_arrow_head(cr, a.x, a.y, b.x, b.y, s.thickness);
    } else if (s.tool == DrawingTool::Rectangle || w < 1 || h < 1) {
        cairo_rectangle(cr, x0, y0, w, h);
        cairo_stroke(cr);
    } else {
        cairo_save(cr);
        cairo_translate(cr, x0 + w / 2, y0 + h / 2);
        cairo_scale(cr, w / 2, h / 2);
        cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
        cairo_restore(cr);
        cairo_stroke(cr);
    }
    cairo_set_dash(cr, nullptr, 0, 0);
}

void paint_over_dimmed(cairo_t* cr, const OverlayState& s) {
    const Rect& sel = s.selection;
    const int32_t x = sel.left, y = sel.top, w = sel.width(), h = sel.height();
    if (w < 6 || h < 6) return;
    blit(cr, s.background, x, y, w, h, x, y);
    const bool curve_shown = s.curve_mode && s.curve_preview.valid();
    if (s.perspective_committed && !curve_shown) {
        const Rect& c = s.committed_image_rect;
        blit(cr, s.committed_surface, c.left, c.top, c.width(), c.height());
    }
    if (s.curve_mode && s.curve_preview.valid())
        blit(cr, s.curve_preview, x, y, s.curve_preview.width(), s.curve_preview.height());
    if (!s.perspective_editing) border(cr, s);
    size_label(cr, s);
    if (s.layer) {
        cairo_save(cr);
        cairo_rectangle(cr, x, y, w, h);
        cairo_clip(cr);
        cairo_set_source_surface(cr, s.layer->surface().get(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    if (s.text_active && !s.text_input.empty())
        draw_text(cr, s.text_input + "|", s.text_pos.x, s.text_pos.y, text_font_height(s.thickness), s.color);
    if (s.drawing_shape) shape_preview(cr, s);
    if (!s.selecting) {
        if (s.perspective_editing)
            perspective_quad(cr, s);
        else if (s.curve_mode)
            curve_guides(cr, s);
        else
            handles(cr, s);
    }
}

}  // namespace

Rect painted_bounds(const OverlayState& s) {
    const Rect& sel = s.selection;
    if (sel.width() < 6 || sel.height() < 6) return {};
    // Handles and grips reach 4 pixels out, anti-aliased edges one more.
    Rect b = inflate(sel, 6);
    const double k = s.ui_scale;
    b = unite(b, {sel.left + int32_t(std::floor(4 * k)), sel.top - int32_t(std::ceil(26 * k)),
                  sel.left + int32_t(std::ceil(106 * k)), sel.top - int32_t(std::floor(4 * k))});
    if (s.perspective_committed) b = unite(b, s.committed_image_rect);
    if (s.curve_mode) {
        if (s.curve_preview.valid())
            b = unite(b, {sel.left, sel.top, sel.left + s.curve_preview.width(), sel.top + s.curve_preview.height()});
        b = unite(b, inflate(sel, int32_t(std::ceil(std::max(std::abs(s.curve_top), std::abs(s.curve_side)))) + 12));
    }
    if (s.perspective_editing)
        for (const Point& p : s.adj_corners) b = unite(b, {p.x - 12, p.y - 12, p.x + 13, p.y + 13});
    if (s.drawing_shape) {
        const int32_t m = std::max(4 * s.thickness, 12) + 2 * s.thickness + 4;
        b = unite(b, {std::min(s.shape_start.x, s.shape_end.x) - m, std::min(s.shape_start.y, s.shape_end.y) - m,
                      std::max(s.shape_start.x, s.shape_end.x) + m, std::max(s.shape_start.y, s.shape_end.y) + m});
    }
    return b;
}

void OverlayPainter::ensure_dimmed(const OverlayState& s) {
    if (dimmed_valid_ && dimmed_generation_ == s.background_generation && dimmed_.width() == s.width() &&
        dimmed_.height() == s.height())
        return;
    dimmed_ = ImageSurface(s.width(), s.height());
    if (!dimmed_.valid()) return;
    cairo_t* cr = cairo_create(dimmed_.get());
    dimmed_screen(cr, s);
    cairo_destroy(cr);
    dimmed_.flush();
    dimmed_generation_ = s.background_generation;
    dimmed_valid_ = true;
}

void OverlayPainter::paint(const OverlayState& s, cairo_t* cr) {
    if (cache_enabled_) ensure_dimmed(s);
    if (cache_enabled_ && dimmed_.valid()) {
        cairo_save(cr);
        cairo_set_source_surface(cr, dimmed_.get(), 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_restore(cr);
    } else {
        cairo_save(cr);
        dimmed_screen(cr, s);
        cairo_restore(cr);
    }
    cairo_save(cr);
    paint_over_dimmed(cr, s);
    cairo_restore(cr);
}

void OverlayPainter::paint(const OverlayState& s, ImageSurface& target, const std::optional<Rect>& damage) {
    if (!target.valid()) return;
    cairo_t* cr = cairo_create(target.get());
    if (damage) {
        cairo_rectangle(cr, damage->left, damage->top, damage->width(), damage->height());
        cairo_clip(cr);
    }
    paint(s, cr);
    cairo_destroy(cr);
    target.flush();
}

}  // namespace moxu::capture
