// The real program's tray on the private X server and session bus: a panel that comes up
// after the program (as an autostart entry often runs before it) still gets the icon, and a
// program that runs without GTK says that no tray shows it rather than claiming one does.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/installed_home.h"
#include "app/program_runner.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/wait.h"
#include "ui/tray_panel.h"

namespace moxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;
using test::within;

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        test::install_into(home_, test::free_tcp_port(), {{"preferred_ip", "127.0.0.1"}, {"confirm.exit_app", "false"}});
    }

    test::TempHome home_;
    test::PrivateBus bus_;
};

TEST_F(TrayProgramTest, APanelThatComesUpFiveSecondsLaterGetsTheIcon) {
    const auto started = std::chrono::steady_clock::now();
    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out() << program.err();
    std::this_thread::sleep_until(started + 5s);
    EXPECT_EQ(program.out().find("Failed to create tray icon"), std::string::npos) << program.out();

    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.running());
    ASSERT_TRUE(within(5s, [&] { return !watcher.registrations().empty(); })) << program.out();
    ASSERT_TRUE(program.wait_for_output("Tray icon shown through StatusNotifierItem")) << program.out();
    EXPECT_FALSE(fs::exists(test::product_folder(home_) / "tray-thread-error.log"));

    // The menu works: its Exit entry ends the program.
    test::Panel panel(bus_.address());
    const std::string item = watcher.registrations().front();
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* exit = menu.find("Exit");
    ASSERT_NE(exit, nullptr) << "the menu has its fixed entries";
    EXPECT_EQ(panel.click(item, exit->id), "");
    EXPECT_EQ(program.wait_exit(), 0) << program.out() << program.backtraces();
}

TEST_F(TrayProgramTest, WithoutGtkTheIconIsReportedAsNotShown) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.running());
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    home_.env().unset("DISPLAY");
    home_.env().unset("WAYLAND_DISPLAY");

    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready")) << program.out() << program.err();
    EXPECT_NE(program.out().find("Event loop thread failed: Failed to create tray icon"), std::string::npos)
        << program.out();
    EXPECT_EQ(program.out().find("Tray icon shown through"), std::string::npos) << program.out();
    EXPECT_TRUE(notifications.wait_for_calls(1));
    bool told = false;
    for (const auto& call : notifications.calls()) told = told || call.body.find("without its icon") != std::string::npos;
    EXPECT_TRUE(told) << "the user is told the program runs without its icon";
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(watcher.registrations().empty()) << "nothing claims a place in the panel";
    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

}  // namespace
}  // namespace moxu
