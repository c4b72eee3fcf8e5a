/*
 * Checks how known_folder finds the data and pictures folders from environment variables and the
 * user-dirs.dirs file. Each test works in a temporary home and changes variables or writes the
 * file before it asks. Some ask again after a change and expect the new answer, so results must
 * not be cached between calls. The parameterized suite at the end covers the syntax of
 * user-dirs.dirs.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace moxu::platform {
namespace {
namespace fs = std::filesystem;
using test::TempHome;
using test::write_file;

TEST(KnownFolders, DataFoldersFollowXdgDataHome) {
    TempHome home;
    // The roaming and local folders are one and the same directory here.
    EXPECT_EQ(known_folder(KnownFolder::roaming_app_data), home.data_home());
    EXPECT_EQ(known_folder(KnownFolder::local_app_data), home.data_home());

    home.env().set("XDG_DATA_HOME", "/srv/elsewhere");
    EXPECT_EQ(known_folder(KnownFolder::roaming_app_data), fs::path("/srv/elsewhere"));
}

TEST(KnownFolders, DataFoldersFallBackToHomeWhenXdgDataHomeIsUnsetOrRelative) {
    TempHome home;
    home.env().unset("XDG_DATA_HOME");
    EXPECT_EQ(known_folder(KnownFolder::local_app_data), home.path() / ".local" / "share");
    // A relative value is treated as if the variable were unset, not resolved against the working
    // directory.
    home.env().set("XDG_DATA_HOME", "relative/share");
    EXPECT_EQ(known_folder(KnownFolder::roaming_app_data), home.path() / ".local" / "share");
}

TEST(KnownFolders, NoHomeAndNoXdgMeansNoFolder) {
    TempHome home;
    home.env().unset("XDG_DATA_HOME");
    home.env().unset("XDG_CONFIG_HOME");
    home.env().unset("HOME");
    // With nothing to start from, the answer is nullopt and not an empty or relative path.
    EXPECT_EQ(known_folder(KnownFolder::roaming_app_data), std::nullopt);
    EXPECT_EQ(known_folder(KnownFolder::local_app_data), std::nullopt);
    EXPECT_EQ(known_folder(KnownFolder::pictures), std::nullopt);
}

TEST(KnownFolders, PicturesDefaultsToHomePictures) {
    TempHome home;
    EXPECT_EQ(known_folder(KnownFolder::pictures), home.path() / "Pictures");
}

struct UserDirsCase {
    // Also used as the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string file;          // content of user-dirs.dirs; "$ROOT" stands for the temp home
    std::string expected;      // relative to the temp home, or absolute
};

class PicturesFromUserDirs : public ::testing::TestWithParam<UserDirsCase> {};

TEST_P(PicturesFromUserDirs, ReadsTheXdgPicturesEntry) {
    TempHome home;
    std::string content = GetParam().file;
    // Every $ROOT, five characters long, is replaced, because the real path is known only once the
    // temporary home exists.
    for (size_t at; (at = content.find("$ROOT")) != std::string::npos;) content.replace(at, 5, home.path().string());
    write_file(home.config_home() / "user-dirs.dirs", content);
    fs::path expected = GetParam().expected;
    // Empty means the home itself. Joining an empty path would add a trailing slash, and "/h/"
    // does not compare equal to "/h".
    if (expected.empty()) expected = home.path();
    else if (expected.is_relative()) expected = home.path() / expected;
    EXPECT_EQ(known_folder(KnownFolder::pictures), expected);
}

// Entries that cannot be used fall back to "Pictures": a relative value, a missing closing quote,
// or a longer variable name that merely starts like the right one. Blanks around the name and the
// equals sign are accepted, and \" inside the value becomes a plain quote.
INSTANTIATE_TEST_SUITE_P(
    Table, PicturesFromUserDirs,
    ::testing::Values(
        UserDirsCase{"HomeRelative",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                     "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n",
                     "Bilder"},
        UserDirsCase{"Absolute", "XDG_PICTURES_DIR=\"$ROOT/abs/Fotos\"\n", "abs/Fotos"},
        UserDirsCase{"EscapedQuoteAndSpaces", "  XDG_PICTURES_DIR = \"$HOME/My \\\"Pics\\\"\"\n", "My \"Pics\""},
        UserDirsCase{"HomeItself", "XDG_PICTURES_DIR=\"$HOME/\"\n", ""},
        UserDirsCase{"LastAssignmentWins", "XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=\"$HOME/B\"\n", "B"},
        UserDirsCase{"RelativeValueIgnored", "XDG_PICTURES_DIR=\"Pics\"\n", "Pictures"},
        UserDirsCase{"UnterminatedIgnored", "XDG_PICTURES_DIR=\"$HOME/Pics\n", "Pictures"},
        UserDirsCase{"OtherVariableOnly", "XDG_PICTURES_DIRECTORY=\"$HOME/X\"\n", "Pictures"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace moxu::platform
