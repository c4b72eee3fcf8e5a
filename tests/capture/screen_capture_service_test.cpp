#include <gtest/gtest.h>

#include <cstring>

#include "capture/screen_capture_service.h"
#include "image/image_io.h"
#include "support/temp_home.h"
#include "support/test_images.h"

namespace moxu {
namespace {

using test::coordinate_image;
using test::random_image;

TEST(ScreenCaptureService, SavesInTheFormatTheExtensionNames) {
    test::TempDir dir;
    const auto img = random_image(12, 9, 4);
    struct Case {
        const char* name;
        std::string magic;
        size_t offset;
    } cases[] = {
        {"shot.png", "\x89PNG", 0}, {"shot.PNG", "\x89PNG", 0}, {"shot.jpg", "\xFF\xD8\xFF", 0},
        {"shot.JPG", "\xFF\xD8\xFF", 0}, {"shot.jpeg", "\xFF\xD8\xFF", 0}, {"shot.bmp", "BM", 0},
        {"shot.gif", "GIF8", 0}, {"shot.webp", "WEBP", 8}, {"shot.tif", "\x89PNG", 0},
        {"shot", "\x89PNG", 0},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        auto st = ScreenCaptureService::save_screenshot(img, path);
        ASSERT_TRUE(st) << c.name << ": " << st.error().render();
        const std::string bytes = test::read_file(path);
        ASSERT_GE(bytes.size(), c.offset + c.magic.size()) << c.name;
        EXPECT_EQ(bytes.substr(c.offset, c.magic.size()), c.magic) << c.name;
        auto back = image_io::load(path);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->width, 12u);
    }
}

TEST(ScreenCaptureService, SavingReplacesAnExistingFileAndReportsFailures) {
    test::TempDir dir;
    const auto path = dir / "shot.png";
    test::write_file(path, std::string(100000, 'x'));
    ASSERT_TRUE(ScreenCaptureService::save_screenshot(random_image(3, 3, 1), path));
    auto back = image_io::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 3u);

    auto st = ScreenCaptureService::save_screenshot(random_image(3, 3, 1), dir / "missing" / "shot.png");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Failed to save image");
}

TEST(ClipboardDib, HeaderAndBgraPixelsTopDown) {
    RgbaImage one(1, 1, {10, 20, 30, 40});
    const auto block = clipboard_dib_block(one);
    ASSERT_EQ(block.size(), 44u);
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, block.data() + at, 4);
        return v;
    };
    const auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, block.data() + at, 2);
        return v;
    };
    EXPECT_EQ(u32(0), 40u);
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(int32_t(u32(8)), -1);
    EXPECT_EQ(u16(12), 1);
    EXPECT_EQ(u16(14), 32);
    EXPECT_EQ(u32(16), 0u);
    EXPECT_EQ(u32(20), 4u);
    for (size_t at : {24, 28, 32, 36}) EXPECT_EQ(u32(at), 0u);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 40, block.end()), (std::vector<uint8_t>{30, 20, 10, 40}));

    const auto img = coordinate_image(3, 2);
    const auto big = clipboard_dib_block(img);
    ASSERT_EQ(big.size(), 40u + 3 * 2 * 4);
    std::memcpy(&one.width, big.data() + 8, 4);
    EXPECT_EQ(int32_t(one.width), -2);
    // Second row, third pixel: blue 7, green = y 1, red = x 2.
    const uint8_t* p = big.data() + 40 + (1 * 3 + 2) * 4;
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 2);
    EXPECT_EQ(p[3], 255);
}

}  // namespace
}  // namespace moxu
