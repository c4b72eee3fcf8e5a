/*
 * Exercises the image routines: size rules, resampling, geometry, blurring, and encoding and
 * decoding. Inputs are small pictures built in memory, and the expected results are worked out by
 * hand, by a slower direct calculation or by an outside program. Exact steps are compared byte for
 * byte, while lossy or rounded ones get a small tolerance. The BMP comparison writes a file to a
 * temporary folder and runs ImageMagick on it, so that tool has to be installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "image/image_blur.h"
#include "image/image_geometry.h"
#include "image/image_io.h"
#include "image/image_resample.h"
#include "support/temp_home.h"
#include "support/test_images.h"

namespace moxu {
namespace {

using image_resample::Size;
using test::coordinate_image;
using test::random_image;

// Packs a pixel with red in the lowest byte and alpha in the highest, the same layout as the
// bilinear sampler returns. Opaque black is therefore 0xFF000000, and masking with 0xFF gives red.
uint32_t packed(const RgbaImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = img.pixel(x, y);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Finds the largest difference over all bytes, alpha included. It walks the first image's bytes,
// so the second must have at least as many.
int max_channel_difference(const RgbaImage& a, const RgbaImage& b) {
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return worst;
}

// ---------------------------------------------------------------------------------------------
// Size rules

TEST(ImageSizes, ThumbnailFitsInside150KeepingAspect) {
    // The longer side becomes 150 even for smaller images, so 1x1 grows to 150x150. The other side
    // is truncated but kept at 1 or more: 1920x1080 gives 84.375 and so 84, and 3x3000 gives 0.15
    // and so 1.
    struct Case {
        uint32_t w, h;
        Size expected;
    } cases[] = {
        {1000, 200, {150, 30}}, {100, 50, {150, 75}}, {150, 150, {150, 150}}, {3, 3000, {1, 150}},
        {1920, 1080, {150, 84}}, {1, 1, {150, 150}},
    };
    for (const auto& c : cases) EXPECT_EQ(image_resample::thumbnail_size(c.w, c.h), c.expected) << c.w << "x" << c.h;
    const auto thumb = image_resample::thumbnail(random_image(1000, 200, 1));
    EXPECT_EQ(thumb.width, 150u);
    EXPECT_EQ(thumb.height, 30u);
}

TEST(ImageSizes, OcrScaleTruncatesAndLeavesNearOneAlone) {
    // 101 and 33 times 1.5 are 151.5 and 49.5, and both are cut, not rounded.
    EXPECT_EQ(image_resample::ocr_scaled_size(101, 33, 1.5f), (Size{151, 49}));
    EXPECT_EQ(image_resample::ocr_scaled_size(101, 33, 0.5f), (Size{50, 16}));
    EXPECT_EQ(image_resample::ocr_scaled_size(1, 1, 0.5f), (Size{1, 1}));
    EXPECT_EQ(image_resample::ocr_scaled_size(10, 10, 2.0f), (Size{20, 20}));
    // An empty result means that the image should be left as it is. Factors within 0.005 of 1 on
    // either side count as no scaling.
    EXPECT_FALSE(image_resample::ocr_scaled_size(101, 33, 1.0f));
    EXPECT_FALSE(image_resample::ocr_scaled_size(101, 33, 1.005f));
    EXPECT_FALSE(image_resample::ocr_scaled_size(101, 33, 0.995f));
    // Doubling the width gives 8000000000, which does not fit 32 bits. It stops at the largest
    // value instead of wrapping, while the height scales as usual.
    EXPECT_EQ(image_resample::ocr_scaled_size(4000000000u, 2, 2.0f), (Size{4294967295u, 4}));
}

TEST(ImageSizes, PreviewMaximaScaleTheLongerSide) {
    // Unlike the thumbnail rule, this one does not enlarge: 300x200 stays as it is under a maximum
    // of 400. The shorter side is truncated, so 333 x 150 / 1000 = 49.95 gives 49.
    struct Case {
        uint32_t w, h, max;
        Size expected;
    } cases[] = {
        {800, 600, 400, {400, 300}}, {600, 800, 400, {300, 400}}, {500, 500, 400, {400, 400}},
        {300, 200, 400, {300, 200}}, {1000, 333, 150, {150, 49}},  {150, 150, 150, {150, 150}},
        {151, 10, 150, {150, 9}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_resample::fit_longer_side(c.w, c.h, c.max), c.expected) << c.w << "x" << c.h << " max " << c.max;
}

// ---------------------------------------------------------------------------------------------
// Resampling

// Lanczos-3 evaluated directly in two dimensions: every source pixel weighs in with the product
// of the two kernels, widened by the scale when shrinking, normalised over the image.
RgbaImage lanczos_reference(const RgbaImage& src, uint32_t w, uint32_t h) {
    // The kernel is a sinc windowed by a sinc three times as wide, and zero from distance 3 on.
    // Zero needs its own case because the formula would divide 0 by 0 there.
    const auto L = [](double x) {
        if (std::abs(x) >= 3) return 0.0;
        if (x == 0) return 1.0;
        const double pi = std::acos(-1.0);
        return 3 * std::sin(pi * x) * std::sin(pi * x / 3) / (pi * pi * x * x);
    };
    const double sx = double(src.width) / w, sy = double(src.height) / h;
    // Shrinking from 9 to 4 has a scale of 2.25, so the kernel reaches 6.75 source pixels instead
    // of 3. When enlarging, the width stays at 1.
    const double wx = std::max(sx, 1.0), wy = std::max(sy, 1.0);
    RgbaImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Pixel centres lie at half positions. Going from 9 to 4, output pixel 0 is centred at
            // 0.5 x 2.25 = 1.125 in the source.
            const double cx = (x + 0.5) * sx, cy = (y + 0.5) * sy;
            double acc[4] = {0, 0, 0, 0}, total = 0;
            for (uint32_t j = 0; j < src.height; ++j)
                for (uint32_t i = 0; i < src.width; ++i) {
                    const double k = L((i + 0.5 - cx) / wx) * L((j + 0.5 - cy) / wy);
                    // Near the borders part of the kernel falls outside the image, so the weights
                    // do not add up to 1. Dividing by their sum keeps the brightness right.
                    total += k;
                    for (int c = 0; c < 4; ++c) acc[c] += k * src.pixel(i, j)[c];
                }
            // The kernel has negative lobes, so a sum can fall below 0 or exceed 255 and must be
            // clamped before it is narrowed to a byte.
            for (int c = 0; c < 4; ++c)
                out.pixel(x, y)[c] = uint8_t(std::clamp(std::lround(acc[c] / total), 0L, 255L));
        }
    return out;
}

TEST(ImageResample, Lanczos3MatchesDirectTwoDimensionalSum) {
    const auto src = random_image(9, 7, 42);
    // The targets shrink both sides, enlarge both, keep the size, and shrink the width while
    // enlarging the height, so each axis must use its own scale.
    for (Size target : {Size{4, 3}, Size{17, 12}, Size{9, 7}, Size{5, 11}}) {
        const auto ours = image_resample::resize(src, target.width, target.height, image_resample::Filter::lanczos3);
        const auto ref = lanczos_reference(src, target.width, target.height);
        ASSERT_EQ(ours.width, target.width);
        ASSERT_EQ(ours.height, target.height);
        // One step of tolerance allows for differences in rounding between the two calculations.
        EXPECT_LE(max_channel_difference(ours, ref), 1) << target.width << "x" << target.height;
    }
}

TEST(ImageResample, AreaAveragesCoveredPixelsAndTriangleInterpolates) {
    RgbaImage src(4, 1);
    const uint8_t reds[] = {0, 100, 200, 50};
    for (uint32_t x = 0; x < 4; ++x) {
        src.pixel(x, 0)[0] = reds[x];
        // Alpha must be full, since averaging weights colour by alpha and a transparent pixel
        // would add nothing.
        src.pixel(x, 0)[3] = 255;
    }
    // Each output covers two whole source pixels: (0 + 100) / 2 = 50 and (200 + 50) / 2 = 125.
    const auto area = image_resample::resize(src, 2, 1, image_resample::Filter::area);
    EXPECT_EQ(area.pixel(0, 0)[0], 50);
    EXPECT_EQ(area.pixel(1, 0)[0], 125);
    // Each of three outputs spans 4/3 source pixels. The middle one runs from 1.333 to 2.667, so
    // it weighs 100 and 200 equally and gives 150.
    const auto third = image_resample::resize(src, 3, 1, image_resample::Filter::area);
    // The middle output covers the second pixel's last third, the third pixel's first third.
    EXPECT_EQ(third.pixel(1, 0)[0], 150);

    const auto near = image_resample::resize(src, 8, 1, image_resample::Filter::nearest);
    // The integer division pairs the outputs: 0 and 1 repeat source pixel 0, 2 and 3 repeat pixel
    // 1, and so on.
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(near.pixel(x, 0)[0], reds[x / 2]);

    // Same size with the tent filter is the identity.
    const auto img = random_image(6, 5, 3);
    EXPECT_EQ(image_resample::resize(img, 6, 5, image_resample::Filter::triangle), img);
}

TEST(ImageResample, TransparentPixelsLendNoColour) {
    RgbaImage src(2, 1);
    uint8_t* a = src.pixel(0, 0);
    a[0] = 255, a[3] = 255;  // opaque red
    uint8_t* b = src.pixel(1, 0);
    b[2] = 255, b[3] = 0;  // invisible blue
    // Colour is averaged by alpha weight, so red stays 255 and the invisible blue adds nothing. A
    // plain average would mix about half of each. Alpha itself is averaged evenly: 127.5 becomes
    // 128.
    const auto out = image_resample::resize(src, 1, 1, image_resample::Filter::area);
    EXPECT_EQ(out.pixel(0, 0)[0], 255);
    EXPECT_EQ(out.pixel(0, 0)[2], 0);
    EXPECT_EQ(out.pixel(0, 0)[3], 128);
}

TEST(ImageResample, PremultiplyRoundTrip) {
    RgbaImage img(2, 1);
    const uint8_t px[] = {200, 100, 50, 100, 9, 9, 9, 0};
    std::memcpy(img.pixels.data(), px, 8);
    image_resample::premultiply(img);
    // Products are truncated: 200 x 100 / 255 = 78.4 gives 78, and 50 x 100 / 255 = 19.6 gives 19.
    // A pixel with alpha 0 loses its colour altogether.
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{78, 39, 19, 100, 0, 0, 0, 0}));
    image_resample::unpremultiply(img);
    // The way back cannot be exact, because 78 x 255 / 100 is about 199 and 19 x 255 / 100 about
    // 48. The colour under alpha 0 is gone, so just its alpha is checked.
    EXPECT_NEAR(img.pixels[0], 200, 3);
    EXPECT_NEAR(img.pixels[1], 100, 3);
    EXPECT_NEAR(img.pixels[2], 50, 3);
    EXPECT_EQ(img.pixels[7], 0);
}

// ---------------------------------------------------------------------------------------------
// Geometry

TEST(ImageGeometry, QuarterTurnsMapPixelsClockwise) {
    // Width and height differ, so a rotation that fails to swap them is noticed.
    const auto img = coordinate_image(3, 2);
    const uint32_t W = 3, H = 2;
    const auto r1 = image_geometry::rotate_quarter_turns(img, 1);
    const auto r2 = image_geometry::rotate_quarter_turns(img, 2);
    const auto r3 = image_geometry::rotate_quarter_turns(img, 3);
    ASSERT_EQ(r1.width, 2u);
    ASSERT_EQ(r1.height, 3u);
    ASSERT_EQ(r2.width, 3u);
    ASSERT_EQ(r3.width, 2u);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // One turn sends the top left pixel (0, 0) to (1, 0), the top right of the 2x3 result,
            // and the bottom right (2, 1) to (0, 2).
            EXPECT_EQ(packed(r1, H - 1 - y, x), packed(img, x, y));
            EXPECT_EQ(packed(r2, W - 1 - x, H - 1 - y), packed(img, x, y));
            EXPECT_EQ(packed(r3, y, W - 1 - x), packed(img, x, y));
        }
    RgbaImage four = img;
    for (int i = 0; i < 4; ++i) four = image_geometry::rotate_quarter_turns(four, 1);
    EXPECT_EQ(four, img);
    // Turns count modulo 4, so five equal one.
    EXPECT_EQ(image_geometry::rotate_quarter_turns(img, 5), r1);
    EXPECT_EQ(image_geometry::rotate_quarter_turns(img, 0), img);
}

TEST(ImageGeometry, BilinearSamplingEdges) {
    const auto img = coordinate_image(4, 3);
    // Positions are valid from 0 up to, but not including, the width or height. Anything outside,
    // and a NaN, gives opaque black instead of the nearest edge pixel.
    EXPECT_EQ(image_geometry::sample_bilinear(img, 4, 1, 4, 3), 0xFF000000u);
    EXPECT_EQ(image_geometry::sample_bilinear(img, -0.1, 1, 4, 3), 0xFF000000u);
    EXPECT_EQ(image_geometry::sample_bilinear(img, 1, 3, 4, 3), 0xFF000000u);
    EXPECT_EQ(image_geometry::sample_bilinear(img, std::nan(""), 1, 4, 3), 0xFF000000u);
    // At W - 0.5 the last column is interpolated with itself.
    EXPECT_EQ(image_geometry::sample_bilinear(img, 3.5, 1, 4, 3), packed(img, 3, 1));
    // Halfway between columns 1 and 2: red 1.5 truncates to 1.
    EXPECT_EQ(image_geometry::sample_bilinear(img, 1.5, 2, 4, 3) & 0xFF, 1u);
    // Whole coordinates hit a pixel exactly, so the sampler puts pixel centres at integers, not at
    // half positions as the Lanczos reference does.
    EXPECT_EQ(image_geometry::sample_bilinear(img, 2, 1, 4, 3), packed(img, 2, 1));
}

TEST(ImageGeometry, AxisAlignedPerspectiveEqualsBilinearSampling) {
    const auto img = random_image(101, 51, 9);
    // The output size follows the side lengths between the corners, so this quadrilateral gives
    // 100x50 although the image is 101x51.
    const image_geometry::Corners corners{{{0, 0}, {100, 0}, {100, 50}, {0, 50}}};
    const auto out = image_geometry::apply_perspective_warp(img, corners);
    ASSERT_EQ(out.width, 100u);
    ASSERT_EQ(out.height, 50u);
    int worst = 0;
    for (uint32_t y = 0; y < 50; ++y)
        for (uint32_t x = 0; x < 100; ++x) {
            // Output columns 0 to 99 have to span source columns 0 to 100, which makes the step
            // 100/99. Column 99 then lands on the right-hand corner, and rows work likewise with
            // 50/49.
            const uint32_t want = image_geometry::sample_bilinear(img, x * 100.0 / 99.0, y * 50.0 / 49.0, 101, 51);
            const uint32_t got = packed(out, x, y);
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int((want >> (8 * c)) & 0xFF) - int((got >> (8 * c)) & 0xFF)));
        }
    // The solved homography differs from the exact ratio only in the last bits of a double.
    EXPECT_LE(worst, 1);
}

TEST(ImageGeometry, TrapezoidMapsCornersAndKeepsLinesThroughTheCentre) {
    // Colour encodes position: red = 2x, green = 4y, so bilinear sampling of the ramps gives the
    // source point each output pixel came from.
    RgbaImage img(101, 51);
    for (uint32_t y = 0; y < 51; ++y)
        for (uint32_t x = 0; x < 101; ++x) {
            uint8_t* px = img.pixel(x, y);
            // The largest values are 2 x 100 and 4 x 50, both 200, so neither ramp overflows its
            // byte.
            px[0] = uint8_t(2 * x), px[1] = uint8_t(4 * y), px[2] = 0, px[3] = 255;
        }
    // The order is top left, top right, bottom right, bottom left. The assertions on the output's
    // corners rely on it.
    const image_geometry::Corners q{{{10, 5}, {90, 15}, {80, 45}, {20, 40}}};
    const auto out = image_geometry::apply_perspective_warp(img, q);
    ASSERT_GT(out.width, 2u);
    ASSERT_GT(out.height, 2u);
    // Inverts the colour ramps. One step of red is half a pixel and one step of green a quarter,
    // which limits how exactly a source position can be recovered.
    const auto source_of = [&](uint32_t x, uint32_t y) {
        const uint8_t* px = out.pixel(x, y);
        return image_geometry::Point{px[0] / 2.0, px[1] / 4.0};
    };
    // The 0.75 leaves room for that coarse step and for truncated colours.
    const auto near = [](image_geometry::Point a, image_geometry::Point b) {
        return std::abs(a.x - b.x) <= 0.75 && std::abs(a.y - b.y) <= 0.75;
    };
    const uint32_t W = out.width - 1, H = out.height - 1;
    EXPECT_TRUE(near(source_of(0, 0), q[0]));
    EXPECT_TRUE(near(source_of(W, 0), q[1]));
    EXPECT_TRUE(near(source_of(W, H), q[2]));
    EXPECT_TRUE(near(source_of(0, H), q[3]));
    // A projective map keeps lines: the output's diagonals cross in its centre, so the centre
    // comes from where the trapezoid's diagonals cross (not from the corners' average).
    const auto cross = [](image_geometry::Point a, image_geometry::Point b, image_geometry::Point c,
                          image_geometry::Point d) {
        // Finds how far along the line from a to b the line through c and d crosses it. For the
        // diagonals here t is 2700 / 4550, about 0.593, which gives roughly (51.5, 28.7). The
        // average of the corners is (50, 26.25), too far off to pass for it.
        const double t = ((c.x - a.x) * (d.y - c.y) - (c.y - a.y) * (d.x - c.x)) /
                         ((b.x - a.x) * (d.y - c.y) - (b.y - a.y) * (d.x - c.x));
        return image_geometry::Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
    };
    // W and H are the last indices, so both being even means that the output has a pixel exactly
    // in its centre.
    if (W % 2 == 0 && H % 2 == 0) {
        EXPECT_TRUE(near(source_of(W / 2, H / 2), cross(q[0], q[2], q[1], q[3])));
    } else {
        // The centre lies between pixels: the four around it enclose the crossing point.
        const auto c = cross(q[0], q[2], q[1], q[3]);
        // Two diagonally opposite neighbours of the centre are enough to bound the crossing point
        // in both directions.
        const auto a = source_of(W / 2, H / 2), b = source_of((W + 1) / 2, (H + 1) / 2);
        EXPECT_LE(std::min(a.x, b.x) - 0.75, c.x);
        EXPECT_GE(std::max(a.x, b.x) + 0.75, c.x);
        EXPECT_LE(std::min(a.y, b.y) - 0.75, c.y);
        EXPECT_GE(std::max(a.y, b.y) + 0.75, c.y);
    }
}

TEST(ImageGeometry, PerspectiveThatCannotBeMadeReturnsTheInput) {
    const auto img = random_image(20, 10, 5);
    using C = image_geometry::Corners;
    // There is no error value for a warp that cannot be made: the input comes back unchanged.
    // Comparing whole images checks the size as well as the pixels.
    const C cases[] = {
        C{{{5, 5}, {5, 5}, {5, 5}, {5, 5}}},                    // one point
        C{{{0, 0}, {9000, 0}, {9000, 10}, {0, 10}}},            // wider than 8192
        C{{{0, 0}, {0.5, 0}, {0.5, 9}, {0, 9}}},                // one column: singular system
        C{{{0, 0}, {std::nan(""), 0}, {10, 10}, {0, 10}}},      // not a number
    };
    for (const auto& c : cases) EXPECT_EQ(image_geometry::apply_perspective_warp(img, c), img);
    // 8192 itself is allowed.
    const auto wide = image_geometry::apply_perspective_warp(img, C{{{0, 0}, {8192, 0}, {8192, 2}, {0, 2}}});
    EXPECT_EQ(wide.width, 8192u);
}

TEST(ImageGeometry, ArcDewarpBendsTheMiddleAndLeavesSmallAmountsAlone) {
    // With 21 columns the middle one is column 10, and 10 / 20 is exactly 0.5, so its shift needs
    // no interpolation.
    const auto img = random_image(21, 15, 11);
    // Amounts smaller than 0.5 in either direction are ignored. The last case shows that -0.5
    // itself already bends the image.
    EXPECT_EQ(image_geometry::apply_arc_dewarp(img, 0.4, 0.4), img);
    EXPECT_EQ(image_geometry::apply_arc_dewarp(img, -0.49, 0.0), img);

    const auto bent = image_geometry::apply_arc_dewarp(img, 2.0, 0.0);
    EXPECT_NE(bent, img);
    // The middle column (u = 0.5) moves by the full amount, the edge columns not at all.
    for (uint32_t y = 2; y < 15; ++y) {
        // A positive amount moves the content down: output row y is taken from source row y - 2.
        // The loop starts at 2 so that the source row is not negative.
        EXPECT_EQ(packed(bent, 10, y), packed(img, 10, y - 2));
        EXPECT_EQ(packed(bent, 0, y), packed(img, 0, y));
        EXPECT_EQ(packed(bent, 20, y), packed(img, 20, y));
    }
    // Near the top the source is clamped to row 0.
    EXPECT_EQ(packed(bent, 10, 0), packed(img, 10, 0));

    const auto sideways = image_geometry::apply_arc_dewarp(img, 0.0, -0.5);
    EXPECT_NE(sideways, img);
}

// ---------------------------------------------------------------------------------------------
// Blur

TEST(ImageBlur, RadiusSigmaAndBlockTables) {
    // The rows fit a radius of 6 + 4 x thickness, held between 10 and 54, a sigma of a quarter of
    // the radius, and a block of a sixth of it but at least 4. Thickness 8 gives 38, 9.5 and 6,
    // and thickness 20 stops at 54.
    struct Case {
        int thickness, radius;
        double sigma;
        int block;
    } cases[] = {{1, 10, 2.5, 4}, {2, 14, 3.5, 4}, {5, 26, 6.5, 4}, {8, 38, 9.5, 6}, {12, 54, 13.5, 9}, {20, 54, 13.5, 9},
                 {0, 10, 2.5, 4}};
    for (const auto& c : cases) {
        const int r = image_blur::blur_radius(c.thickness);
        EXPECT_EQ(r, c.radius) << c.thickness;
        EXPECT_DOUBLE_EQ(image_blur::gaussian_sigma(r), c.sigma) << c.thickness;
        EXPECT_EQ(image_blur::pixelate_block_size(r), c.block) << c.thickness;
    }
    // A quarter of 4 would be 1, so this shows that sigma has a lower bound of 2.
    EXPECT_DOUBLE_EQ(image_blur::gaussian_sigma(4), 2.0);
}

TEST(ImageBlur, PixelateUsesTruncatedBlockMeansWithShortLastBlocks) {
    RgbaImage img(5, 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            // Red is ten times the column plus the row, so every pixel differs and a block mean
            // tells which pixels went into it.
            img.pixel(x, y)[0] = uint8_t(10 * x + y);
            img.pixel(x, y)[3] = 255;
        }
    // Neither 5 nor 3 divides by 2, so the last column and the last row form blocks one pixel
    // thick, averaged over just the pixels they have.
    const auto out = image_blur::pixelate(img, 2);
    // Top-left block: 0, 10, 1, 11 -> 5 (5.5 truncated).
    EXPECT_EQ(out.pixel(0, 0)[0], 5);
    EXPECT_EQ(out.pixel(1, 1)[0], 5);
    // Last column is a 1-wide block: 40, 41 -> 40.
    EXPECT_EQ(out.pixel(4, 0)[0], 40);
    // Last row is a 1-high block: 2, 12 -> 7.
    EXPECT_EQ(out.pixel(0, 2)[0], 7);
    // The corner block is a single pixel and keeps its own value, 10 x 4 + 2.
    EXPECT_EQ(out.pixel(4, 2)[0], 42);
    // A block larger than the image is cut to the image's smaller side.
    const auto whole = image_blur::pixelate(img, 9);
    // The block shrinks from 9 to 3 and covers columns 0 to 2. Their nine values add up to 99, so
    // the mean is 11.
    EXPECT_EQ(whole.pixel(0, 0)[0], (0 + 10 + 20 + 1 + 11 + 21 + 2 + 12 + 22) / 9);
}

TEST(ImageBlur, GaussianKeepsFlatAreasAndSoftensEdges) {
    RgbaImage flat(9, 9);
    for (size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = 120;
    // A flat image stays flat only if the weights add up to 1 at the borders too; otherwise the
    // rim would darken.
    EXPECT_EQ(image_blur::strong_blur(flat, 2.5), flat);

    RgbaImage edge(20, 1);
    // Black on the left and full red from column 10 on, so the step lies between columns 9 and 10.
    for (uint32_t x = 10; x < 20; ++x) edge.pixel(x, 0)[0] = 255;
    const auto once = image_blur::gaussian_blur(edge, 2.0);
    const auto twice = image_blur::strong_blur(edge, 2.0);
    EXPECT_GT(once.pixel(9, 0)[0], 0);
    EXPECT_LT(once.pixel(10, 0)[0], 255);
    // The second pass spreads further.
    EXPECT_GT(twice.pixel(4, 0)[0], once.pixel(4, 0)[0]);
}

// ---------------------------------------------------------------------------------------------
// Codecs

TEST(ImageCodecs, LosslessFormatsRoundTripExactly) {
    const auto opaque = random_image(37, 23, 17);
    // The last argument asks for varying alpha. Here PNG alone has to keep it, while TIFF and BMP
    // are tested with opaque pixels.
    const auto translucent = random_image(37, 23, 18, false);
    struct Case {
        image_io::ImageFormat format;
        const RgbaImage* image;
    } cases[] = {
        {image_io::ImageFormat::png, &translucent},
        {image_io::ImageFormat::tiff, &opaque},
        {image_io::ImageFormat::bmp, &opaque},
    };
    for (const auto& c : cases) {
        auto bytes = image_io::encode(*c.image, c.format);
        ASSERT_TRUE(bytes) << image_io::format_name(c.format) << ": " << bytes.error().render();
        auto back = image_io::decode(*bytes);
        ASSERT_TRUE(back) << image_io::format_name(c.format) << ": " << back.error().render();
        EXPECT_EQ(*back, *c.image) << image_io::format_name(c.format);
    }
}

TEST(ImageCodecs, WebpIsLosslessWhereverAPixelIsVisible) {
    // The encoder may change the colour under alpha 0, which nobody can see.
    const auto translucent = random_image(37, 23, 18, false);
    auto bytes = image_io::encode(translucent, image_io::ImageFormat::webp);
    ASSERT_TRUE(bytes) << bytes.error().render();
    auto back = image_io::decode(*bytes);
    ASSERT_TRUE(back) << back.error().render();
    ASSERT_EQ(back->width, translucent.width);
    for (size_t i = 0; i < translucent.pixels.size(); i += 4) {
        // Alpha must match exactly in every pixel and is compared first, since it decides whether
        // the colour counts. The index moves in bytes, so i / 4 in the message is the pixel
        // number.
        ASSERT_EQ(back->pixels[i + 3], translucent.pixels[i + 3]) << i / 4;
        if (translucent.pixels[i + 3] == 0) continue;
        for (int c = 0; c < 3; ++c) ASSERT_EQ(back->pixels[i + c], translucent.pixels[i + c]) << i / 4;
    }
}

TEST(ImageCodecs, GifKeepsFewColoursAndJpegStaysClose) {
    RgbaImage few(16, 8);
    const uint8_t palette[4][3] = {{255, 0, 0}, {0, 128, 0}, {10, 20, 200}, {255, 255, 255}};
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            // Draws bars four pixels wide that move on by one colour in each row. Four colours fit
            // easily into a GIF palette, so little may be lost.
            const auto& c = palette[(x / 4 + y) % 4];
            std::copy(c, c + 3, few.pixel(x, y));
            few.pixel(x, y)[3] = 255;
        }
    auto gif = image_io::encode(few, image_io::ImageFormat::gif);
    ASSERT_TRUE(gif) << gif.error().render();
    auto gif_back = image_io::decode(*gif);
    ASSERT_TRUE(gif_back);
    EXPECT_LE(max_channel_difference(*gif_back, few), 8);

    RgbaImage smooth(64, 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = smooth.pixel(x, y);
            // The ramps end at 63 x 4 = 252 and 31 x 8 = 248, so they do not wrap. A wrap would
            // put a hard edge into the image, which JPEG reproduces badly.
            p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 8), p[2] = 90, p[3] = 255;
        }
    auto jpeg = image_io::encode(smooth, image_io::ImageFormat::jpeg);
    ASSERT_TRUE(jpeg) << jpeg.error().render();
    auto jpeg_back = image_io::decode(*jpeg);
    ASSERT_TRUE(jpeg_back);
    ASSERT_EQ(jpeg_back->width, 64u);
    // Alpha is compared too. JPEG stores none, so the decoder has to fill in the opaque value.
    EXPECT_LE(max_channel_difference(*jpeg_back, smooth), 12);
}

// A BMP file written byte by byte: `masks` (red, green, blue[, alpha]) make it BI_BITFIELDS,
// `header` is 40 (masks after it), 108 (V4) or 124 (V5).
struct BmpCase {
    const char* name;
    // The writer handles 24 and 32 bits; a value other than 24 is written as four bytes per pixel.
    uint16_t bpp;
    bool top_down;
    std::vector<uint32_t> masks;
    uint32_t header;
    bool alpha_bytes;  // the fourth byte of a 32-bit pixel carries something other than 0
};

// Writes the lowest bytes of a value, least significant first, over existing content. The string
// must already reach past the position.
void put_le(std::string& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = char((value >> (8 * i)) & 0xFF);
}

std::string write_bmp(const BmpCase& c, const RgbaImage& image) {
    const bool bitfields = !c.masks.empty();
    // With the 40-byte header the three masks follow it and push the pixels back by 12 bytes. The
    // longer headers have room for them inside.
    const size_t extra_masks = bitfields && c.header == 40 ? 12 : 0;
    const size_t offset = 14 + c.header + extra_masks;
    // BMP rows are padded to a multiple of four bytes: five pixels of 24 bits take 15 bytes and
    // are stored as 16.
    const size_t stride = (size_t(image.width) * c.bpp / 8 + 3) & ~size_t(3);
    std::string out(offset + stride * image.height, '\0');
    out[0] = 'B', out[1] = 'M';
    put_le(out, 2, uint32_t(out.size()), 4);
    put_le(out, 10, uint32_t(offset), 4);
    put_le(out, 14, c.header, 4);
    put_le(out, 18, image.width, 4);
    // A negative height marks rows stored from the top down, so 3 is written as 0xFFFFFFFD.
    put_le(out, 22, c.top_down ? uint32_t(-int32_t(image.height)) : image.height, 4);
    put_le(out, 26, 1, 2);
    put_le(out, 28, c.bpp, 2);
    put_le(out, 30, bitfields ? 3 : 0, 4);
    put_le(out, 34, uint32_t(stride * image.height), 4);
    // Position 54 is 14 + 40, which is right for every header size: either just after the short
    // header or at the mask fields inside a longer one.
    for (size_t i = 0; i < c.masks.size(); ++i) put_le(out, 54 + 4 * i, c.masks[i], 4);
    if (c.header >= 108) put_le(out, 14 + 56, 0x73524742, 4);  // 'sRGB'
    for (uint32_t y = 0; y < image.height; ++y) {
        // Without the top-down flag, the first row in the file is the bottom of the image. With
        // three rows, image row 0 goes to file row 2.
        const size_t row = offset + stride * (c.top_down ? y : image.height - 1 - y);
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t* p = image.pixel(x, y);
            if (c.bpp == 24) {
                // BMP stores the bytes as blue, green, red.
                out[row + x * 3] = char(p[2]), out[row + x * 3 + 1] = char(p[1]), out[row + x * 3 + 2] = char(p[0]);
                continue;
            }
            uint32_t v = 0;
            const uint32_t def[4] = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
            for (int k = 0; k < 4; ++k) {
                const uint32_t mask = k < int(c.masks.size()) ? c.masks[k] : def[k];
                if (k == 3 && !c.alpha_bytes) continue;
                // Shifts each channel to the lowest set bit of its mask, so 0xFF0000 means a shift
                // by 16. The mask must not be 0, as the bit count is undefined for it.
                v |= (uint32_t(p[k]) << __builtin_ctz(mask)) & mask;
            }
            put_le(out, row + x * 4, v, 4);
        }
    }
    return out;
}

// Has ImageMagick decode the file and reads back its raw pixels, four bytes each, as an
// independent answer. If the pipe cannot be opened the result is empty, which the caller's size
// check turns into a failure.
std::vector<uint8_t> imagemagick_rgba(const std::filesystem::path& file) {
    std::vector<uint8_t> out;
    FILE* pipe = ::popen(("convert " + file.string() + " -depth 8 rgba:-").c_str(), "r");
    if (!pipe) return out;
    uint8_t buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.insert(out.end(), buffer, buffer + n);
    EXPECT_EQ(::pclose(pipe), 0);
    return out;
}

TEST(ImageCodecs, TrueColourBmpReadsAsImageMagickReadsIt) {
    // Red, green and blue in distinct corners, so a swap or a flip cannot pass.
    RgbaImage image(5, 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            uint8_t* p = image.pixel(x, y);
            // The channels keep to separate ranges or slopes: red 200 to 240, green 0 to 120, blue
            // 0 to 122 and alpha 128 to 210. No sum passes 255.
            p[0] = uint8_t(200 + x * 10), p[1] = uint8_t(y * 60), p[2] = uint8_t(x * 30 + y), p[3] = uint8_t(128 + x * 20 + y);
        }
    image.pixel(0, 0)[0] = 255, image.pixel(0, 0)[1] = 0, image.pixel(0, 0)[2] = 0;
    const BmpCase cases[] = {
        {"24-bit", 24, false, {}, 40, false},
        {"24-bit top-down", 24, true, {}, 40, false},
        {"32-bit BI_RGB", 32, false, {}, 40, false},
        {"32-bit BI_RGB top-down", 32, true, {}, 40, false},
        {"32-bit BI_BITFIELDS", 32, false, {0xFF0000, 0xFF00, 0xFF}, 40, false},
        {"32-bit BI_BITFIELDS, red in the low byte", 32, false, {0xFF, 0xFF00, 0xFF0000}, 40, false},
        {"32-bit BI_BITFIELDS V5 with alpha", 32, true, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 124, true},
    };
    test::TempDir dir;
    for (const BmpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = write_bmp(c, image);
        const auto path = dir.path() / "case.bmp";
        test::write_file(path, bytes);
        const std::vector<uint8_t> expected = imagemagick_rgba(path);
        // Five by three pixels of four bytes make 60. This stops the test early if the outside
        // tool delivered nothing.
        ASSERT_EQ(expected.size(), image.pixels.size());
        auto decoded = image_io::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(decoded) << decoded.error().render();
        ASSERT_EQ(decoded->width, image.width);
        ASSERT_EQ(decoded->height, image.height);
        // Alpha is part of the comparison, so the decoder must agree with ImageMagick even where
        // the fourth byte is left at 0.
        EXPECT_EQ(decoded->pixels, expected);
        EXPECT_EQ(decoded->pixel(0, 0)[0], 255);  // the red corner stays red
    }
}

TEST(ImageCodecs, ImagesBeyondTheSizeLimitAreRefusedFromTheirHeader) {
    // GIF stores its sizes with the low byte first, PNG with the high byte first, hence two
    // helpers.
    const auto u16 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
    };
    const auto be32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    // A real 1×1 PNG whose header is then made to claim another size.
    const auto png = [&](uint32_t w, uint32_t h) {
        auto b = *image_io::encode_png(RgbaImage(1, 1, {1, 2, 3, 255}));
        // The width sits at byte 16, after the 8-byte signature and the length and type of the
        // first chunk. The height follows at 20. The chunk's checksum is not updated, so the size
        // must be refused before the damage is reported.
        be32(b, 16, w);
        be32(b, 20, h);
        return b;
    };
    // A 24-byte GIF: header, logical screen, trailer.
    const auto gif = [&](uint32_t w, uint32_t h) {
        std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0};
        u16(b, 6, w);
        u16(b, 8, h);
        b.push_back(0x3B);
        return b;
    };
    // A small screen holding one big frame.
    std::vector<uint8_t> gif_frame = gif(10, 10);
    // Takes the trailer off so that a frame can follow the screen description; the bytes added
    // next end with a new trailer.
    gif_frame.pop_back();
    // 0x2C opens a frame at position 0, 0. The pairs 0x30, 0x75 are 0x7530, or 30000, for its
    // width and height. The screen of 10x10 is harmless, so the frame's own size has to be
    // checked.
    for (uint8_t byte : {0x2C, 0, 0, 0, 0, 0x30, 0x75, 0x30, 0x75, 0, 2, 0, 0x3B}) gif_frame.push_back(byte);
    std::vector<uint8_t> bmp(54, 0);
    bmp[0] = 'B', bmp[1] = 'M';
    bmp[14] = 40;
    bmp[18] = 0x20, bmp[19] = 0x4E;  // 20000
    bmp[22] = 0x20, bmp[23] = 0x4E;
    bmp[28] = 24;

    // Two limits are at work: 16384 per side and 2^27 = 134217728 pixels. 20000x1 breaks the first
    // alone, and 12000x12000, with 144000000 pixels, the second alone.
    const std::pair<const char*, std::vector<uint8_t>> too_large[] = {
        {"png 20000 wide", png(20000, 1)},
        {"png 16385 tall", png(16384, 16385)},
        {"png 12000 x 12000 (more than 2^27 pixels)", png(12000, 12000)},
        {"gif screen 65535 x 65535", gif(65535, 65535)},
        {"gif frame 30000 x 30000", gif_frame},
        {"bmp 20000 x 20000", bmp},
    };
    for (const auto& [name, bytes] : too_large) {
        auto r = image_io::decode(bytes);
        ASSERT_FALSE(r) << name;
        // The wording matters here, because these files are incomplete or damaged and would fail
        // to decode in any case.
        EXPECT_TRUE(r.error().message().starts_with("Image too large")) << name << ": " << r.error().message();
    }
    // At the limit the header passes; this data then fails as what it is, damaged.
    auto at_limit = image_io::decode(png(16384, 8192));
    ASSERT_FALSE(at_limit);
    EXPECT_FALSE(at_limit.error().message().starts_with("Image too large"));
}

TEST(ImageCodecs, DamagedOrEmptyDataIsAnError) {
    EXPECT_FALSE(image_io::decode({}));
    // Starts like a PNG but ends before the 8-byte signature is complete.
    const std::vector<uint8_t> junk = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_FALSE(image_io::decode(junk));
    // An image without pixels cannot be encoded and gives an error, not an empty file.
    EXPECT_FALSE(image_io::encode_png(RgbaImage()));
}

}  // namespace
}  // namespace moxu
