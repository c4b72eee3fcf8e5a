/*
 * Checks where per-user data and captures go by comparing whole paths, with the environment
 * redirected to a temporary home where it matters. Tests that unset variables do so through their
 * own TempHome, and a missing location must give either no value or a relative fallback.
 */
#include "utils/data_folders.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::TempHome;

TEST(DataFolders, ProductFoldersLieInTheUserDataFolder) {
    TempHome home;
    EXPECT_EQ(roaming_data_folder(), home.data_home() / "moxu-notes-tray");
    EXPECT_EQ(local_data_folder(), home.data_home() / "moxu-notes-tray");
    EXPECT_FALSE(fs::exists(home.data_home() / "moxu-notes-tray")) << "asking must not create the folder";
}

TEST(DataFolders, UnknownUserDataFolderGivesNothing) {
    TempHome home;
    home.env().unset("XDG_DATA_HOME");
    home.env().unset("HOME");
    EXPECT_EQ(roaming_data_folder(), std::nullopt);
    EXPECT_EQ(local_data_folder(), std::nullopt);
}

TEST(DataFolders, JoinProductFolderIsAPlainJoin) {
    EXPECT_EQ(join_product_folder("/home/a/Pictures"), fs::path("/home/a/Pictures/MoxuNotes"));
    EXPECT_EQ(join_product_folder("/home/a/Pictures/"), fs::path("/home/a/Pictures/MoxuNotes"));
    // Path equality compares elements without normalising, so the leading dot must survive: a bare
    // MoxuNotes would not match.
    EXPECT_EQ(join_product_folder("."), fs::path("./MoxuNotes"));
}

TEST(DataFolders, CapturesGoToPicturesOrTheCurrentFolder) {
    TempHome home;
    EXPECT_EQ(captures_folder(), home.path() / "Pictures" / "MoxuNotes");
    home.env().unset("HOME");
    home.env().unset("XDG_CONFIG_HOME");
    // Captures still get a usable relative path here, unlike the data folders, which give nullopt.
    EXPECT_EQ(captures_folder(), fs::path(".") / "MoxuNotes");
}

}  // namespace
}  // namespace moxu
