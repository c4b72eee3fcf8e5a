#pragma once

// The blur tool's kernels and size rules: a Gaussian blur (the strong mode runs it twice) and
// pixelation in blocks (the fast mode).

#include <cstddef>
#include <cstdint>

#include "core/rgba_image.h"

namespace moxu::image_blur {

// Brush radius for a pen thickness: min(4 * thickness + 6, 54), never under 10.
int blur_radius(int thickness);
// Strong mode: max(0.25 * radius, 2.0).
double gaussian_sigma(int radius);
// Fast mode: max(trunc(radius / 6), 4).
int pixelate_block_size(int radius);

// One separable Gaussian pass over every channel; edges repeat the border pixel.
RgbaImage gaussian_blur(const RgbaImage& image, double sigma);
// The strong mode's blur: the Gaussian pass applied twice.
RgbaImage strong_blur(const RgbaImage& image, double sigma);

// Blocks of b x b from the top-left corner, b = min(block, width, height); the last block of a
// row or column is cut short; each channel becomes the block's truncated mean.
RgbaImage pixelate(const RgbaImage& image, int block);

}  // namespace moxu::image_blur
