#include "app/command_line_image.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(CommandLineImage, AcceptsOnlyAnExistingFirstArgumentWithAnImageExtension) {
    TempDir dir;
    for (const char* name : {"a.png", "b.JPG", "c.Jpeg", "d.bmp", "e.gif", "f.webp", "g.TIFF", "h.tif", "notes.txt",
                             "archive.png.gz", "noext", "dot."}) {
        write_file(dir / name, "x");
    }
    fs::create_directories(dir / "x.jpg");
    fs::create_directories(dir / "folder");

    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    const std::string d = dir.path().string() + "/";
    const Case cases[] = {
        {{"tray"}, false},
        {{}, false},
        {{"tray", d + "a.png"}, true},
        {{"tray", d + "b.JPG"}, true},
        {{"tray", d + "c.Jpeg"}, true},
        {{"tray", d + "d.bmp"}, true},
        {{"tray", d + "e.gif"}, true},
        {{"tray", d + "f.webp"}, true},
        {{"tray", d + "g.TIFF"}, true},
        {{"tray", d + "h.tif"}, true},
        {{"tray", d + "x.jpg"}, true},  // a folder: existence and extension decide
        {{"tray", d + "missing.png"}, false},
        {{"tray", d + "notes.txt"}, false},
        {{"tray", d + "archive.png.gz"}, false},
        {{"tray", d + "noext"}, false},
        {{"tray", d + "dot."}, false},
        {{"tray", d + "folder"}, false},
        {{"tray", d + "notes.txt", d + "a.png"}, false},  // only the first argument counts
        {{"tray", d + "a.png", d + "notes.txt"}, true},
        {{"tray", "--minimized"}, false},
    };
    for (const Case& c : cases) {
        const std::string shown = c.args.size() > 1 ? c.args[1] : "(no argument)";
        auto result = is_command_line_image(c.args);
        EXPECT_EQ(result.has_value(), c.accepted) << shown;
        if (result) {
            EXPECT_EQ(*result, fs::path(c.args[1]));
        }
    }
}

}  // namespace
}  // namespace moxu::app
