#pragma once

// Text pictures for OCR tests, drawn with Pango on Cairo: black on white, so the engine has
// real glyphs to read.

#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <clocale>
#include <fontconfig/fontconfig.h>
#include <string>

#include "core/rgba_image.h"

namespace moxu::test {

inline constexpr const char* kDebianTessdata = "/usr/share/tesseract-ocr/5/tessdata";

inline RgbaImage render_text(const std::string& text, int width, int height, int font_px = 36) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, font_px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, (width - 80) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_text(layout, text.c_str(), -1);
    cairo_move_to(cr, 40, 40);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    RgbaImage img{uint32_t(width), uint32_t(height)};
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            // Opaque, so premultiplication changes nothing.
            const uint32_t v = row[x];
            uint8_t* p = img.pixel(uint32_t(x), uint32_t(y));
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v), p[3] = 255;
        }
    }
    cairo_surface_destroy(surface);
    return img;
}

// Tesseract reads numbers in its data files with the C conventions; at the end the font caches
// Pango filled are handed back, so the leak checker sees only what the program itself keeps.
class OcrTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { std::setlocale(LC_NUMERIC, "C"); }
    void TearDown() override {
        pango_cairo_font_map_set_default(nullptr);
        cairo_debug_reset_static_data();
        FcFini();
    }
};

}  // namespace moxu::test
