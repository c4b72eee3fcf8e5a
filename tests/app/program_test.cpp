#include <gtest/gtest.h>

#include <fcntl.h>

#include "app/program_runner.h"
#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempHome;
using test::write_file;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;

TEST(Program, StartsRunsTheExistingStepsAndExitsCleanly) {
    TempHome home;
    home.env().unset("DISPLAY");
    home.env().unset("WAYLAND_DISPLAY");
    home.env().set("NO_COLOR", "1");
    const fs::path data = home.data_home() / "moxu-notes-tray";
    write_file(data / "startup-error.log", "Startup failure: earlier\n  [0] earlier\n");

    auto run = test::run_program({kProgram.string()}, home.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Moxu Notes Tray v1.0.110 started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Current directory set to " + kProgram.parent_path().string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("GTK initialization failed - GUI windows disabled"), std::string::npos) << run.out;
    EXPECT_EQ(read_file(data / "main-entered.log"), "main entered\n");
    EXPECT_EQ(read_file(data / "startup-error.log"), "Startup failure: earlier\n  [0] earlier\n");
}

TEST(Program, UndecodableImageArgumentEndsAtOnceWithTheReason) {
    TempHome home;
    fs::create_directories(home.path() / "x.jpg");  // exists, image extension, cannot be decoded
    auto run = test::run_program({kProgram.string(), (home.path() / "x.jpg").string()}, home.path());
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("Cannot open the image " + (home.path() / "x.jpg").string()), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << "logging is not set up on this path";
    EXPECT_FALSE(fs::exists(home.data_home() / "moxu-notes-tray" / "startup-error.log"));
    EXPECT_EQ(read_file(home.data_home() / "moxu-notes-tray" / "main-entered.log"), "main entered\n");
}

}  // namespace
}  // namespace moxu
