#include "automation/automation_service.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace moxu::automation_service {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(ListImages, KeepsImageNamesSortedByteForByte) {
    moxu::test::TempDir dir;
    for (const char* name : {"B.png", "a.jpg", "automation_1_overlay.png", "automation_20260105_142233.rhai",
                             "Automation_x.png", "notes.txt", "anim.gif", "scan.TIF", "img10.png", "img2.png",
                             ".png", "noext", "y.jpeg", "z.tiff", "w.bmp", "v.WebP", "u.png.txt", "automation_\xff.png"})
        moxu::test::write_file(dir / name, "x");
    fs::create_directory(dir / "sub.png");
    fs::create_directory(dir / "deeper");
    moxu::test::write_file(dir / "deeper" / "inner.png", "x");

    auto images = list_images(dir.path());
    const std::vector<std::string> expected = {"Automation_x.png", "B.png", "a.jpg", "automation_\xff.png", "img10.png",
                                               "img2.png", "scan.TIF", "sub.png", "v.WebP", "w.bmp", "y.jpeg", "z.tiff"};
    EXPECT_EQ(names(images), expected);
    for (const auto& p : images) EXPECT_EQ(p.parent_path(), dir.path());
}

TEST(ListImages, MissingFolderHoldsNoImages) {
    moxu::test::TempDir dir;
    EXPECT_TRUE(list_images(dir / "does-not-exist").empty());
    moxu::test::write_file(dir / "file.png", "x");
    EXPECT_TRUE(list_images(dir / "file.png").empty());
}

}  // namespace
}  // namespace moxu::automation_service
