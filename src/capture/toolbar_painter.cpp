#include "capture/toolbar_painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace moxu::capture {

namespace {

constexpr double kPi = 3.14159265358979323846;

void set_color(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }
void set_colorref(cairo_t* cr, uint32_t v) { set_color(cr, colorref(v)); }

// The rectangle from (l, t) to (r, b) with corner ellipses of `corner` x `corner`.
void rounded(cairo_t* cr, double l, double t, double r, double b, double corner) {
    const double rad = std::min({corner / 2, (r - l) / 2, (b - t) / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, r - rad, t + rad, rad, -kPi / 2, 0);
    cairo_arc(cr, r - rad, b - rad, rad, 0, kPi / 2);
    cairo_arc(cr, l + rad, b - rad, rad, kPi / 2, kPi);
    cairo_arc(cr, l + rad, t + rad, rad, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// Filled, then outlined with `border` pixels inside the shape's edge.
void filled_box(cairo_t* cr, double l, double t, double r, double b, double corner, uint32_t fill, uint32_t edge,
                double border) {
    rounded(cr, l, t, r, b, corner);
    set_colorref(cr, fill);
    cairo_fill(cr);
    const double inset = border / 2;
    rounded(cr, l + inset, t + inset, r - inset, b - inset, corner);
    cairo_set_line_width(cr, border);
    set_colorref(cr, edge);
    cairo_stroke(cr);
}

PangoLayout* label_layout(cairo_t* cr, std::string_view text, bool bold = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(bold ? "Sans Bold 8" : "Sans 8");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.data(), int(text.size()));
    return layout;
}

void centred_label(cairo_t* cr, std::string_view text, double l, double t, double r, double b, uint32_t color) {
    PangoLayout* layout = label_layout(cr, text);
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_save(cr);
    cairo_rectangle(cr, l, t, r - l + 1, b - t + 1);
    cairo_clip(cr);
    set_colorref(cr, color);
    cairo_move_to(cr, std::floor(l + (r - l + 1 - w) / 2), std::floor(t + (b - t + 1 - h) / 2));
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

void background(cairo_t* cr, int w, int h) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    filled_box(cr, 0, 0, w, h, 8, 0x3C3C3C, 0x646464, 1);
}

void button_background(cairo_t* cr, int x, int y, int size, bool selected) {
    if (selected)
        filled_box(cr, x, y, x + size, y + size, 4, 0x007ACC, 0xA0D8FF, 2);
    else
        filled_box(cr, x, y, x + size, y + size, 4, 0x505050, 0x707070, 1);
}

void toggle_background(cairo_t* cr, int y, uint32_t fill, uint32_t border) {
    filled_box(cr, 7, y, 35, y + 28, 4, fill, border, 2);
}

void color_swatch(cairo_t* cr, int x, int y, uint32_t color, bool selected) {
    const bool light = color == 0xFFFFFF || color == 0x00FFFF;
    if (selected)
        filled_box(cr, x, y, x + 13, y + 13, 2, color, 0x00D7FF, 3);
    else
        filled_box(cr, x, y, x + 13, y + 13, 2, color, light ? 0x808080 : 0x787878, 1);
}

uint32_t to_colorref(Rgb c) { return (uint32_t(c.b) << 16) | (uint32_t(c.g) << 8) | c.r; }

void separator(cairo_t* cr, int y) {
    cairo_move_to(cr, 7, y + 0.5);
    cairo_line_to(cr, 35, y + 0.5);
    cairo_set_line_width(cr, 1);
    set_colorref(cr, 0x646464);
    cairo_stroke(cr);
}

const ImageSurface* icon_of(const std::map<uint8_t, ImageSurface>& map, uint8_t key) {
    auto it = map.find(key);
    return it == map.end() || !it->second.valid() ? nullptr : &it->second;
}

void paint_horizontal(cairo_t* cr, const OverlayState& s, const ToolbarIcons& icons) {
    const bool disabled_mode = s.perspective_editing || s.curve_mode;
    uint8_t key = 0;
    for (const ToolbarButton& b : toolbar_buttons(ToolbarKind::horizontal)) {
        button_background(cr, b.left, 5, 32, false);
        const bool disabled = disabled_mode && b.id != 1006;
        const bool hovered = s.hovered_button == b.id;
        if (const ImageSurface* icon = icon_of(icons.action_icons, key))
            draw_icon(cr, *icon, b.left, 5, 32, disabled ? 50 : hovered ? 255 : 180);
        else
            centred_label(cr, "?", b.left, b.top, b.right, b.bottom, disabled ? 0x505050 : hovered ? 0xFFFFFF : 0xC0C0C0);
        ++key;
    }
}

void paint_slider(cairo_t* cr, const OverlayState& s) {
    // A vertical track with a thumb at the thickness's position (thin at the bottom).
    const double cx = kSliderX + kSliderWidth / 2.0;
    cairo_move_to(cr, cx, kSliderY + 4);
    cairo_line_to(cr, cx, kSliderY + kSliderHeight - 4);
    cairo_set_line_width(cr, 3);
    set_colorref(cr, 0x707070);
    cairo_stroke(cr);
    const int32_t p = slider_position_for(s.thickness);
    const double y = kSliderY + (p - 1 + 0.5) * kSliderHeight / 12.0;
    rounded(cr, cx - 7, y - 3, cx + 7, y + 3, 3);
    set_colorref(cr, 0xD0D0D0);
    cairo_fill(cr);
}

void paint_vertical(cairo_t* cr, const OverlayState& s, const ToolbarIcons& icons) {
    static constexpr std::string_view kToolLabels[8] = {"Pen", "Mark", "Erase", "Text", "Arrow", "Rect", "Circle", "Blur"};
    const bool disabled = s.perspective_editing || s.curve_mode;
    for (uint8_t i = 0; i < 8; ++i) {
        const int y = 3 + 30 * i;
        const uint32_t id = 2001 + i;
        const bool selected = !disabled && s.tool == DrawingTool(i);
        button_background(cr, 7, y, 28, selected);
        const bool bright = !disabled && s.hovered_button == id ? true : selected;
        if (const ImageSurface* icon = icon_of(icons.tool_icons, i))
            draw_icon(cr, *icon, 7, y, 28, disabled ? 50 : bright ? 255 : 180);
        else
            centred_label(cr, kToolLabels[i], 7, y, 35, y + 28, disabled ? 0x404040 : bright ? 0xFFFFFF : 0xC0C0C0);
    }
    separator(cr, 246);
    paint_slider(cr, s);
    separator(cr, 315);
    const uint32_t current = to_colorref(s.color);
    bool swatch_colour = false;
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = to_colorref(kSwatchColors[i]);
        color_swatch(cr, i % 2 == 0 ? 7 : 23, i < 2 ? 326 : 343, c, current == c);
        swatch_colour = swatch_colour || current == c;
    }
    if (swatch_colour)
        filled_box(cr, 7, 360, 35, 378, 3, 0x646464, 0x787878, 1);
    else
        filled_box(cr, 7, 360, 35, 378, 3, current, 0x00D7FF, 3);
    centred_label(cr, "...", 7, 360, 35, 378, 0xFFFFFF);
    separator(cr, 381);

    // Perspective.
    const bool persp_hover = s.hovered_button == 2030 && !disabled;
    if (s.curve_mode)
        button_background(cr, 7, 387, 28, false);
    else if (s.perspective_editing)
        toggle_background(cr, 387, 0x735F10, 0xDCC300);
    else if (s.perspective_committed)
        toggle_background(cr, 387, persp_hover ? 0x308030 : 0x205020, 0x60CC60);
    else
        button_background(cr, 7, 387, 28, false);
    const uint32_t persp_color = s.curve_mode ? 0x404040
                                 : (s.perspective_editing || s.perspective_committed || persp_hover) ? 0xFFFFFF
                                                                                                      : 0xC0C0C0;
    centred_label(cr, s.perspective_committed ? "P✓" : "P", 7, 387, 35, 415, persp_color);

    // Page curve.
    const bool curve_hover = s.hovered_button == 2009 && !disabled;
    if (s.curve_mode && !s.perspective_editing)
        toggle_background(cr, 417, 0x735F10, 0xDCC300);
    else
        button_background(cr, 7, 417, 28, false);
    const bool curve_bright = s.curve_mode || curve_hover;
    if (const ImageSurface* icon = icon_of(icons.action_icons, 8))
        draw_icon(cr, *icon, 7, 417, 28, s.perspective_editing ? 50 : curve_bright ? 255 : 180);
    else
        centred_label(cr, "U", 7, 417, 35, 445, s.perspective_editing ? 0x404040 : curve_bright ? 0xFFFFFF : 0xC0C0C0);

    // Rotate.
    button_background(cr, 7, 452, 28, s.rotation != 0 && !disabled);
    const bool rot_hover = s.hovered_button == 2031;
    centred_label(cr, "↻", 7, 452, 35, 480, disabled ? 0x404040 : (s.rotation != 0 || rot_hover) ? 0xFFFFFF : 0xC0C0C0);
}

void paint_automation(cairo_t* cr, const OverlayState& s) {
    centred_label(cr, "AUTO", 0, 0, 41, 4, 0xAAAAAA);
    for (const ToolbarButton& b : toolbar_buttons(ToolbarKind::automation)) {
        uint32_t fill = 0x505050, edge = 0x707070;
        std::string_view label;
        switch (b.id) {
            case 3001:
                label = "F";
                if (s.automation_folder) fill = 0x7ACC00, edge = 0xA0D800;
                break;
            case 3002:
                label = s.recording ? "[ ]" : "(o)";
                if (s.recording) fill = 0x2222AA, edge = 0x4444FF;
                break;
            case 3003:
                label = s.recording_paused ? "|>" : "||";
                if (s.recording_paused) fill = 0x007AAA, edge = 0x00AAFF;
                break;
            case 3004:
                label = "Run";
                if (s.automation_folder)
                    fill = 0x226622, edge = 0x44BB44;
                else if (s.recording)
                    fill = 0x7ACC00, edge = 0xA0D800;
                break;
            default: label = "Edt"; break;
        }
        filled_box(cr, b.left, b.top, b.right, b.bottom, 4, fill, edge, 1);
        centred_label(cr, label, b.left, b.top, b.right, b.bottom, 0xFFFFFF);
    }
}

}  // namespace

Rgb colorref(uint32_t v) { return {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF), uint8_t((v >> 16) & 0xFF)}; }

void paint_toolbar(cairo_t* cr, ToolbarKind kind, const OverlayState* state, const ToolbarIcons& icons, double scale) {
    const int w = kind == ToolbarKind::horizontal ? kHorizontalToolbarWidth
                  : kind == ToolbarKind::vertical ? kVerticalToolbarWidth
                                                  : kAutomationToolbarWidth;
    const int h = kind == ToolbarKind::horizontal ? kHorizontalToolbarHeight
                  : kind == ToolbarKind::vertical ? kVerticalToolbarHeight
                                                  : kAutomationToolbarHeight;
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    background(cr, w, h);
    if (state) {
        switch (kind) {
            case ToolbarKind::horizontal: paint_horizontal(cr, *state, icons); break;
            case ToolbarKind::vertical: paint_vertical(cr, *state, icons); break;
            case ToolbarKind::automation: paint_automation(cr, *state); break;
        }
    }
    cairo_restore(cr);
}

void paint_tooltip(cairo_t* cr, int window_width, int window_height, std::string_view text, double scale) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, scale, scale);
    const double width = window_width / scale, height = window_height / scale;
    rounded(cr, 0, 0, width, height, 6);
    cairo_set_source_rgb(cr, 32 / 255.0, 32 / 255.0, 32 / 255.0);
    cairo_fill(cr);
    rounded(cr, 0.5, 0.5, width - 0.5, height - 0.5, 6);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 100 / 255.0, 100 / 255.0, 100 / 255.0);
    cairo_stroke(cr);
    if (!text.empty()) {
        PangoLayout* layout = label_layout(cr, text);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        cairo_rectangle(cr, 10, 7, std::max(width - 20, 0.0), std::max(height - 14, 0.0));
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 220 / 255.0, 220 / 255.0, 220 / 255.0);
        cairo_move_to(cr, 10, std::floor(7 + (height - 14 - h) / 2.0));
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    cairo_restore(cr);
}

LabelSize measure_tooltip_text(std::string_view text) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    PangoLayout* layout = label_layout(cr, text);
    LabelSize size;
    pango_layout_get_pixel_size(layout, &size.width, &size.height);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return size;
}

}  // namespace moxu::capture
