#pragma once

// A Cairo ARGB32 image surface owned by value, and the conversions between it and RgbaImage.
// Cairo keeps premultiplied alpha in native-endian 32-bit words (0xAARRGGBB); RgbaImage keeps
// straight alpha in bytes. Every crossing between the two goes through here, so the two forms
// never mix.

#include <cairo.h>

#include <cstdint>
#include <utility>

#include "core/rgba_image.h"

namespace moxu::capture {

// A rectangle by its edges; right and bottom lie just outside it.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool operator==(const Rect&) const = default;
};

Rect intersect(const Rect& a, const Rect& b);
// The smallest rectangle holding both; an empty one adds nothing.
Rect unite(const Rect& a, const Rect& b);
Rect inflate(const Rect& r, int32_t by);

class ImageSurface {
public:
    ImageSurface() = default;
    // A transparent surface; an invalid one when Cairo cannot make it (out of memory).
    ImageSurface(int width, int height);
    ~ImageSurface();
    ImageSurface(ImageSurface&& other) noexcept : surface_(std::exchange(other.surface_, nullptr)) {}
    ImageSurface& operator=(ImageSurface&& other) noexcept;
    ImageSurface(const ImageSurface&) = delete;
    ImageSurface& operator=(const ImageSurface&) = delete;

    static ImageSurface from_rgba(const RgbaImage& image);

    bool valid() const { return surface_ != nullptr; }
    cairo_surface_t* get() const { return surface_; }
    int width() const;
    int height() const;
    // One word per pixel, rows of exactly width() words (ARGB32 rows need no padding). Call
    // flush() before reading what Cairo drew and mark_dirty() after writing.
    uint32_t* pixels();
    const uint32_t* pixels() const;
    void flush();
    void mark_dirty();

    // The pixels of `area` as straight RGBA; parts outside the surface come out opaque black.
    RgbaImage copy_rgba(const Rect& area) const;
    // Writes `image` (straight alpha) with its top-left at (x, y), clipped to the surface.
    void write_rgba(const RgbaImage& image, int32_t x, int32_t y);

private:
    cairo_surface_t* surface_ = nullptr;
};

// Straight RGBA bytes <-> one premultiplied 0xAARRGGBB word.
uint32_t premultiplied_word(const uint8_t* rgba);
void straight_rgba(uint32_t word, uint8_t* rgba);

// base (opaque RGBA) := layer over base, for every pixel of `base`, the layer read from
// (x0 + i, y0 + j); layer pixels outside the layer add nothing. Premultiplied composition:
// out = L + (1 - a) * base.
void composite_layer(RgbaImage& base, const ImageSurface& layer, int32_t x0, int32_t y0);

}  // namespace moxu::capture
