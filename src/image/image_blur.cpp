#include "image/image_blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace moxu::image_blur {

int blur_radius(int thickness) { return std::max(std::min(4 * thickness + 6, 54), 10); }

double gaussian_sigma(int radius) { return std::max(0.25 * radius, 2.0); }

int pixelate_block_size(int radius) { return std::max(radius / 6, 4); }

RgbaImage gaussian_blur(const RgbaImage& image, double sigma) {
    if (image.empty() || !(sigma > 0)) return image;
    const int reach = std::max(1, int(std::ceil(3 * sigma)));
    std::vector<float> kernel(size_t(2 * reach + 1));
    double sum = 0;
    for (int i = -reach; i <= reach; ++i) {
        const double w = std::exp(-(double(i) * i) / (2 * sigma * sigma));
        kernel[size_t(i + reach)] = float(w);
        sum += w;
    }
    for (float& w : kernel) w = float(w / sum);

    const int W = int(image.width);
    const int H = int(image.height);
    std::vector<float> mid(size_t(W) * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (int k = -reach; k <= reach; ++k) {
                const uint8_t* p = image.pixel(uint32_t(std::clamp(x + k, 0, W - 1)), uint32_t(y));
                const float w = kernel[size_t(k + reach)];
                for (int c = 0; c < 4; ++c) acc[c] += p[c] * w;
            }
            std::copy(acc, acc + 4, mid.data() + (size_t(y) * W + x) * 4);
        }
    }
    RgbaImage out(image.width, image.height);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (int k = -reach; k <= reach; ++k) {
                const float* p = mid.data() + (size_t(std::clamp(y + k, 0, H - 1)) * W + x) * 4;
                const float w = kernel[size_t(k + reach)];
                for (int c = 0; c < 4; ++c) acc[c] += p[c] * w;
            }
            uint8_t* o = out.pixel(uint32_t(x), uint32_t(y));
            for (int c = 0; c < 4; ++c) o[c] = uint8_t(std::clamp(std::lround(acc[c]), 0L, 255L));
        }
    }
    return out;
}

RgbaImage strong_blur(const RgbaImage& image, double sigma) { return gaussian_blur(gaussian_blur(image, sigma), sigma); }

RgbaImage pixelate(const RgbaImage& image, int block) {
    if (image.empty() || block <= 0) return image;
    const uint32_t b = std::min({uint32_t(block), image.width, image.height});
    RgbaImage out(image.width, image.height);
    for (uint32_t by = 0; by < image.height; by += b) {
        const uint32_t ey = std::min(by + b, image.height);
        for (uint32_t bx = 0; bx < image.width; bx += b) {
            const uint32_t ex = std::min(bx + b, image.width);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint32_t y = by; y < ey; ++y)
                for (uint32_t x = bx; x < ex; ++x)
                    for (int c = 0; c < 4; ++c) sum[c] += image.pixel(x, y)[c];
            const uint64_t n = uint64_t(ey - by) * (ex - bx);
            for (uint32_t y = by; y < ey; ++y)
                for (uint32_t x = bx; x < ex; ++x)
                    for (int c = 0; c < 4; ++c) out.pixel(x, y)[c] = uint8_t(sum[c] / n);
        }
    }
    return out;
}

}  // namespace moxu::image_blur
