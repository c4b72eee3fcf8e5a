/*
 * Checks that acceptance depends on whether an entry with the marker's name exists in the data
 * folder, whatever its kind or content.
 */
#include "eula/eula.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::TempHome;

TEST(Eula, MarkerLiesInTheRoamingDataFolder) {
    TempHome home;
    EXPECT_EQ(eula_marker_path(), home.data_home() / "moxu-notes-tray" / "eula_accepted");
}

TEST(Eula, AnyEntryOfTheMarkerNameCountsAsAccepted) {
    TempHome home;
    const fs::path marker = home.data_home() / "moxu-notes-tray" / "eula_accepted";
    EXPECT_FALSE(is_eula_accepted());

    test::write_file(marker, "");
    EXPECT_TRUE(is_eula_accepted()) << "an empty file";
    fs::remove(marker);
    EXPECT_FALSE(is_eula_accepted());

    fs::create_directories(marker);
    EXPECT_TRUE(is_eula_accepted()) << "a folder of that name";
}

TEST(Eula, UnknownDataFolderMeansNotAccepted) {
    TempHome home;
    // Both variables must go, since by XDG convention the data folder is otherwise derived from
    // HOME. With no folder known, the answer is no.
    home.env().unset("XDG_DATA_HOME");
    home.env().unset("HOME");
    EXPECT_EQ(eula_marker_path(), std::nullopt);
    EXPECT_FALSE(is_eula_accepted());
}

}  // namespace
}  // namespace moxu
