#pragma once

// Resizing of RGBA images with the filters the program names, and the size rules of the
// thumbnail, the OCR scale and the picture previews.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/rgba_image.h"

namespace moxu::image_resample {

enum class Filter {
    nearest,   // the source pixel under the output pixel's centre
    triangle,  // bilinear: a tent of radius 1, widened when shrinking
    lanczos3,  // sinc windowed by sinc, radius 3, widened when shrinking
    area,      // every output pixel the average of the source area it covers
};

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// Resizes to exactly width x height. Filtering happens on premultiplied colour, so transparent
// pixels lend no colour to their neighbours. An empty image or target gives an empty image.
RgbaImage resize(const RgbaImage& image, uint32_t width, uint32_t height, Filter filter);

// The capture thumbnail: fitted inside 150 x 150 with the aspect kept (small images grow), each
// side rounded to the nearest integer and at least 1.
inline constexpr uint32_t kThumbnailSide = 150;
Size thumbnail_size(uint32_t width, uint32_t height);
RgbaImage thumbnail(const RgbaImage& image);

// The OCR scale: nothing when the scale is within 0.01 of 1 (the image stays as it is), else each
// side times the scale truncated toward zero, saturated at the 32-bit maximum and at least 1.
std::optional<Size> ocr_scaled_size(uint32_t width, uint32_t height, float scale);

// The picture previews: when the longer side exceeds `max_side` it becomes `max_side` and the
// other side max_side / longer * other, truncated; equal sides count as height-longer.
Size fit_longer_side(uint32_t width, uint32_t height, uint32_t max_side);

// c -> trunc(c * a / 255) and back; fully transparent pixels unpremultiply to all zero.
void premultiply(RgbaImage& image);
void unpremultiply(RgbaImage& image);

}  // namespace moxu::image_resample
