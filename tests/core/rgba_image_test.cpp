#include "core/rgba_image.h"

#include <gtest/gtest.h>

#include <vector>

namespace moxu {
namespace {

// Widths that end in every kind of leftover of the wide steps, and source rows with and without
// padding past their pixels.
struct BgrxCase {
    uint32_t width;
    size_t src_padding;  // bytes after each source row's pixels
    size_t dst_padding;  // bytes after each converted row
};

const BgrxCase kBgrxCases[] = {
    {1, 0, 0},  {3, 0, 0},   {5, 0, 0},  {13, 0, 0},  {17, 0, 0},  {1921, 0, 0},
    {1, 12, 0}, {3, 64, 8},  {5, 4, 4},  {13, 28, 0}, {17, 60, 4}, {1921, 124, 16},
};

constexpr uint8_t kUntouched = 0xA5;

TEST(RgbaFromBgrx, MatchesAPixelByPixelConversion) {
    constexpr uint32_t height = 3;
    for (const BgrxCase& c : kBgrxCases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << ", padding " << c.src_padding << "/" << c.dst_padding);
        const size_t src_stride = size_t(c.width) * 4 + c.src_padding;
        const size_t dst_stride = size_t(c.width) * 4 + c.dst_padding;
        // Every channel differs from its neighbours, and the unused fourth byte is not 255, so a
        // swap of the wrong bytes or an alpha copied from the source shows.
        std::vector<uint8_t> src(src_stride * height, 0xEE);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                uint8_t* p = src.data() + y * src_stride + x * 4;
                p[0] = uint8_t(x * 3 + y);
                p[1] = uint8_t(x * 5 + 101 + y);
                p[2] = uint8_t(x * 7 + 202 + y);
                p[3] = uint8_t(x + y);
            }
        // One row of spare bytes past the end catches a wide step that writes beyond the last pixel.
        std::vector<uint8_t> dst(dst_stride * (height + 1), kUntouched);
        rgba_from_bgrx(src.data(), src_stride, c.width, height, dst.data(), dst_stride);

        std::vector<uint8_t> expected(dst.size(), kUntouched);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) {
                const uint8_t* s = src.data() + y * src_stride + x * 4;
                uint8_t* d = expected.data() + y * dst_stride + x * 4;
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = 255;
            }
        for (size_t i = 0; i < dst.size(); ++i) {
            ASSERT_EQ(dst[i], expected[i]) << "row " << i / dst_stride << ", byte " << i % dst_stride;
        }
    }
}

}  // namespace
}  // namespace moxu
