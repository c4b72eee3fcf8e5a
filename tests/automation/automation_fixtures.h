#pragma once

// Images for the automation tests: black text on white, drawn with cairo and Pango the way a
// scanned page looks to OCR.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "core/rgba_image.h"
#include "image/image_io.h"

namespace moxu::test {

inline RgbaImage render_text_image(const std::string& text, uint32_t width, uint32_t height, int font_px = 28) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold");
    pango_font_description_set_absolute_size(font, font_px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), -1);
    cairo_move_to(cr, 12, (height - font_px * 1.3) / 2);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_surface_flush(surface);
    RgbaImage out(width, height);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t px;
            std::memcpy(&px, data + size_t(y) * stride + x * 4, 4);
            uint8_t* o = out.pixel(x, y);
            o[0] = uint8_t(px >> 16);
            o[1] = uint8_t(px >> 8);
            o[2] = uint8_t(px);
            o[3] = 255;
        }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
}

inline void save_png(const RgbaImage& image, const std::filesystem::path& path) {
    auto png = image_io::encode_png(image);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(png.value().data(), 1, png.value().size(), f);
    std::fclose(f);
}

inline std::string read_text(const std::filesystem::path& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// 2026-01-15 09:30:05 in UTC; the tests run with TZ=UTC.
inline std::time_t fixed_clock() {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 15;
    tm.tm_hour = 9;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    return timegm(&tm);
}

inline const std::filesystem::path kDebianTessdata = [] {
    for (const char* p : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"})
        if (std::filesystem::exists(std::filesystem::path(p) / "eng.traineddata")) return std::filesystem::path(p);
    return std::filesystem::path("/usr/share/tesseract-ocr/5/tessdata");
}();

}  // namespace moxu::test
