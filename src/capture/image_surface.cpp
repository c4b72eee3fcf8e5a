#include "capture/image_surface.h"

#include <algorithm>
#include <cstring>

namespace moxu::capture {

Rect intersect(const Rect& a, const Rect& b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.empty()) return {};
    return r;
}

Rect unite(const Rect& a, const Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

Rect inflate(const Rect& r, int32_t by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

ImageSurface::ImageSurface(int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(width, 1), std::max(height, 1));
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return;
    }
    surface_ = s;
}

ImageSurface::~ImageSurface() {
    if (surface_) cairo_surface_destroy(surface_);
}

ImageSurface& ImageSurface::operator=(ImageSurface&& other) noexcept {
    if (this != &other) {
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = std::exchange(other.surface_, nullptr);
    }
    return *this;
}

int ImageSurface::width() const { return surface_ ? cairo_image_surface_get_width(surface_) : 0; }
int ImageSurface::height() const { return surface_ ? cairo_image_surface_get_height(surface_) : 0; }
uint32_t* ImageSurface::pixels() {
    return surface_ ? reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface_)) : nullptr;
}
const uint32_t* ImageSurface::pixels() const {
    return surface_ ? reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface_)) : nullptr;
}
void ImageSurface::flush() {
    if (surface_) cairo_surface_flush(surface_);
}
void ImageSurface::mark_dirty() {
    if (surface_) cairo_surface_mark_dirty(surface_);
}

uint32_t premultiplied_word(const uint8_t* p) {
    const uint32_t a = p[3];
    if (a == 255) return 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    const auto pm = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (pm(p[0]) << 16) | (pm(p[1]) << 8) | pm(p[2]);
}

void straight_rgba(uint32_t w, uint8_t* out) {
    const uint32_t a = w >> 24;
    uint32_t r = (w >> 16) & 0xFF, g = (w >> 8) & 0xFF, b = w & 0xFF;
    if (a == 0) {
        r = g = b = 0;
    } else if (a != 255) {
        r = std::min<uint32_t>((r * 255 + a / 2) / a, 255);
        g = std::min<uint32_t>((g * 255 + a / 2) / a, 255);
        b = std::min<uint32_t>((b * 255 + a / 2) / a, 255);
    }
    out[0] = uint8_t(r);
    out[1] = uint8_t(g);
    out[2] = uint8_t(b);
    out[3] = uint8_t(a);
}

ImageSurface ImageSurface::from_rgba(const RgbaImage& image) {
    ImageSurface s(int(image.width), int(image.height));
    if (!s.valid() || image.empty()) return s;
    uint32_t* out = s.pixels();
    const uint8_t* in = image.pixels.data();
    const size_t n = size_t(image.width) * image.height;
    for (size_t i = 0; i < n; ++i) out[i] = premultiplied_word(in + i * 4);
    s.mark_dirty();
    return s;
}

RgbaImage ImageSurface::copy_rgba(const Rect& area) const {
    RgbaImage out(uint32_t(std::max(area.width(), 0)), uint32_t(std::max(area.height(), 0)));
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    const Rect inside = intersect(area, {0, 0, width(), height()});
    if (inside.empty()) return out;
    const uint32_t* px = pixels();
    const int w = width();
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        const uint32_t* row = px + size_t(y) * w;
        uint8_t* dst = out.pixel(uint32_t(inside.left - area.left), uint32_t(y - area.top));
        for (int32_t x = inside.left; x < inside.right; ++x, dst += 4) straight_rgba(row[x], dst);
    }
    return out;
}

void ImageSurface::write_rgba(const RgbaImage& image, int32_t x0, int32_t y0) {
    const Rect area{x0, y0, x0 + int32_t(image.width), y0 + int32_t(image.height)};
    const Rect inside = intersect(area, {0, 0, width(), height()});
    if (inside.empty()) return;
    flush();
    uint32_t* px = pixels();
    const int w = width();
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        uint32_t* row = px + size_t(y) * w;
        const uint8_t* src = image.pixel(uint32_t(inside.left - x0), uint32_t(y - y0));
        for (int32_t x = inside.left; x < inside.right; ++x, src += 4) row[x] = premultiplied_word(src);
    }
    mark_dirty();
}

void composite_layer(RgbaImage& base, const ImageSurface& layer, int32_t x0, int32_t y0) {
    const Rect area{x0, y0, x0 + int32_t(base.width), y0 + int32_t(base.height)};
    const Rect inside = intersect(area, {0, 0, layer.width(), layer.height()});
    if (inside.empty()) return;
    const uint32_t* px = layer.pixels();
    const int w = layer.width();
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        const uint32_t* row = px + size_t(y) * w;
        uint8_t* dst = base.pixel(uint32_t(inside.left - x0), uint32_t(y - y0));
        for (int32_t x = inside.left; x < inside.right; ++x, dst += 4) {
            const uint32_t l = row[x];
            const uint32_t a = l >> 24;
            if (a == 0) continue;
            const uint32_t inv = 255 - a;
            const uint32_t c[3] = {(l >> 16) & 0xFF, (l >> 8) & 0xFF, l & 0xFF};
            for (int k = 0; k < 3; ++k) dst[k] = uint8_t(std::min<uint32_t>(c[k] + (dst[k] * inv + 127) / 255, 255));
            dst[3] = 255;
        }
    }
}

}  // namespace moxu::capture
