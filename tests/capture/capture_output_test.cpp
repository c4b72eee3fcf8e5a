#include "capture/capture_output.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "core/log.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "support/test_images.h"

namespace moxu::capture {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kNow = 1700000000;

class CaptureOutputTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        env_.set("TZ", "UTC");
        tzset();
    }
    database::SettingsRepository& settings() {
        if (!settings_) settings_.emplace(connection_);
        return *settings_;
    }
    std::optional<database::SettingsRepository> settings_;
    SavedNotifier recorder() {
        return [this](std::string_view name) { shown.emplace_back(name); };
    }
    std::vector<std::string> shown;
    RgbaImage image = moxu::test::coordinate_image(40, 30);
};

TEST(SavePath, ExtensionRules) {
    struct Case {
        const char* chosen;
        const char* filter;
        const char* result;  // nullptr: error
        const char* error;
    };
    const Case cases[] = {
        {"/d/shot.png", "png", "/d/shot.png", nullptr},
        {"/d/shot", "png", "/d/shot.png", nullptr},
        {"/d/shot", "jpg", "/d/shot.jpg", nullptr},
        {"/d/shot", "bmp", "/d/shot.bmp", nullptr},
        {"/d/shot.PNG", "png", "/d/shot.PNG", nullptr},
        {"/d/shot.JpEg", "png", "/d/shot.JpEg", nullptr},
        {"/d/shot.webp", "", "/d/shot.webp", nullptr},
        {"/d/shot.gif", "bmp", "/d/shot.gif", nullptr},
        {"/d/shot.txt", "", nullptr, "Unsupported image format: txt"},
        {"/d/shot.txt", "png", nullptr, "Unsupported image format: txt"},
        {"/d/shot", "", nullptr, "The file name needs an extension: .png, .jpg or .bmp"},
        {"/d/shot.", "png", "/d/shot..png", nullptr},
        {"", "png", nullptr, "Save dialog cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        auto path = resolve_save_path(c.chosen, c.filter);
        if (c.result) {
            ASSERT_TRUE(path) << path.error().render();
            EXPECT_EQ(*path, fs::path(c.result));
        } else {
            ASSERT_FALSE(path);
            EXPECT_EQ(path.error().message(), c.error);
        }
    }
    EXPECT_EQ(default_save_name(kNow).substr(0, 11), "Screenshot_");
}

TEST_F(CaptureOutputTest, SaveWritesTheExtensionsFormatAndNotifies) {
    test::TempDir dir;
    log::Capture logs;
    ASSERT_TRUE(save_image_to(image, dir / "a.PNG", nullptr, recorder()));
    ASSERT_TRUE(save_image_to(image, dir / "b.jpg", nullptr, recorder()));
    ASSERT_TRUE(save_image_to(image, dir / "c.bmp", nullptr, recorder()));
    auto png = image_io::load(dir / "a.PNG");
    ASSERT_TRUE(png);
    EXPECT_TRUE(*png == image);
    auto bmp = image_io::load(dir / "c.bmp");
    ASSERT_TRUE(bmp);
    EXPECT_TRUE(*bmp == image) << "opaque pixels survive BMP";
    std::string jpeg = moxu::test::read_file(dir / "b.jpg");
    EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(shown, (std::vector<std::string>{"a.PNG", "b.jpg", "c.bmp"}));
    EXPECT_EQ(logs.count(log::Level::info, "Screenshot saved: " + (dir / "a.PNG").string()), 1u);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "a.PNG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Replacing a file the user confirmed in the dialog.
    ASSERT_TRUE(save_image_to(moxu::test::coordinate_image(5, 5), dir / "a.PNG", nullptr, recorder()));
    EXPECT_EQ(image_io::load(dir / "a.PNG")->width, 5u);
    EXPECT_FALSE(save_image_to(image, dir / "missing" / "x.png", nullptr, recorder()));
}

TEST_F(CaptureOutputTest, NotifyFlagIsOffOnlyForExactlyFalse) {
    EXPECT_TRUE(notify_image_saved_enabled(nullptr));
    EXPECT_TRUE(notify_image_saved_enabled(&settings())) << "missing key";
    for (const char* v : {"False", "FALSE", "0", "no", ""}) {
        ASSERT_TRUE(settings().set("confirm.notify_image_saved", v));
        EXPECT_TRUE(notify_image_saved_enabled(&settings())) << v;
    }
    ASSERT_TRUE(settings().set("confirm.notify_image_saved", "false"));
    EXPECT_FALSE(notify_image_saved_enabled(&settings()));
    test::TempDir dir;
    ASSERT_TRUE(save_image_to(image, dir / "quiet.png", &settings(), recorder()));
    EXPECT_TRUE(shown.empty());
    exec("ALTER TABLE settings RENAME TO settings_gone");
    EXPECT_TRUE(notify_image_saved_enabled(&settings())) << "a failed read notifies";
}

TEST_F(CaptureOutputTest, AutoSaveFollowsTheSettingsAndNeverReplaces) {
    test::TempDir dir;
    log::Capture logs;
    ASSERT_TRUE(auto_save_screenshot(image, &settings(), kNow, recorder()));
    EXPECT_EQ(logs.count(log::Level::debug, "Auto-save disabled in settings"), 1u);
    EXPECT_TRUE(shown.empty());

    const fs::path folder = dir / "nested" / "shots";
    ASSERT_TRUE(settings().set("capture_auto_save_screenshots", "true"));
    ASSERT_TRUE(settings().set("capture_screenshots_folder", folder.string()));
    ASSERT_TRUE(auto_save_screenshot(image, &settings(), kNow, recorder()));
    EXPECT_EQ(logs.count(log::Level::info, "Created screenshots folder: " + folder.string()), 1u);
    const fs::path first = folder / "screenshot_2023-11-14_22-13-20.png";
    ASSERT_TRUE(fs::exists(first));
    EXPECT_TRUE(*image_io::load(first) == image);
    EXPECT_EQ(logs.count(log::Level::info, "Auto-saved screenshot: " + first.string()), 1u);
    ASSERT_TRUE(auto_save_screenshot(moxu::test::coordinate_image(3, 3), &settings(), kNow, recorder()));
    EXPECT_TRUE(fs::exists(folder / "screenshot_2023-11-14_22-13-20_1.png"));
    EXPECT_EQ(image_io::load(first)->width, 40u) << "the first file stays";
    EXPECT_EQ(shown, (std::vector<std::string>{"screenshot_2023-11-14_22-13-20.png",
                                               "screenshot_2023-11-14_22-13-20_1.png"}));

    exec("ALTER TABLE settings RENAME TO settings_gone");
    EXPECT_FALSE(auto_save_screenshot(image, &settings(), kNow, recorder())) << "unreadable settings";
}

}  // namespace
}  // namespace moxu::capture
