#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moxu {

// 8-bit RGBA pixels, rows top to bottom, no padding: the image currency between capture,
// OCR and automation.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    RgbaImage() = default;
    RgbaImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) {}
    RgbaImage(uint32_t w, uint32_t h, std::vector<uint8_t> data) : width(w), height(h), pixels(std::move(data)) {}

    bool empty() const { return width == 0 || height == 0; }
    uint8_t* pixel(uint32_t x, uint32_t y) { return pixels.data() + (size_t(y) * width + x) * 4; }
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return pixels.data() + (size_t(y) * width + x) * 4; }
    bool operator==(const RgbaImage&) const = default;
};

// Rows of 32-bit pixels stored B, G, R, X in memory (the little-endian layout of X servers and
// most framebuffers) as opaque RGBA. Rows start `src_stride` and `dst_stride` bytes apart; a
// stride may be larger than `width * 4`, and the padding of either side is not touched.
void rgba_from_bgrx(const uint8_t* src, size_t src_stride, uint32_t width, uint32_t height, uint8_t* dst,
                    size_t dst_stride);

}  // namespace moxu
