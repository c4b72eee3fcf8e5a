// The real program in a Wayland session: Debian's headless mutter with XWayland, the program's
// own private bus with a panel, a notification server and a desktop portal played by the test
// (the real portal's GNOME backend needs a whole GNOME Shell), and keys typed through mutter's
// remote-desktop interface, which reach Wayland windows as a person's keys do.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/installed_home.h"
#include "app/program_runner.h"
#include "image/image_io.h"
#include "support/mutter_input.h"
#include "support/notification_server.h"
#include "support/portal_standin.h"
#include "support/private_bus.h"
#include "support/wait.h"
#include "ui/tray_panel.h"

// Last: Xlib's macros (Status, None) would rewrite names in the headers above.
#include "support/x11_client.h"

namespace moxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = MOXU_TRAY_EXECUTABLE;
using test::within;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ProgramWaylandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "runs in the wayland fixture";
        RgbaImage desktop(1920, 1080);
        for (size_t i = 0; i < desktop.pixels.size(); i += 4) {
            desktop.pixels[i] = 30;
            desktop.pixels[i + 1] = 120;
            desktop.pixels[i + 2] = 200;
            desktop.pixels[i + 3] = 255;
        }
        auto png = image_io::encode_png(desktop);
        ASSERT_TRUE(png);
        std::ofstream(shot_, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        test::install_into(home_, test::free_tcp_port(), {{"preferred_ip", "127.0.0.1"}, {"confirm.exit_app", "false"}});
    }

    // Types `keysym` until the program's log shows `effect`: the overlay gets the focus a moment
    // after it maps.
    bool type_until(test::MutterInput& input, uint32_t keysym, test::RunningProgram& program, const std::string& effect) {
        return within(15s, [&] {
            if (program.out().find(effect) != std::string::npos) return true;
            input.key(keysym);
            std::this_thread::sleep_for(300ms);
            return program.out().find(effect) != std::string::npos;
        });
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    test::TempDir dir_;
    fs::path shot_ = dir_ / "desktop.png";
};

TEST_F(ProgramWaylandTest, SaysWhatIsOffAndCapturesFromTheTrayThroughThePortalWithAWindowThatGetsTheKeys) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.running());
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    test::PortalStandIn portal(bus_.address(), {.screenshot_file = shot_.string(), .refuse_silent = true});
    ASSERT_TRUE(portal.running());

    test::RunningProgram program({kProgram.string()}, home_.path());
    ASSERT_TRUE(program.wait_for_output("Application ready", 30s)) << program.out() << program.err();

    // What is off, in the log and in one notification.
    const std::string log = program.out();
    EXPECT_NE(log.find("🪟 Wayland session on GNOME"), std::string::npos) << log;
    EXPECT_NE(log.find("⛔ Global hotkeys: the desktop offers no GlobalShortcuts portal"), std::string::npos) << log;
    EXPECT_NE(log.find("⛔ Clear after paste"), std::string::npos) << log;
    EXPECT_EQ(log.find("hotkeys registered"), std::string::npos) << "no X11 grabs that fire only over X11 windows";
    ASSERT_TRUE(notifications.wait_for_calls(1));
    bool told = false;
    for (const auto& call : notifications.calls())
        told = told || (call.summary == "Running on Wayland" && call.body.find("global hotkeys") != std::string::npos &&
                        call.body.find("tray icon") != std::string::npos);
    EXPECT_TRUE(told) << "the notification says the tray starts a capture";

    ASSERT_TRUE(within(10s, [&] { return !watcher.registrations().empty(); })) << program.out();
    const std::string item = watcher.registrations().front();
    test::Panel panel(bus_.address());
    test::MutterInput input;
    ASSERT_TRUE(input.ok()) << "mutter's remote-desktop interface";

    // Left click on the icon: the screenshot comes through the portal (its dialog, since the
    // silent form is refused), the overlay opens without a grab, and Escape closes it.
    ASSERT_TRUE(panel.activate(item));
    ASSERT_TRUE(program.wait_for_output("✅ Overlay window created")) << program.out();
    EXPECT_NE(program.out().find("(no grab)"), std::string::npos) << program.out();
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].interactive);
    EXPECT_TRUE(test::keyboard_free()) << "the overlay holds no X11 grab";
    ASSERT_TRUE(type_until(input, 0xff1b /* Escape */, program, "ESC pressed - cancelling")) << program.out();
    ASSERT_TRUE(program.wait_for_output("Selection cancelled")) << program.out();

    // Full screen from the menu: Enter keeps the whole screen, saved from the portal's picture.
    const test::MenuNode menu = panel.layout(item);
    const test::MenuNode* full = menu.find("🖥️ Full Screen");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(panel.click(item, full->id), "");
    ASSERT_TRUE(within(20s, [&] { return count_of(program.out(), "✅ Overlay window created") >= 2; })) << program.out();
    ASSERT_TRUE(type_until(input, 0xff0d /* Return */, program, "Full-screen captured: 1920x1080")) << program.out();
    ASSERT_TRUE(program.wait_for_output("✅ Screenshot saved")) << program.out();

    EXPECT_EQ(program.stop(SIGTERM), 0) << program.out() << program.backtraces();
}

}  // namespace
}  // namespace moxu
