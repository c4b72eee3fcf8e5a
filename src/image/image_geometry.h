#pragma once

// The capture editor's geometry: quarter-turn rotation, bilinear sampling, the four-point
// perspective correction and the page-curve correction. None of them fails: where a
// transformation cannot be made the input comes back unchanged.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/rgba_image.h"

namespace moxu::image_geometry {

struct Point {
    double x = 0;
    double y = 0;
};

// Top-left, top-right, bottom-right, bottom-left, in the input image's pixel coordinates.
using Corners = std::array<Point, 4>;

inline constexpr uint32_t kMaxWarpSide = 8192;

// Clockwise by (quarter_turns mod 4) x 90 degrees; 0 gives a copy.
RgbaImage rotate_quarter_turns(const RgbaImage& image, uint8_t quarter_turns);

// Red in the lowest byte, then green, blue, alpha. Outside the image: opaque black.
uint32_t sample_bilinear(const RgbaImage& image, double x, double y, double width, double height);

RgbaImage apply_perspective_warp(const RgbaImage& image, const Corners& corners);

// `top` bends the middle column vertically, `side` the middle row horizontally, in pixels.
RgbaImage apply_arc_dewarp(const RgbaImage& image, double top, double side);

}  // namespace moxu::image_geometry
