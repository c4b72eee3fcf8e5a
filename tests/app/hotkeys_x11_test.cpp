// The hotkey service on a real X server: xdotool plays the user, a second client plays the
// program that holds a combination or has the keyboard focus.

#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "app/command_fakes.h"
#include "app/local_input_poll.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/captures_repository.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "platform/x11_input_test_support.h"

namespace moxu::app {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::xdotool;

class HotkeysX11Test : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        set_printscreen_hook_enabled(false);
        PRINTSCREEN_PRESSED = false;
    }
    void TearDown() override {
        service_.reset();
        set_printscreen_hook_enabled(false);
        PRINTSCREEN_PRESSED = false;
    }

    // Polls as the app event loop does (every 10 ms here) until an action comes or 3 s pass.
    std::optional<HotkeyAction> next_action(std::chrono::milliseconds timeout = 3s) {
        std::optional<HotkeyAction> action;
        eventually([&] { return (action = service_->poll()).has_value(); }, timeout);
        return action;
    }

    std::shared_ptr<database::SettingsRepository> settings_;
    std::unique_ptr<HotkeyService> service_;
    log::Capture log_;
};

TEST_F(HotkeysX11Test, PressesReachThePollAsTheirActionsOnePer700ms) {
    UserSettings s = UserSettings::defaults();
    s.hotkey_settings.clipboard_history = "Ctrl+Shift+F5";  // keep clear of anything the session holds
    service_ = HotkeyService::init(s);
    ASSERT_EQ(log_.count(log::Level::info, "✅ 5 hotkeys registered"), 1u);

    ASSERT_EQ(xdotool("key ctrl+alt+c"), 0);
    EXPECT_EQ(next_action(), HotkeyAction::ConnectDevice);
    const auto accepted = std::chrono::steady_clock::now();
    ASSERT_EQ(xdotool("key ctrl+shift+F5"), 0);
    // Pressed inside the 700 ms: it waits in the queue and the first poll after the gap takes it.
    EXPECT_EQ(next_action(), HotkeyAction::ClipboardHistory);
    EXPECT_GE(std::chrono::steady_clock::now() - accepted, 700ms);
    ASSERT_EQ(xdotool("key ctrl+shift+q"), 0);
    EXPECT_EQ(next_action(), HotkeyAction::Quit);
}

TEST_F(HotkeysX11Test, ComboHeldByAnotherClientIsReportedAndTheRestRegister) {
    auto other = platform::create_global_hotkeys();
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->register_hotkey(1, parse_hotkey("Ctrl+Shift+S")->accelerator()));
    service_ = HotkeyService::init(UserSettings::defaults());
    EXPECT_EQ(log_.count(log::Level::warn, "   ⚠️  Ctrl+Shift+S (Screen Capture) failed: Hotkey is already registered"),
              1u);
    const RegisteredHotkeys r = service_->registered();
    EXPECT_FALSE(r.screen_capture.has_value());
    EXPECT_TRUE(r.connect_device && r.clipboard_history && r.clipboard_images && r.quit);
    EXPECT_EQ(log_.count(log::Level::info, "✅ 4 hotkeys registered"), 1u);
}

TEST_F(HotkeysX11Test, ASettingsChangeMovesTheGrabWithinFiftyTurns) {
    service_ = HotkeyService::init(UserSettings::defaults());
    ASSERT_TRUE(settings_->set("hotkey_connect_device", "Ctrl+Alt+C"));
    ASSERT_TRUE(settings_->set("hotkey_clipboard_history", "Ctrl+Space"));
    ASSERT_TRUE(settings_->set("hotkey_clipboard_images", "Ctrl+Shift+Space"));
    ASSERT_TRUE(settings_->set("hotkey_screen_capture", "Ctrl+Alt+K"));
    ASSERT_TRUE(settings_->set("hotkey_quit", "Ctrl+Shift+Q"));
    // The app event loop reloads every 50th turn.
    for (int turn = 1; turn <= 50; ++turn) {
        if (turn % 50 == 0) service_->reload_if_changed(*settings_);
        (void)service_->poll();
    }
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  Hotkey settings changed — reloading without restart..."), 1u);
    // The old combination is free again for other programs, the new one is ours.
    auto other = platform::create_global_hotkeys();
    ASSERT_TRUE(other);
    EXPECT_TRUE((*other)->register_hotkey(7, parse_hotkey("Ctrl+Shift+S")->accelerator()));
    ASSERT_EQ(xdotool("key ctrl+alt+k"), 0);
    EXPECT_EQ(next_action(), HotkeyAction::ScreenCapture);
}

TEST_F(HotkeysX11Test, PrintScreenTakeoverStartsACaptureAndHidesTheKeyFromOthers) {
    test::OtherClient focused;
    focused.open_window();
    focused.focus();

    // Through the whole turn: the poll hands the capture action to the overlay.
    auto l = LocalizationManager::create(Language::English);
    ASSERT_TRUE(l);
    test::CallLog calls;
    auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
    CommandServices services{settings_,
                             std::make_shared<database::CapturesRepository>(connection_),
                             *l,
                             std::move(rebuild_tx),
                             std::make_shared<test::FakeWindows>(calls),
                             std::make_shared<test::FakeOverlay>(calls),
                             std::make_shared<test::FakeText>(calls),
                             std::make_shared<test::FakeInteraction>(calls),
                             50,
                             true};
    auto [tray_tx, tray_rx] = make_tray_command_channel();

    UserSettings s = UserSettings::defaults();
    s.ocr_replace_printscreen = true;
    service_ = HotkeyService::init(s);
    EXPECT_EQ(log_.count(log::Level::info, "   ✅ PrintScreen (Screen Capture) — low-level hook active"), 1u);
    EXPECT_EQ(log_.count(log::Level::info, "✅ 6 hotkeys registered"), 1u);
    LocalInputContext context{tray_rx, service_.get(), services};
    Runtime runtime(1, 1);

    ASSERT_EQ(xdotool("key Print"), 0);
    ASSERT_TRUE(eventually([&] {
        runtime.block_on(poll_local_input(context));
        return calls.has("select_region(0,1)");
    }));
    EXPECT_TRUE(log_.contains("Hotkey: PrintScreen (Screen Capture)"));
    ASSERT_EQ(xdotool("key x"), 0);  // a marker key after Print
    std::vector<test::OtherClient::Key> before;
    ASSERT_TRUE(focused.wait_for_key_press(XK_x, &before).has_value());
    for (const auto& k : before) EXPECT_NE(k.keysym, KeySym(XK_Print));

    // Switched off at runtime: Print goes where it always goes and starts nothing.
    ASSERT_TRUE(settings_->set("ocr_replace_printscreen", "false"));
    service_->reload_if_changed(*settings_);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  PrintScreen hook disabled (runtime)"), 1u);
    ASSERT_EQ(xdotool("key Print"), 0);
    EXPECT_TRUE(focused.wait_for_key_press(XK_Print).has_value());
    EXPECT_FALSE(PRINTSCREEN_PRESSED);

    // On again: the same hook thread, no second one.
    ASSERT_TRUE(settings_->set("ocr_replace_printscreen", "true"));
    service_->reload_if_changed(*settings_);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  PrintScreen hook enabled (runtime)"), 1u);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  WH_KEYBOARD_LL hook installed (PrintScreen intercept)"), 1u);
}

}  // namespace
}  // namespace moxu::app
