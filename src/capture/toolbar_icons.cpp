#include "capture/toolbar_icons.h"

#include <cmath>

#include "core/log.h"

namespace moxu::capture {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The shading every shape shares: white at the top, light grey at the bottom.
void shaded(cairo_t* cr, double y0, double y1) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgba(p, 0, 1, 1, 1, 1);
    cairo_pattern_add_color_stop_rgba(p, 1, 0.76, 0.76, 0.78, 1);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
}

void grey(cairo_t* cr, double level, double alpha = 1.0) { cairo_set_source_rgba(cr, level, level, level + 0.02, alpha); }

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void pen(cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, 12, 12);
    cairo_rotate(cr, kPi / 4);
    rounded_rect(cr, -2.5, -10, 5, 14, 1);
    shaded(cr, -10, 4);
    cairo_fill(cr);
    cairo_move_to(cr, -2.5, 5);
    cairo_line_to(cr, 2.5, 5);
    cairo_line_to(cr, 0, 10);
    cairo_close_path(cr);
    grey(cr, 0.85);
    cairo_fill(cr);
    cairo_restore(cr);
}

void highlighter(cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, 12, 12);
    cairo_rotate(cr, kPi / 4);
    rounded_rect(cr, -4, -10, 8, 12, 1.5);
    shaded(cr, -10, 2);
    cairo_fill(cr);
    cairo_move_to(cr, -4, 3);
    cairo_line_to(cr, 4, 3);
    cairo_line_to(cr, 3, 9);
    cairo_line_to(cr, -1, 9);
    cairo_close_path(cr);
    grey(cr, 0.8);
    cairo_fill(cr);
    cairo_restore(cr);
}

void eraser(cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, 12, 12);
    cairo_rotate(cr, -kPi / 6);
    rounded_rect(cr, -9, -5, 18, 10, 2);
    shaded(cr, -5, 5);
    cairo_fill(cr);
    cairo_rectangle(cr, -9, -5, 6, 10);
    grey(cr, 0.7);
    cairo_fill(cr);
    cairo_restore(cr);
}

void text_t(cairo_t* cr) {
    // A serif capital T.
    cairo_move_to(cr, 4, 4);
    cairo_line_to(cr, 20, 4);
    cairo_line_to(cr, 20, 9);
    cairo_line_to(cr, 18.5, 9);
    cairo_line_to(cr, 17.5, 6.5);
    cairo_line_to(cr, 13.5, 6.5);
    cairo_line_to(cr, 13.5, 18);
    cairo_line_to(cr, 16, 19);
    cairo_line_to(cr, 16, 20);
    cairo_line_to(cr, 8, 20);
    cairo_line_to(cr, 8, 19);
    cairo_line_to(cr, 10.5, 18);
    cairo_line_to(cr, 10.5, 6.5);
    cairo_line_to(cr, 6.5, 6.5);
    cairo_line_to(cr, 5.5, 9);
    cairo_line_to(cr, 4, 9);
    cairo_close_path(cr);
    shaded(cr, 4, 20);
    cairo_fill(cr);
}

void arrow(cairo_t* cr) {
    cairo_set_line_width(cr, 2.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 5, 19);
    cairo_line_to(cr, 16, 8);
    grey(cr, 0.9);
    cairo_stroke(cr);
    cairo_move_to(cr, 20, 4);
    cairo_line_to(cr, 19, 13);
    cairo_line_to(cr, 11, 5);
    cairo_close_path(cr);
    shaded(cr, 4, 13);
    cairo_fill(cr);
}

void square(cairo_t* cr) {
    rounded_rect(cr, 4.5, 4.5, 15, 15, 1.5);
    cairo_set_line_width(cr, 2.5);
    shaded(cr, 4, 20);
    cairo_stroke(cr);
}

void circle(cairo_t* cr) {
    cairo_arc(cr, 12, 12, 7.5, 0, 2 * kPi);
    cairo_set_line_width(cr, 2.5);
    shaded(cr, 4, 20);
    cairo_stroke(cr);
}

void blur(cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, 12, 12);
    cairo_rotate(cr, -kPi / 8);
    rounded_rect(cr, -8, -7, 16, 14, 2);
    shaded(cr, -7, 7);
    cairo_fill(cr);
    cairo_rectangle(cr, -8, -2, 16, 4);
    grey(cr, 0.35);
    cairo_fill(cr);
    cairo_restore(cr);
}

// A curved arrow; `mirror` turns it to the right.
void curved_arrow(cairo_t* cr, bool mirror) {
    cairo_save(cr);
    if (mirror) {
        cairo_translate(cr, 24, 0);
        cairo_scale(cr, -1, 1);
    }
    cairo_set_line_width(cr, 2.5);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 13, 14, 6.5, -kPi / 2, kPi / 2 + 0.3);
    grey(cr, 0.9);
    cairo_stroke(cr);
    cairo_move_to(cr, 4, 7.5);
    cairo_line_to(cr, 11, 2.5);
    cairo_line_to(cr, 11, 12.5);
    cairo_close_path(cr);
    shaded(cr, 2, 13);
    cairo_fill(cr);
    cairo_restore(cr);
}

void floppy(cairo_t* cr) {
    cairo_move_to(cr, 4, 4);
    cairo_line_to(cr, 17, 4);
    cairo_line_to(cr, 20, 7);
    cairo_line_to(cr, 20, 20);
    cairo_line_to(cr, 4, 20);
    cairo_close_path(cr);
    shaded(cr, 4, 20);
    cairo_fill(cr);
    cairo_rectangle(cr, 8, 4, 7, 5);
    grey(cr, 0.45);
    cairo_fill(cr);
    cairo_rectangle(cr, 7, 13, 10, 6);
    grey(cr, 0.6);
    cairo_fill(cr);
}

void sheets(cairo_t* cr) {
    rounded_rect(cr, 3.5, 3.5, 11, 13, 1.5);
    cairo_set_line_width(cr, 1.8);
    grey(cr, 0.75);
    cairo_stroke(cr);
    rounded_rect(cr, 9, 8, 11.5, 13.5, 1.5);
    shaded(cr, 8, 22);
    cairo_fill(cr);
}

void magnifier(cairo_t* cr) {
    cairo_set_line_width(cr, 1.5);
    for (int i = 0; i < 3; ++i) {
        cairo_move_to(cr, 3, 16 + 2.5 * i);
        cairo_line_to(cr, 21 - 5 * i, 16 + 2.5 * i);
    }
    grey(cr, 0.7);
    cairo_stroke(cr);
    cairo_arc(cr, 10, 9, 5.5, 0, 2 * kPi);
    cairo_set_line_width(cr, 2.2);
    shaded(cr, 3, 15);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 14.5, 13.5);
    cairo_line_to(cr, 19, 18);
    grey(cr, 0.95);
    cairo_stroke(cr);
}

void bold_x(cairo_t* cr) {
    cairo_set_line_width(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 6, 6);
    cairo_line_to(cr, 18, 18);
    cairo_move_to(cr, 18, 6);
    cairo_line_to(cr, 6, 18);
    shaded(cr, 5, 19);
    cairo_stroke(cr);
}

void arch(cairo_t* cr) {
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_arc(cr, 12, 18, 8.5, kPi, 2 * kPi);
    shaded(cr, 9, 19);
    cairo_stroke(cr);
    cairo_move_to(cr, 2, 20.5);
    cairo_line_to(cr, 22, 20.5);
    cairo_set_line_width(cr, 1.5);
    grey(cr, 0.7);
    cairo_stroke(cr);
}

}  // namespace

bool draw_icon_shape(cairo_t* cr, IconKey icon) {
    if (icon.set == IconSet::tool) {
        switch (icon.key) {
            case 0: pen(cr); return true;
            case 1: highlighter(cr); return true;
            case 2: eraser(cr); return true;
            case 3: text_t(cr); return true;
            case 4: arrow(cr); return true;
            case 5: square(cr); return true;
            case 6: circle(cr); return true;
            case 7: blur(cr); return true;
            default: return false;
        }
    }
    switch (icon.key) {
        case 0: curved_arrow(cr, false); return true;
        case 1: curved_arrow(cr, true); return true;
        case 2: floppy(cr); return true;
        case 3: sheets(cr); return true;
        case 4: magnifier(cr); return true;
        case 5: bold_x(cr); return true;
        case 8: arch(cr); return true;
        default: return false;
    }
}

ImageSurface render_icon(IconKey icon, double scale) {
    const int side = std::max(int(std::lround(kIconSize * scale)), 1);
    ImageSurface surface(side, side);
    if (!surface.valid()) return surface;
    cairo_t* cr = cairo_create(surface.get());
    // Drawn at the desktop's scale from the shapes, not enlarged from 24 x 24 pixels.
    cairo_scale(cr, double(side) / kIconSize, double(side) / kIconSize);
    // Identical pixels on every machine: no hinting or subpixel choices enter plain paths.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    const bool known = draw_icon_shape(cr, icon);
    cairo_destroy(cr);
    surface.flush();
    if (!known) return ImageSurface();
    return surface;
}

ToolbarIcons load_icons(double scale) {
    ToolbarIcons icons;
    icons.scale = scale;
    for (const IconKey& key : kAllIcons) {
        ImageSurface s = render_icon(key, scale);
        if (!s.valid()) {
            LOG_WARN("⚠️ Failed to load toolbar icons: out of memory");
            return {};
        }
        (key.set == IconSet::tool ? icons.tool_icons : icons.action_icons).emplace(key.key, std::move(s));
    }
    LOG_INFO("✅ Loaded {} tool icons + {} action icons", icons.tool_icons.size(), icons.action_icons.size());
    return icons;
}

void draw_icon(cairo_t* cr, const ImageSurface& icon, int x, int y, int size, uint8_t alpha) {
    if (!icon.valid()) return;
    cairo_save(cr);
    cairo_translate(cr, x + (size - kIconSize) / 2, y + (size - kIconSize) / 2);
    // An icon drawn at the desktop's scale lands pixel for pixel on a context scaled alike.
    const double k = double(icon.width()) / kIconSize;
    if (k != 1.0) cairo_scale(cr, 1 / k, 1 / k);
    cairo_set_source_surface(cr, icon.get(), 0, 0);
    cairo_paint_with_alpha(cr, alpha / 255.0);
    cairo_restore(cr);
}

RgbaImage render_icon_sheet() {
    ImageSurface sheet(kIconSize * int(kAllIcons.size()), kIconSize);
    cairo_t* cr = cairo_create(sheet.get());
    for (size_t i = 0; i < kAllIcons.size(); ++i) {
        ImageSurface icon = render_icon(kAllIcons[i]);
        cairo_set_source_surface(cr, icon.get(), double(i) * kIconSize, 0);
        cairo_paint(cr);
    }
    cairo_destroy(cr);
    sheet.flush();
    return sheet.copy_rgba({0, 0, sheet.width(), sheet.height()});
}

}  // namespace moxu::capture
