/*
 * Scales images and computes the sizes to scale them to. Except for nearest-neighbour, resize
 * works in two passes, first along rows and then along columns, and kernel_taps lists beforehand
 * which source pixels feed each output index and with what weight. Between the passes pixels are
 * floats with colour multiplied by alpha, undone only when the final bytes are written. The size
 * functions touch no pixels, and the last two functions convert an image's alpha form in place.
 */
#include "image/image_resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace moxu::image_resample {
namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
    // The limit at zero, where the quotient below would be 0 / 0.
    if (x == 0.0) return 1.0;
    const double a = x * kPi;
    return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }
double triangle(double x) {
    const double a = std::abs(x);
    return a < 1.0 ? 1.0 - a : 0.0;
}

// The source taps of one output index along one axis.
struct Taps {
    uint32_t first = 0;
    std::vector<float> weights;
};

// Needs src and dst above zero, which resize ensures.
std::vector<Taps> kernel_taps(uint32_t src, uint32_t dst, Filter filter) {
    std::vector<Taps> out(dst);
    const double scale = double(src) / double(dst);
    if (filter == Filter::area) {
        for (uint32_t x = 0; x < dst; ++x) {
            // An output pixel covers the source span lo..hi, and each source pixel weighs as much
            // as it overlaps. From 5 to 2 pixels, index 0 covers 0..2.5: overlaps 1, 1 and 0.5
            // become 0.4, 0.4 and 0.2.
            const double lo = x * scale;
            const double hi = std::min<double>((x + 1) * scale, src);
            const uint32_t first = std::min<uint32_t>(uint32_t(lo), src - 1);
            const uint32_t last = std::min<uint32_t>(uint32_t(std::ceil(hi)), src);
            Taps& t = out[x];
            t.first = first;
            double sum = 0;
            for (uint32_t i = first; i < std::max(last, first + 1); ++i) {
                const double w = std::max(0.0, std::min<double>(i + 1, hi) - std::max<double>(i, lo));
                t.weights.push_back(float(w));
                sum += w;
            }
            // Rounding can leave a span without any overlap; one full tap then keeps the pixel
            // from turning black.
            if (sum <= 0) {
                t.weights.assign(1, 1.0f);
                continue;
            }
            for (float& w : t.weights) w = float(w / sum);
        }
        return out;
    }
    const double radius = filter == Filter::lanczos3 ? 3.0 : 1.0;
    // When shrinking, the kernel is stretched by the scale so that it takes in the source pixels
    // between output centres; without this, fine detail would alias. When enlarging it keeps its
    // own width.
    const double widen = std::max(scale, 1.0);
    const double support = radius * widen;
    for (uint32_t x = 0; x < dst; ++x) {
        // Pixel centres lie at half positions. Enlarging 2 to 4 with the triangle, index 1 has its
        // centre at 0.75 and weights 0.75 and 0.25.
        const double centre = (x + 0.5) * scale;
        const int64_t left = std::max<int64_t>(0, int64_t(std::floor(centre - support)));
        const int64_t right = std::min<int64_t>(src, int64_t(std::ceil(centre + support)));
        Taps& t = out[x];
        t.first = uint32_t(left);
        double sum = 0;
        for (int64_t i = left; i < right; ++i) {
            const double d = (double(i) + 0.5 - centre) / widen;
            const double w = filter == Filter::lanczos3 ? lanczos3(d) : triangle(d);
            t.weights.push_back(float(w));
            sum += w;
        }
        if (t.weights.empty() || sum == 0.0) {
            t.first = uint32_t(std::clamp<int64_t>(int64_t(centre), 0, int64_t(src) - 1));
            t.weights.assign(1, 1.0f);
            continue;
        }
        // Dividing by the sum keeps brightness steady at the borders, where part of the kernel
        // falls outside the image and is cut off.
        for (float& w : t.weights) w = float(w / sum);
    }
    return out;
}

RgbaImage resize_nearest(const RgbaImage& image, uint32_t width, uint32_t height) {
    RgbaImage out(width, height);
    std::vector<uint32_t> xs(width);
    for (uint32_t x = 0; x < width; ++x)
        xs[x] = std::min<uint32_t>(uint32_t((uint64_t(x) * image.width * 2 + image.width) / (uint64_t(width) * 2)),
                                   image.width - 1);
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t sy = std::min<uint32_t>(
            uint32_t((uint64_t(y) * image.height * 2 + image.height) / (uint64_t(height) * 2)), image.height - 1);
        uint8_t* dst = out.pixel(0, y);
        for (uint32_t x = 0; x < width; ++x, dst += 4) {
            const uint8_t* src = image.pixel(xs[x], sy);
            std::copy(src, src + 4, dst);
        }
    }
    return out;
}

// Rounds to the nearest byte; negative lobes of Lanczos and overshoot are clipped.
uint8_t to_byte(float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// One RGBA pixel as a GCC/Clang vector of four floats.
typedef float V4 __attribute__((vector_size(16)));

}  // namespace

RgbaImage resize(const RgbaImage& image, uint32_t width, uint32_t height, Filter filter) {
    if (image.empty() || width == 0 || height == 0) return RgbaImage();
    if (filter == Filter::nearest) return resize_nearest(image, width, height);

    const uint32_t sw = image.width;
    const uint32_t sh = image.height;

    // Horizontal pass, one source row at a time: premultiplied floats for the row, then the
    // filter into the intermediate image (output width x source height). A pixel is one
    // four-float vector, so each tap is a single multiply-add.
    const auto xtaps = kernel_taps(sw, width, filter);
    std::vector<V4> row(sw);
    std::vector<V4> mid(size_t(width) * sh);
    for (uint32_t y = 0; y < sh; ++y) {
        const uint8_t* p = image.pixel(0, y);
        for (uint32_t x = 0; x < sw; ++x, p += 4) {
            // Weighting colour by alpha keeps the hidden colour of transparent pixels from
            // bleeding into visible edges; alpha itself stays on the 0..255 scale.
            const float a = p[3];
            const float k = a / 255.0f;
            row[x] = V4{p[0] * k, p[1] * k, p[2] * k, a};
        }
        V4* out = mid.data() + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const Taps& t = xtaps[x];
            V4 acc = {0, 0, 0, 0};
            const V4* q = row.data() + t.first;
            for (float w : t.weights) acc += *q++ * w;
            out[x] = acc;
        }
    }

    // The second pass adds up whole intermediate rows, which reads memory in order instead of
    // jumping down each column.
    const auto ytaps = kernel_taps(sh, height, filter);
    RgbaImage result(width, height);
    std::vector<V4> acc(width);
    for (uint32_t y = 0; y < height; ++y) {
        const Taps& t = ytaps[y];
        std::fill(acc.begin(), acc.end(), V4{0, 0, 0, 0});
        for (size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const V4* src = mid.data() + size_t(t.first + k) * width;
            for (uint32_t x = 0; x < width; ++x) acc[x] += src[x] * w;
        }
        uint8_t* out = result.pixel(0, y);
        for (uint32_t x = 0; x < width; ++x, out += 4) {
            const V4 c = acc[x];
            const uint8_t a = to_byte(c[3]);
            out[3] = a;
            // No colour can be recovered from zero alpha. Past this test c[3] is at least 0.5, so
            // the division below is never by zero.
            if (a == 0) {
                out[0] = out[1] = out[2] = 0;
                continue;
            }
            // Lanczos can push alpha above 255; the divisor is capped to match the clipped alpha
            // byte. Red 200 at alpha 128 was carried as about 100.4 and returns to 200.
            const float unpremultiply = 255.0f / std::min(c[3], 255.0f);
            out[0] = to_byte(c[0] * unpremultiply);
            out[1] = to_byte(c[1] * unpremultiply);
            out[2] = to_byte(c[2] * unpremultiply);
        }
    }
    return result;
}

Size thumbnail_size(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return {};
    // One factor for both sides keeps the proportions; it may exceed 1, so small images are
    // enlarged.
    const double r = std::min(double(kThumbnailSide) / width, double(kThumbnailSide) / height);
    const auto side = [r](uint32_t v) {
        const double s = std::round(v * r);
        // The short side of a very long, thin picture can round to 0 and is lifted to 1.
        return uint32_t(std::clamp(s, 1.0, double(std::numeric_limits<uint32_t>::max())));
    };
    return {side(width), side(height)};
}

RgbaImage thumbnail(const RgbaImage& image) {
    const Size s = thumbnail_size(image.width, image.height);
    return resize(image, s.width, s.height, Filter::area);
}

std::optional<Size> ocr_scaled_size(uint32_t width, uint32_t height, float scale) {
    // No size means the image can be used unscaled: the scale is within about 0.01 of 1, or is
    // NaN, which the negated comparison catches.
    if (!(std::abs(scale - 1.0f) > 0.01f)) return std::nullopt;
    const auto side = [scale](uint32_t v) -> uint32_t {
        const double s = double(v) * double(scale);
        // NaN arises here from a zero side times an infinite scale. It and the upper limit are
        // handled before the cast, which is undefined for values outside the range.
        if (std::isnan(s) || s < 1.0) return 1;
        if (s >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
        return std::max<uint32_t>(1, uint32_t(s));
    };
    return Size{side(width), side(height)};
}

// Only shrinks; a picture that already fits keeps its size. Fractions are dropped: 1000 x 333 with
// a limit of 500 gives 500 x 166.
Size fit_longer_side(uint32_t width, uint32_t height, uint32_t max_side) {
    if (width > height) {
        if (width <= max_side) return {width, height};
        return {max_side, uint32_t(double(max_side) / width * height)};
    }
    if (height <= max_side) return {width, height};
    return {uint32_t(double(max_side) / height * width), max_side};
}

// Drops the fraction, so colour never exceeds alpha afterwards: 200 at alpha 128 becomes 100.
void premultiply(RgbaImage& image) {
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        uint8_t* p = image.pixels.data() + i;
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) p[c] = uint8_t(p[c] * a / 255);
    }
}

void unpremultiply(RgbaImage& image) {
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        uint8_t* p = image.pixels.data() + i;
        const unsigned a = p[3];
        // Adding a / 2 rounds to nearest, but the earlier loss remains: 100 at alpha 128 gives
        // 199, not 200. The cap handles colour larger than its alpha, which would otherwise wrap
        // in the byte.
        for (int c = 0; c < 3; ++c) p[c] = a == 0 ? 0 : uint8_t(std::min(255u, (p[c] * 255u + a / 2) / a));
    }
}

}  // namespace moxu::image_resample
