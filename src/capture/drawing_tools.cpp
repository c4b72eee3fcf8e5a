#include "capture/drawing_tools.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "image/image_blur.h"

namespace moxu::capture {

namespace {

void set_source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// A Cairo context on the layer with the tool's pen.
cairo_t* layer_pen(OverlayState& state) {
    cairo_t* cr = cairo_create(state.layer->surface().get());
    set_source(cr, state.color);
    cairo_set_line_width(cr, std::max(state.thickness, 1));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    return cr;
}

void finish_drawing(OverlayState& state, cairo_t* cr) {
    cairo_destroy(cr);
    state.layer->surface().flush();
}

Rect box_of(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t margin) {
    return {std::min(x0, x1) - margin, std::min(y0, y1) - margin, std::max(x0, x1) + margin + 1,
            std::max(y0, y1) + margin + 1};
}

// Announces the pixels a segment may change, piece by piece, so that a long straight stroke
// keeps a band of the layer in its undo step rather than its whole bounding box.
void announce_segment(DrawingLayer& layer, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t margin) {
    const int32_t length = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    const int32_t pieces = length / 32 + 1;
    for (int32_t i = 0; i < pieces; ++i) {
        const int32_t ax = x0 + int32_t(int64_t(x1 - x0) * i / pieces), ay = y0 + int32_t(int64_t(y1 - y0) * i / pieces);
        const int32_t bx = x0 + int32_t(int64_t(x1 - x0) * (i + 1) / pieces),
                      by = y0 + int32_t(int64_t(y1 - y0) * (i + 1) / pieces);
        layer.will_change(box_of(ax, ay, bx, by, margin));
    }
}

// The points a stroke segment visits, one per pixel of its length.
template <typename F>
void for_each_stroke_point(int32_t x0, int32_t y0, int32_t x1, int32_t y1, F&& f) {
    const double dx = double(x1) - x0, dy = double(y1) - y0;
    const int32_t n = trunc_sat(std::sqrt(dx * dx + dy * dy));
    const int32_t steps = n >= 2 ? n : 1;
    for (int32_t i = 0; i <= steps; ++i) {
        const float t = float(i) / float(steps);
        f(x0 + trunc_sat(t * dx), y0 + trunc_sat(t * dy));
    }
}

void highlight_disc(OverlayState& state, int32_t cx, int32_t cy) {
    const int32_t r = highlighter_radius(state.thickness);
    const uint32_t value = highlighter_pixel(state.color);
    const int32_t w = state.layer->width(), h = state.layer->height();
    uint32_t* px = state.layer->pixels();
    for (int32_t dy = -r; dy <= r; ++dy)
        for (int32_t dx = -r; dx <= r; ++dx) {
            const int32_t x = cx + dx, y = cy + dy;
            if (dx * dx + dy * dy <= r * r && x >= 0 && y >= 0 && x < w && y < h) px[size_t(y) * w + x] = value;
        }
}

void erase_disc(OverlayState& state, int32_t cx, int32_t cy) {
    const int32_t r = state.thickness;
    const int32_t w = state.layer->width(), h = state.layer->height();
    uint32_t* px = state.layer->pixels();
    for (int32_t y = cy - r; y < cy + r; ++y)
        for (int32_t x = cx - r; x < cx + r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && x >= 0 && y >= 0 && x < w && y < h)
                px[size_t(y) * w + x] = 0;
}

// Highlighter and eraser write pixels along the segment.
void pixel_stroke(OverlayState& state, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const bool highlighter = state.tool == DrawingTool::Highlighter;
    const int32_t r = highlighter ? highlighter_radius(state.thickness) : state.thickness;
    announce_segment(*state.layer, x0, y0, x1, y1, r + 1);
    state.layer->surface().flush();
    for_each_stroke_point(x0, y0, x1, y1, [&](int32_t x, int32_t y) {
        if (highlighter)
            highlight_disc(state, x, y);
        else
            erase_disc(state, x, y);
    });
    state.layer->surface().mark_dirty();
}

void pen_segment(OverlayState& state, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    announce_segment(*state.layer, x0, y0, x1, y1, state.thickness + 2);
    cairo_t* cr = layer_pen(state);
    cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
    cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
    cairo_stroke(cr);
    finish_drawing(state, cr);
}

}  // namespace

PangoLayout* create_text_layout(cairo_t* cr) { return pango_cairo_create_layout(cr); }

void release_text_caches() {
    // Cairo's and fontconfig's own caches are left alone: they stay reachable, and tearing them
    // down asserts while fonts are still held anywhere.
    pango_cairo_font_map_set_default(nullptr);
}

namespace {

PangoLayout* text_layout(cairo_t* cr, std::string_view text, int32_t font_height) {
    PangoLayout* layout = create_text_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "Arial");
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    // The height names the font's cell (ascent plus descent), about 1.15 em for Arial.
    pango_font_description_set_absolute_size(font, font_height / 1.15 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), int(text.size()));
    return layout;
}

size_t utf8_length(std::string_view s) {
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

int32_t highlighter_radius(int32_t thickness) { return 3 * thickness / 2; }

uint32_t highlighter_pixel(Rgb c) {
    const auto pm = [](uint32_t v) { return v * 100 / 255; };
    return (100u << 24) | (pm(c.r) << 16) | (pm(c.g) << 8) | pm(c.b);
}

int32_t text_font_height(int32_t thickness) { return std::max(8 * thickness, 16); }

void push_undo_snapshot(OverlayState& state) {
    if (!state.layer) {
        LOG_WARN("⚠️ Cannot save undo snapshot: drawing layer is missing");
        return;
    }
    state.layer->begin_step();
    LOG_INFO("💾 Undo snapshot saved (stack size: {}, buffer size: {} bytes)", state.layer->undo_depth(),
             state.layer->history_bytes());
}

void undo(OverlayState& state) {
    LOG_INFO("↶ Undo called - Stack size: {}, Drawing layer: {}", state.layer ? state.layer->undo_depth() : 0,
             state.layer ? "OK" : "NULL");
    if (!state.layer) {
        LOG_WARN("⚠️ Drawing layer is null - cannot undo");
        return;
    }
    if (!state.layer->undo()) {
        LOG_WARN("⚠️ Undo stack is empty - nothing to undo");
        return;
    }
    LOG_INFO("↶ Undo performed (stack: {})", state.layer->undo_depth());
    state.repaint();
}

void redo(OverlayState& state) {
    LOG_INFO("↷ Redo called - Stack size: {}, Drawing layer: {}", state.layer ? state.layer->redo_depth() : 0,
             state.layer ? "OK" : "NULL");
    if (!state.layer) {
        LOG_WARN("⚠️ Drawing layer is null - cannot redo");
        return;
    }
    if (!state.layer->redo()) {
        LOG_WARN("⚠️ Redo stack is empty - nothing to redo");
        return;
    }
    LOG_INFO("↷ Redo performed (stack: {})", state.layer->undo_depth());
    state.repaint();
}

void begin_tool_action(OverlayState& state, int32_t x, int32_t y) {
    switch (state.tool) {
        case DrawingTool::Arrow:
        case DrawingTool::Rectangle:
        case DrawingTool::Circle:
            push_undo_snapshot(state);
            state.drawing_shape = true;
            state.shape_start = state.shape_end = {x, y};
            return;
        case DrawingTool::Text:
            push_undo_snapshot(state);
            state.text_active = true;
            state.text_input.clear();
            state.text_pos = {x, y};
            LOG_INFO("✍️ Text typing mode activated at ({}, {})", x, y);
            state.repaint(true);
            return;
        case DrawingTool::Pen:
        case DrawingTool::Highlighter:
        case DrawingTool::Eraser:
        case DrawingTool::Blur:
            break;
    }
    push_undo_snapshot(state);
    state.drawing = true;
    state.last_point = {x, y};
    if (state.tool == DrawingTool::Blur) {
        blur_stroke(state, x, y, x, y);
        return;
    }
    if (!state.layer) return;
    // A click without movement leaves a mark of the tool itself: a pen dot, a highlighter or an
    // eraser disc.
    if (state.tool == DrawingTool::Pen) {
        state.layer->will_change(box_of(x, y, x, y, state.thickness + 4));
        cairo_t* cr = layer_pen(state);
        cairo_arc(cr, x + 0.5, y + 0.5, 2.0, 0, 2 * std::numbers::pi);
        cairo_fill_preserve(cr);
        cairo_stroke(cr);
        finish_drawing(state, cr);
    } else {
        pixel_stroke(state, x, y, x, y);
    }
}

void continue_stroke(OverlayState& state, int32_t x, int32_t y) {
    const Point from = state.last_point;
    state.last_point = {x, y};
    if (state.tool == DrawingTool::Blur) {
        blur_stroke(state, from.x, from.y, x, y);
        return;
    }
    if (!state.layer) return;
    if (state.tool == DrawingTool::Pen)
        pen_segment(state, from.x, from.y, x, y);
    else if (state.tool == DrawingTool::Highlighter || state.tool == DrawingTool::Eraser)
        pixel_stroke(state, from.x, from.y, x, y);
}

void draw_arrow_head(cairo_t* cr, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t thickness) {
    const double a = std::atan2(double(y2) - y1, double(x2) - x1);
    const double len = 4 * thickness >= 13 ? 4.0 * thickness : 12.0;
    const double pi = std::numbers::pi;
    const auto wing = [&](double theta) {
        return Point{x2 + trunc_sat(len * std::cos(theta)), y2 + trunc_sat(len * std::sin(theta))};
    };
    const Point w1 = wing(a + pi - pi / 6), w2 = wing(a - pi + pi / 6);
    cairo_move_to(cr, x2 + 0.5, y2 + 0.5);
    cairo_line_to(cr, w1.x + 0.5, w1.y + 0.5);
    cairo_line_to(cr, w2.x + 0.5, w2.y + 0.5);
    cairo_close_path(cr);
    cairo_stroke(cr);
}

void finish_shape(OverlayState& state) {
    if (!state.layer) return;
    const Point a = state.shape_start, b = state.shape_end;
    const int32_t head = std::max(4 * state.thickness, 12);
    state.layer->will_change(box_of(a.x, a.y, b.x, b.y, state.thickness + head + 2));
    cairo_t* cr = layer_pen(state);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    const double x0 = std::min(a.x, b.x) + 0.5, y0 = std::min(a.y, b.y) + 0.5;
    const double w = std::abs(b.x - a.x), h = std::abs(b.y - a.y);
    switch (state.tool) {
        case DrawingTool::Arrow:
            cairo_move_to(cr, a.x + 0.5, a.y + 0.5);
            cairo_line_to(cr, b.x + 0.5, b.y + 0.5);
            cairo_stroke(cr);
            draw_arrow_head(cr, a.x, a.y, b.x, b.y, state.thickness);
            break;
        case DrawingTool::Rectangle:
            cairo_rectangle(cr, x0, y0, w, h);
            cairo_stroke(cr);
            break;
        case DrawingTool::Circle:
            if (w < 1 || h < 1) {
                cairo_move_to(cr, x0, y0);
                cairo_line_to(cr, x0 + w, y0 + h);
            } else {
                cairo_save(cr);
                cairo_translate(cr, x0 + w / 2, y0 + h / 2);
                cairo_scale(cr, w / 2, h / 2);
                cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
                cairo_restore(cr);
            }
            cairo_stroke(cr);
            break;
        default:
            break;
    }
    finish_drawing(state, cr);
}

TextSize draw_text(cairo_t* cr, std::string_view text, double x, double y, int32_t font_height, Rgb color) {
    PangoLayout* layout = text_layout(cr, text, font_height);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    set_source(cr, color);
    cairo_move_to(cr, x, y);
    pango_cairo_update_layout(cr, layout);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return {w, h};
}

void finish_text(OverlayState& state) {
    if (trim_white_space(state.text_input).empty()) return;
    const size_t chars = utf8_length(state.text_input);
    if (state.layer) {
        const int32_t font_height = text_font_height(state.thickness);
        // Measure first so that the undo step covers exactly what the text will cover.
        cairo_t* measure = cairo_create(state.layer->surface().get());
        PangoLayout* layout = text_layout(measure, state.text_input, font_height);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        g_object_unref(layout);
        cairo_destroy(measure);
        const Point p = state.text_pos;
        state.layer->will_change({p.x - 4, p.y - 4, p.x + w + 8, p.y + h + 8});
        cairo_t* cr = cairo_create(state.layer->surface().get());
        draw_text(cr, state.text_input, p.x, p.y, font_height, state.color);
        finish_drawing(state, cr);
        LOG_INFO("✅ Text ({} chars) drawn at ({}, {})", chars, p.x, p.y);
    }
    LOG_INFO("✅ Text finalized: {} chars", chars);
    state.text_active = false;
    state.text_input.clear();
    state.repaint(true);
}

void blur_stroke(OverlayState& state, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    if (!state.layer || !state.background.valid()) return;
    const int32_t W = state.layer->width(), H = state.layer->height();
    if (W <= 0 || H <= 0) return;
    const int32_t r = image_blur::blur_radius(state.thickness);
    const double dx = double(x2) - x1, dy = double(y2) - y1;
    const int32_t n = trunc_sat(std::sqrt(dx * dx + dy * dy));
    const int32_t spacing = std::max(r / 2, 1);
    const int32_t steps = n / spacing >= 2 ? n / spacing : 1;
    announce_segment(*state.layer, x1, y1, x2, y2, r + 1);
    state.background.flush();
    state.layer->surface().flush();
    uint32_t* layer = state.layer->pixels();
    for (int32_t i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        const int32_t cx = x1 + trunc_sat(t * dx), cy = y1 + trunc_sat(t * dy);
        const int32_t px0 = std::clamp(cx - r, 0, W - 1), py0 = std::clamp(cy - r, 0, H - 1);
        const int32_t px1 = std::clamp(cx + r, 0, W - 1), py1 = std::clamp(cy + r, 0, H - 1);
        if (px1 <= px0 || py1 <= py0) continue;
        RgbaImage patch = state.background.copy_rgba({px0, py0, px1, py1});
        // Opaque drawings are blurred with what lies under them.
        for (int32_t y = py0; y < py1; ++y)
            for (int32_t x = px0; x < px1; ++x) {
                const uint32_t l = layer[size_t(y) * W + x];
                uint8_t* p = patch.pixel(uint32_t(x - px0), uint32_t(y - py0));
                if ((l >> 24) >= 128) straight_rgba(l, p);
                p[3] = 255;
            }
        patch = state.blur_strong
                    ? image_blur::strong_blur(patch, image_blur::gaussian_sigma(r))
                    : image_blur::pixelate(patch, image_blur::pixelate_block_size(r));
        const int32_t ox = cx - px0, oy = cy - py0;
        for (int32_t j = 0; j < int32_t(patch.height); ++j)
            for (int32_t k = 0; k < int32_t(patch.width); ++k) {
                if ((k - ox) * (k - ox) + (j - oy) * (j - oy) > r * r) continue;
                uint8_t* p = patch.pixel(uint32_t(k), uint32_t(j));
                p[3] = 255;
                layer[size_t(py0 + j) * W + px0 + k] = premultiplied_word(p);
            }
    }
    state.layer->surface().mark_dirty();
}

}  // namespace moxu::capture
