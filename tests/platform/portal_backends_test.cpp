// The Wayland side of the screen and of the hotkeys against a desktop portal played on a private
// bus: the Screenshot portal's silent call and its dialog, the cut of the virtual screen, and
// GlobalShortcuts from binding to Activated, through the hotkey service as the program runs it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/hotkeys.h"
#include "image/image_io.h"
#include "platform/desktop_session.h"
#include "platform/linux/session_backends.h"
#include "support/portal_standin.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::PortalStandIn;

// A 64 x 48 picture whose every pixel tells where it is: red = x, green = y.
RgbaImage position_picture() {
    RgbaImage image(64, 48);
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 200;
            p[3] = 255;
        }
    return image;
}

class PortalBackendsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        auto png = image_io::encode_png(position_picture());
        ASSERT_TRUE(png);
        std::ofstream(shot_, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        platform::DesktopSession session;
        session.kind = platform::SessionKind::wayland;
        platform::set_desktop_session(session);
    }

    test::PrivateBus bus_;
    test::TempDir dir_;
    std::filesystem::path shot_ = dir_ / "shot.png";
};

TEST_F(PortalBackendsTest, ScreenshotAsksTheDesktopsDialogWhereTheSilentOneIsRefused) {
    PortalStandIn portal(bus_.address(), {.screenshot_file = shot_.string(), .refuse_silent = true});
    ASSERT_TRUE(portal.running());
    auto shot = portal_screenshot();
    ASSERT_TRUE(shot) << shot.error().render();
    EXPECT_EQ(*shot, position_picture());
    const auto calls = portal.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].interactive) << "the silent form comes first";
    EXPECT_TRUE(calls[1].interactive);
}

TEST_F(PortalBackendsTest, ScreenshotOutcomes) {
    struct Case {
        const char* name;
        PortalStandIn::Options options;
        const char* error;  // nullptr: a picture
        size_t calls;
    };
    const Case cases[] = {
        {"granted silently", {.screenshot_file = shot_.string()}, nullptr, 1},
        {"dialog cancelled",
         {.screenshot_file = shot_.string(), .refuse_silent = true, .cancel_interactive = true},
         "Screenshot cancelled",
         2},
        {"no such file", {.screenshot_file = (dir_ / "gone.png").string()}, "Cannot read the screenshot", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortalStandIn portal(bus_.address(), c.options);
        ASSERT_TRUE(portal.running());
        auto shot = portal_screenshot();
        if (c.error) {
            ASSERT_FALSE(shot);
            EXPECT_NE(shot.error().render().find(c.error), std::string::npos) << shot.error().render();
        } else {
            EXPECT_TRUE(shot) << shot.error().render();
        }
        EXPECT_EQ(portal.calls().size(), c.calls);
    }
}

TEST_F(PortalBackendsTest, WithoutAPortalTheScreenshotFailsInsteadOfComingBackBlack) {
    auto shot = portal_screenshot();
    ASSERT_FALSE(shot);
}

TEST_F(PortalBackendsTest, TheScreenCutsItsRectangleOutOfTheScreenshot) {
    PortalStandIn portal(bus_.address(), {.screenshot_file = shot_.string()});
    ASSERT_TRUE(portal.running());
    // Without XWayland the desktop is the screenshot's size.
    auto screen = open_portal_screen(nullptr);
    auto monitors = screen->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->front().rect, (ScreenRect{0, 0, 64, 48}));
    // Partly outside: the outside is black and opaque.
    auto part = screen->grab({50, 40, 20, 10});
    ASSERT_TRUE(part) << part.error().render();
    ASSERT_EQ(part->width, 20u);
    ASSERT_EQ(part->height, 10u);
    EXPECT_EQ(part->pixel(0, 0)[0], 50);
    EXPECT_EQ(part->pixel(0, 0)[1], 40);
    EXPECT_EQ(part->pixel(13, 7)[0], 63);
    EXPECT_EQ(part->pixel(13, 7)[1], 47);
    EXPECT_EQ(part->pixel(14, 0)[0], 0) << "beyond the right edge";
    EXPECT_EQ(part->pixel(0, 8)[3], 255);
    EXPECT_FALSE(screen->grab({100, 100, 10, 10})) << "entirely outside";
}

TEST_F(PortalBackendsTest, GlobalShortcutsAreBoundByNameAndActivatedOnes) {
    PortalStandIn portal(bus_.address(), {.global_shortcuts = true});
    ASSERT_TRUE(portal.running());
    auto hotkeys = platform::create_portal_global_hotkeys();
    ASSERT_TRUE(hotkeys) << hotkeys.error().render();
    EXPECT_TRUE((*hotkeys)->binds_print_screen());
    using namespace platform;
    ASSERT_TRUE((*hotkeys)->register_shortcut(7, {kModControl | kModShift, 's'}, "screen_capture", "Screen capture"));
    ASSERT_TRUE((*hotkeys)->register_shortcut(9, {kModSuper, key::space}, "clipboard_history", "Clipboard history"));
    auto again = (*hotkeys)->register_shortcut(11, {kModAlt, 'x'}, "screen_capture", "Screen capture");
    ASSERT_FALSE(again) << "one shortcut per name";
    EXPECT_TRUE(is_already_registered(again.error()));

    ASSERT_TRUE(portal.wait_for_call("BindShortcuts"));
    std::vector<PortalStandIn::Call> binds;
    for (const auto& c : portal.calls())
        if (c.method == "BindShortcuts") binds.push_back(c);
    ASSERT_EQ(binds.size(), 1u) << "a burst of registrations is bound once";
    EXPECT_EQ(binds[0].triggers, (std::map<std::string, std::string>{{"screen_capture", "CTRL+SHIFT+s"},
                                                                        {"clipboard_history", "LOGO+space"}}));
    EXPECT_EQ(binds[0].descriptions.at("screen_capture"), "Screen capture");

    ASSERT_TRUE(portal.activate("screen_capture"));
    std::vector<HotkeyEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        if (auto e = (*hotkeys)->try_next_event()) events.push_back(*e);
        else std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(events, (std::vector<HotkeyEvent>{{7, HotkeyEventKind::pressed}, {7, HotkeyEventKind::released}}));

    // A changed set is bound again in a session of its own.
    ASSERT_TRUE((*hotkeys)->unregister_hotkey(9));
    const auto until = std::chrono::steady_clock::now() + 5s;
    size_t bound = 1;
    while (bound < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        bound = 0;
        for (const auto& c : portal.calls()) bound += c.method == "BindShortcuts";
    }
    ASSERT_EQ(bound, 2u);
    const auto calls = portal.calls();
    EXPECT_NE(calls.back().session, binds[0].session);
    EXPECT_EQ(calls.back().triggers.size(), 1u);
}

TEST_F(PortalBackendsTest, WithoutTheGlobalShortcutsPortalThereIsNoHotkeyManager) {
    PortalStandIn portal(bus_.address(), {.screenshot_file = shot_.string()});
    ASSERT_TRUE(portal.running());
    auto hotkeys = platform::create_global_hotkeys();
    ASSERT_FALSE(hotkeys) << "no X11 grabs that would fire only over X11 windows";
    EXPECT_EQ(hotkeys.error().message(), "The desktop offers no GlobalShortcuts portal");
}

TEST_F(PortalBackendsTest, TheHotkeyServiceBindsEveryActionAndPrintScreenAndTakesTheirPresses) {
    PortalStandIn portal(bus_.address(), {.global_shortcuts = true});
    ASSERT_TRUE(portal.running());
    UserSettings settings;
    settings.ocr_replace_printscreen = true;
    auto service = app::HotkeyService::init(settings);
    ASSERT_TRUE(service->has_manager());
    ASSERT_TRUE(portal.wait_for_call("BindShortcuts"));
    PortalStandIn::Call bind;
    for (const auto& c : portal.calls())
        if (c.method == "BindShortcuts") bind = c;
    EXPECT_EQ(bind.triggers, (std::map<std::string, std::string>{{"connect_device", "CTRL+ALT+c"},
                                                                   {"clipboard_history", "CTRL+space"},
                                                                   {"clipboard_images", "CTRL+SHIFT+space"},
                                                                   {"screen_capture", "CTRL+SHIFT+s"},
                                                                   {"quit", "CTRL+SHIFT+q"},
                                                                   {"printscreen", "Print"}}));

    std::this_thread::sleep_for(800ms);  // past the gap after the start
    for (const auto& [shortcut, action] : {std::pair{"printscreen", app::HotkeyAction::ScreenCapture},
                                           std::pair{"clipboard_history", app::HotkeyAction::ClipboardHistory}}) {
        SCOPED_TRACE(shortcut);
        ASSERT_TRUE(portal.activate(shortcut));
        std::optional<app::HotkeyAction> got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            got = service->poll();
            if (!got) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(got, action);
        std::this_thread::sleep_for(750ms);
    }
}

}  // namespace
}  // namespace moxu
