// The image built-ins run through whole scripts over a folder of rendered text images.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "automation/automation_images.h"
#include "automation/script_engine/runner.h"
#include "core/log.h"
#include "support/fakes/fake_system_clipboard.h"
#include "image/image_io.h"
#include "support/temp_home.h"
#include "automation/automation_fixtures.h"

namespace fs = std::filesystem;
using namespace moxu;
using moxu::test::FakeSystemClipboard;

namespace {

class ImageBuiltins : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        clipboard = std::make_shared<FakeSystemClipboard>();
        automation_service::set_environment({clipboard, test::fixed_clock, test::kDebianTessdata});
        page = test::render_text_image("HELLO 42", 300, 80);
        test::save_png(page, dir / "text.png");
    }
    void TearDown() override { automation_service::set_environment({}); }

    std::string quoted(const fs::path& p) const { return "\"" + p.string() + "\""; }
    // Runs `body` after "let img = load_image(<text.png>);".
    void run(const std::string& body) {
        auto count = script_engine::run_script(dir.path(), "let img = load_image(" + quoted(dir / "text.png") + ");\n" + body);
        ASSERT_TRUE(count.has_value());
    }
    RgbaImage output(const std::string& name) {
        auto img = image_io::load(dir.path() / "output" / name);
        EXPECT_TRUE(img.has_value()) << name;
        return img ? img.value() : RgbaImage();
    }

    test::TempDir dir;
    std::shared_ptr<FakeSystemClipboard> clipboard;
    RgbaImage page;
};

TEST_F(ImageBuiltins, TransformsGiveTheSizesTheirArgumentsAsk) {
    struct Case {
        const char* call;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"crop_area(img, 10, 10)", 1, 1},                    // missing width and height count as 1
        {"crop_area(img, 400, 0, 50, 50)", 300, 80},         // outside: an unchanged copy
        {"crop_area(img, -20, 5.9, 30, 40)", 30, 40},        // negative x is 0, 5.9 is 5
        {"crop_area(img, 290, 70, 50, 50)", 10, 10},         // cut at the edges
        {"crop_area(img, 0, 0, 0, -3)", 1, 1},
        {"apply_perspective(img, [1, 2, 3])", 300, 80},      // too few corners: unchanged
        {"apply_perspective(img, [0, 0, 99, 0, 99.5, 49, 0, 49])", 100, 50},
        {"apply_curve(img, 0.2, -0.3)", 300, 80},
        {"apply_curve(img, 12, 0)", 300, 80},
        {"apply_drawings(img, \"\")", 300, 80},
        {"apply_drawings(img, \"/nonexistent/overlay.png\")", 300, 80},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string stamp = "c" + std::to_string(i++);
        run("save_to_folder(" + std::string(c.call) + ", \"" + stamp + "\");");
        const RgbaImage out = output("text_" + stamp + "_processed.png");
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
    }
    // The crop cut at (0, 5): its pixels are the page's.
    const RgbaImage crop = output("text_c2_processed.png");
    for (uint32_t y = 0; y < 40; y += 7)
        for (uint32_t x = 0; x < 30; x += 7) EXPECT_EQ(0, std::memcmp(crop.pixel(x, y), page.pixel(x, y + 5), 4));
    EXPECT_EQ(output("text_c7_processed.png"), page);      // curve below 0.5: the same pixels
    EXPECT_NE(output("text_c8_processed.png"), page);      // a real curve moves them
}

TEST_F(ImageBuiltins, WarningsNameTheirCauses) {
    log::Capture capture;
    run("apply_perspective(img, [1, 2, 3]);\n"
        "apply_drawings(img, \"/nonexistent/overlay.png\");\n"
        "let m = load_image(\"/nonexistent/scan.jpg\");\n"
        "save_to_folder(m, batch_timestamp);\n"
        "print(len(images_in_folder(5)), len(images_in_folder(folder)), crop_area(), ocr_and_copy(5));");
    EXPECT_EQ(capture.count(log::Level::warn, "apply_perspective: need 8 values, got 3"), 1u);
    EXPECT_EQ(capture.count_containing(log::Level::warn, "apply_drawings /nonexistent/overlay.png: "), 1u);
    EXPECT_EQ(capture.count_containing(log::Level::warn, "load_image /nonexistent/scan.jpg: "), 1u);
    EXPECT_EQ(capture.count(log::Level::info, "[script] 0 1 null "), 1u);
    // The 1x1 stand-in keeps the path it was asked for, so its output is named after it.
    const RgbaImage stand_in = output("scan_20260115_093005_processed.png");
    EXPECT_EQ(stand_in.width, 1u);
    EXPECT_EQ(stand_in.pixels, std::vector<uint8_t>(4, 0));
}

TEST_F(ImageBuiltins, DrawingsAreScaledAndCompositedOverTheImage) {
    // Half the page's size: a red block in its left half at 50 % alpha, nothing elsewhere.
    RgbaImage overlay(150, 40);
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 60; ++x) {
            uint8_t* p = overlay.pixel(x, y);
            p[0] = 255, p[3] = 128;
        }
    test::save_png(overlay, dir / "automation_1_overlay.png");
    run("save_to_folder(apply_drawings(img, " + quoted(dir / "automation_1_overlay.png") + "), \"d\");");
    const RgbaImage out = output("text_d_processed.png");
    ASSERT_EQ(out.width, 300u);
    // Inside the block, white blends to pink; far right, the page is untouched.
    const uint8_t* inside = out.pixel(5, 5);
    EXPECT_EQ(inside[0], 255);
    EXPECT_NEAR(inside[1], 127, 2);
    EXPECT_EQ(inside[3], 255);
    EXPECT_EQ(0, std::memcmp(out.pixel(290, 75), page.pixel(290, 75), 4));
}

TEST_F(ImageBuiltins, CompositeKeepsBaseAlphaUnderTransparentPixels) {
    RgbaImage base(4, 1);
    base.pixel(0, 0)[3] = 10;
    base.pixel(1, 0)[3] = 10;
    RgbaImage overlay(4, 1);
    overlay.pixel(1, 0)[2] = 200, overlay.pixel(1, 0)[3] = 255;
    const RgbaImage out = automation_service::composite_overlay(base, overlay);
    EXPECT_EQ(out.pixel(0, 0)[3], 10);
    EXPECT_EQ(out.pixel(1, 0)[2], 200);
    EXPECT_EQ(out.pixel(1, 0)[3], 255);
}

TEST_F(ImageBuiltins, OcrTextGoesToTheClipboardAndTheTextFile) {
    run("let text = ocr_and_copy(img);\nsave_ocr_to_text(text, " + quoted(dir / "text.png") +
        ");\ncopy_to_clipboard(crop_area(img, 0, 0, 20, 10));\nsave_ocr_to_text(\"x\", \"\");");
    const std::string saved = test::read_text(dir.path() / "output" / "text.txt");
    EXPECT_NE(saved.find("HELLO 42"), std::string::npos) << saved;
    // The image copy came last, so the clipboard now holds the crop; the text went there before.
    ASSERT_TRUE(clipboard->image().has_value());
    EXPECT_EQ(clipboard->image()->image.width, 20u);
    EXPECT_EQ(test::read_text(dir.path() / "output" / "output.txt"), "x");
}

TEST_F(ImageBuiltins, OcrTextIsWhatTheClipboardHolds) {
    run("ocr_and_copy(crop_area(img, 0, 0, 300, 80));");
    ASSERT_TRUE(clipboard->text().has_value());
    EXPECT_NE(clipboard->text()->find("HELLO 42"), std::string::npos);
}

TEST_F(ImageBuiltins, TimestampsComeFromTheClock) {
    run("save_ocr_to_text(current_timestamp(), \"stamp.png\");\nsave_ocr_to_text(batch_timestamp, \"batch.png\");");
    EXPECT_EQ(test::read_text(dir.path() / "output" / "stamp.txt"), "20260115_093005");
    EXPECT_EQ(test::read_text(dir.path() / "output" / "batch.txt"), "20260115_093005");
}

TEST_F(ImageBuiltins, NamesThatLeadOutOfTheOutputFolderWriteNothing) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "output");
    log::Capture capture;
    for (const char* part : {"/../../x", "a/b", "..", "..\\\\x", "/../../outside/y"}) {
        SCOPED_TRACE(part);
        run(std::string("save_to_folder(img, \"") + part + "\");\nsave_ocr_to_text(\"t\", \"" + part + "\");");
    }
    // Everything lands inside output/: the names with a "/" are refused, and a name made of dots
    // or holding a backslash is an ordinary file there ("..", "..\\x").
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) written.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"output/...txt", "output/..txt", "output/b.txt",
                                                 "output/text_..\\x_processed.png", "output/text_.._processed.png",
                                                 "output/x.txt", "output/y.txt", "text.png"}));
    EXPECT_EQ(capture.count_containing(log::Level::warn, "refused file name outside the output folder"), 3u);
}

}  // namespace
