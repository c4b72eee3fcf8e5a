/*
 * Starts the built tray program as a child process in a throwaway home and checks three runs that
 * end early: no display on a first run, a port already taken, and an image given as argument. Each
 * test sets up the environment or files first, because the child takes them over when it starts,
 * then waits for its end and reads exit code, output and the log files in the data folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "app/installed_home.h"
#include "app/persistence_startup.h"
#include "app/program_runner.h"
#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempHome;
using test::write_file;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;

TEST(Program, FirstRunWithoutADisplayEndsBeforeAnythingRuns) {
    TempHome home;
    home.env().unset("DISPLAY");
    home.env().unset("WAYLAND_DISPLAY");
    home.env().unset("DBUS_SESSION_BUS_ADDRESS");
    home.env().set("NO_COLOR", "1");
    const fs::path data = home.data_home() / "moxu-notes-tray";

    auto run = test::run_program({kProgram.string()}, home.path());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("Moxu Notes Tray v1.0.110 started"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Current directory set to " + kProgram.parent_path().string()), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("GTK initialization failed - GUI windows disabled"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Socket server listening"), std::string::npos) << "the licence comes first";
    EXPECT_EQ(read_file(data / "main-entered.log"), "main entered\n");
    EXPECT_EQ(read_file(data / "startup-error.log"), std::string("Startup failure: ") + app::kWizardNeedsGtk + "\n  [0] " +
                                                         app::kWizardNeedsGtk + "\n");
}

TEST(Program, PortTakenEndsWithExitOneAndTheBindErrorBeforeAnyShutdown) {
    TempHome home;
    home.env().unset("DISPLAY");
    home.env().unset("DBUS_SESSION_BUS_ADDRESS");
    // Someone else holds the port on every address.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address stands for all interfaces and port 0 lets the kernel choose a free port.
    // getsockname reads the choice back in network byte order, hence the ntohs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    // The stored settings name the held port, so the program's own bind must fail with EADDRINUSE,
    // error 98 on Linux.
    test::install_into(home, ntohs(addr.sin_port));

    auto run = test::run_program({kProgram.string()}, home.path());
    ::close(holder);
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.err.find("Error: Failed to bind TCP listener"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(test::product_folder(home) / "startup-error.log"),
              "Startup failure: Failed to bind TCP listener\n  [0] Failed to bind TCP listener\n  [1] Address already in use (os error 98)\n");
    // None of these may appear: the failure comes before the program is ready, so there is no
    // regular shutdown either.
    for (const char* step : {"Cleaning up...", "Goodbye!", "Application ready"}) {
        EXPECT_EQ(run.out.find(step), std::string::npos) << step;
    }
}

TEST(Program, ImageArgumentEndsAtOnceWithoutLogging) {
    TempHome home;
    // A folder with an image name passes a check for existence and extension but fails when it is
    // read.
    fs::create_directories(home.path() / "x.jpg");  // exists, image extension, cannot be decoded
    auto run = test::run_program({kProgram.string(), (home.path() / "x.jpg").string()}, home.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "") << "logging is not set up on this path";
    EXPECT_EQ(read_file(home.data_home() / "moxu-notes-tray" / "main-entered.log"), "main entered\n");
}

}  // namespace
}  // namespace moxu
