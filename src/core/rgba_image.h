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

}  // namespace moxu
