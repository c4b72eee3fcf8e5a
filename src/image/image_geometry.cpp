/*
 * Rotates, samples and straightens pictures, building a new image each time and leaving the input
 * alone. The two corrections work backwards: they walk the output pixels, compute where each comes
 * from in the input and fetch it through sample_bilinear, which avoids the gaps that pushing input
 * pixels forward would leave. The perspective correction first gets its mapping from solve, while
 * the page-curve correction uses a closed formula. Colours travel from the sampler to put as one
 * packed 32-bit value.
 */
#include "image/image_geometry.h"

#include <algorithm>
#include <cmath>

namespace moxu::image_geometry {
namespace {

// Limit for both the elimination pivots and the perspective divisor; below it a quotient would be
// mostly rounding error.
constexpr double kPivotEpsilon = 1e-12;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// Unpacks in the byte order in which sample_bilinear packs, so the two must change together.
void put(RgbaImage& out, uint32_t x, uint32_t y, uint32_t packed) {
    uint8_t* p = out.pixel(x, y);
    p[0] = uint8_t(packed);
    p[1] = uint8_t(packed >> 8);
    p[2] = uint8_t(packed >> 16);
    p[3] = uint8_t(packed >> 24);
}

double edge(const Point& a, const Point& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// Solves the 8x8 system in place; false when a pivot is (nearly) zero.
bool solve(std::array<std::array<double, 9>, 8>& m, std::array<double, 8>& h) {
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 8; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        // Negated so that a NaN pivot also counts as failure.
        if (!(std::abs(m[pivot][col]) >= kPivotEpsilon)) return false;
        // Column 8 holds the right-hand side, so swapping whole rows keeps each equation together.
        std::swap(m[col], m[pivot]);
        for (int r = col + 1; r < 8; ++r) {
            const double f = m[r][col] / m[col][col];
            if (f == 0.0) continue;
            for (int c = col; c < 9; ++c) m[r][c] -= f * m[col][c];
        }
    }
    // Back substitution: the last row has one unknown left, and each row above it uses the values
    // of h already found.
    for (int r = 7; r >= 0; --r) {
        double v = m[r][8];
        for (int c = r + 1; c < 8; ++c) v -= m[r][c] * h[c];
        h[r] = v / m[r][r];
    }
    return true;
}

}  // namespace

RgbaImage rotate_quarter_turns(const RgbaImage& image, uint8_t quarter_turns) {
    const uint32_t w = image.width;
    const uint32_t h = image.height;
    switch (quarter_turns % 4) {
        // In a 3 x 2 image the top-left pixel goes to (1, 0), the top-right of the 2 x 3 result.
        case 1: {
            RgbaImage out(h, w);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) std::copy_n(image.pixel(x, y), 4, out.pixel(h - 1 - y, x));
            return out;
        }
        case 2: {
            RgbaImage out(w, h);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) std::copy_n(image.pixel(x, y), 4, out.pixel(w - 1 - x, h - 1 - y));
            return out;
        }
        case 3: {
            RgbaImage out(h, w);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) std::copy_n(image.pixel(x, y), 4, out.pixel(y, w - 1 - x));
            return out;
        }
        default: return image;
    }
}

uint32_t sample_bilinear(const RgbaImage& image, double x, double y, double width, double height) {
    // The negated comparisons also catch NaN, which must not reach the integer casts below.
    if (!(x >= 0) || !(y >= 0) || x >= width || y >= height || image.empty()) return kOpaqueBlack;
    const double fx0 = std::floor(x);
    const double fy0 = std::floor(y);
    const int64_t w = int64_t(width);
    const int64_t h = int64_t(height);
    // Neighbours stay inside both the stated size and the real one: at x = 2.5 in a width of 3, x0
    // and x1 are both 2, so the border pixel repeats.
    const int64_t x0 = std::min<int64_t>(int64_t(fx0), int64_t(image.width) - 1);
    const int64_t y0 = std::min<int64_t>(int64_t(fy0), int64_t(image.height) - 1);
    const int64_t x1 = std::min<int64_t>({x0 + 1, w - 1, int64_t(image.width) - 1});
    const int64_t y1 = std::min<int64_t>({y0 + 1, h - 1, int64_t(image.height) - 1});
    const double fx = x - fx0;
    const double fy = y - fy0;
    const uint8_t* p00 = image.pixel(uint32_t(x0), uint32_t(y0));
    const uint8_t* p10 = image.pixel(uint32_t(x1), uint32_t(y0));
    const uint8_t* p01 = image.pixel(uint32_t(x0), uint32_t(y1));
    const uint8_t* p11 = image.pixel(uint32_t(x1), uint32_t(y1));
    // Each interpolation drops its fraction: 10 and 13 at fx = 0.5 give 11 before the rows are
    // mixed.
    const auto clamp_trunc = [](double v) { return double(int(std::clamp(v, 0.0, 255.0))); };
    uint32_t packed = 0;
    for (int c = 0; c < 4; ++c) {
        const double top = clamp_trunc(p00[c] + fx * (double(p10[c]) - p00[c]));
        const double bottom = clamp_trunc(p01[c] + fx * (double(p11[c]) - p01[c]));
        const double v = clamp_trunc(top + fy * (bottom - top));
        packed |= uint32_t(v) << (8 * c);
    }
    return packed;
}

RgbaImage apply_perspective_warp(const RgbaImage& image, const Corners& p) {
    if (image.empty()) return image;
    // The longer of two opposite edges sets the size, so the nearer, larger side of a slanted page
    // is not shrunk.
    const double wd = std::ceil(std::max(edge(p[0], p[1]), edge(p[3], p[2])));
    const double hd = std::ceil(std::max(edge(p[0], p[3]), edge(p[1], p[2])));
    if (!(wd >= 1) || !(hd >= 1) || wd > kMaxWarpSide || hd > kMaxWarpSide) return image;
    const uint32_t W = uint32_t(wd);
    const uint32_t H = uint32_t(hd);

    const Point dst[4] = {{0, 0}, {double(W) - 1, 0}, {double(W) - 1, double(H) - 1}, {0, double(H) - 1}};
    std::array<std::array<double, 9>, 8> m{};
    for (int i = 0; i < 4; ++i) {
        const double x = dst[i].x, y = dst[i].y, u = p[i].x, v = p[i].y;
        // One corner gives two equations, from u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) and the
        // same for v, multiplied out to be linear in h. The mapping runs from output to input.
        m[2 * i] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
        m[2 * i + 1] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
    }
    std::array<double, 8> h{};
    // Fails for degenerate corners and for an output one pixel wide or high, whose target corners
    // coincide.
    if (!solve(m, h)) return image;

    const double sw = image.width;
    const double sh = image.height;
    RgbaImage out(W, H);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const double d = h[6] * x + h[7] * y + 1.0;
            if (std::abs(d) < kPivotEpsilon) continue;
            const double u = (h[0] * x + h[1] * y + h[2]) / d;
            const double v = (h[3] * x + h[4] * y + h[5]) / d;
            put(out, x, y, sample_bilinear(image, u, v, sw, sh));
        }
    }
    return out;
}

RgbaImage apply_arc_dewarp(const RgbaImage& image, double top, double side) {
    if (std::abs(top) < 0.5 && std::abs(side) < 0.5) return image;
    if (image.empty()) return image;
    const uint32_t W = image.width;
    const uint32_t H = image.height;
    const double wmax = double(W) - 1;
    const double hmax = double(H) - 1;
    RgbaImage out(W, H);
    for (uint32_t y = 0; y < H; ++y) {
        const double v = y / std::max(hmax, 1.0);
        for (uint32_t x = 0; x < W; ++x) {
            const double u = x / std::max(wmax, 1.0);
            // The factor 4 v (1 - v) is 0 at the first and last row and 1 in the middle, where the
            // shift is the full `side`. Clamping repeats border pixels instead of letting the
            // sampler return black.
            const double sx = std::clamp(x - 4 * side * v * (1 - v), 0.0, wmax);
            const double sy = std::clamp(y - 4 * top * u * (1 - u), 0.0, hmax);
            put(out, x, y, sample_bilinear(image, sx, sy, W, H));
        }
    }
    return out;
}

}  // namespace moxu::image_geometry
