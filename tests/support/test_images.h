#pragma once
// Small generated pictures the image, capture and clipboard tests share.

#include <cstdint>
#include <random>

#include "core/rgba_image.h"

namespace moxu::test {

inline RgbaImage random_image(uint32_t w, uint32_t h, uint32_t seed, bool opaque = true) {
    std::mt19937 rng(seed);
    RgbaImage img(w, h);
    for (size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = (opaque && i % 4 == 3) ? 255 : uint8_t(rng() & 0xFF);
    return img;
}

// Every pixel tells where it came from: red = x, green = y.
inline RgbaImage coordinate_image(uint32_t w, uint32_t h) {
    RgbaImage img(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = img.pixel(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
            p[3] = 255;
        }
    return img;
}

}  // namespace moxu::test
