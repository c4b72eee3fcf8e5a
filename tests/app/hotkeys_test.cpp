// The hotkey texts, their registration and the poll, against the display-free hotkey manager.

#include "app/hotkeys.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "support/fakes/fake_global_hotkeys.h"

namespace moxu::app {
namespace {

using namespace std::chrono_literals;
using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

TEST(ParseHotkey, AcceleratorTextsTable) {
    struct Case {
        std::string_view text;
        std::optional<std::string> parsed;  // description, nullopt = nothing
        uint32_t id = 0;
    };
    const Case cases[] = {
        {"Ctrl+Shift+S", "Ctrl+Shift+S", 0x00060053},
        {"  ctrl + shift + s ", "Ctrl+Shift+S", 0x00060053},
        {"ctrl + alt + c", "Ctrl+Alt+C", 0x00030043},
        {"CONTROL+space", "Ctrl+Space", 0x00020020},
        {"Ctrl++A", "Ctrl+A", 0x00020041},
        {"A+B", "B", 0x00000042},
        {"Ctrl+A+B", "Ctrl+B", 0x00020042},
        {"Ctrl+A+Foo", std::nullopt},
        {"Ctrl+A+", std::nullopt},
        {"Ctrl+Shift", std::nullopt},
        {"Ctrl+Ctrl+Q", "Ctrl+Q", 0x00020051},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"F5", "F5", 0x00000074},
        {"f12", "F12", 0x0000007B},
        {"Ctrl+Alt+F13", std::nullopt},
        {"F0", std::nullopt},
        {"Win+Meta+Super+7", "Super+7", 0x00080037},
        {"alt+PgDn", "Alt+PageDown", 0x00010022},
        {"PRINT_SCREEN", "PrintScreen", 0x0000002C},
        {"Shift+Esc", "Shift+Escape", 0x0004001B},
        {"Ctrl+Numpad1", std::nullopt},
        {"Ctrl+;", std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parse_hotkey(c.text);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << "'" << c.text << "'";
        if (!parsed) continue;
        EXPECT_EQ(parsed->description(), *c.parsed) << c.text;
        EXPECT_EQ(parsed->id, c.id) << c.text;
    }
    EXPECT_EQ(parse_hotkey("Ctrl+Shift+S")->accelerator(), (platform::Accelerator{kModControl | kModShift, 's'}));
    EXPECT_EQ(parse_hotkey("Win+Alt+F1")->accelerator(),
              (platform::Accelerator{kModSuper | kModAlt, platform::key::function_key(1)}));
}

TEST(HotkeyRule, KeysPeopleTypeWithNeedCtrlAltOrSuper) {
    const std::pair<std::string_view, bool> cases[] = {
        {"Ctrl+Shift+S", true}, {"Alt+Enter", true},   {"Win+A", true},       {"super + tab", true},
        {"Ctrl+Space", true},   {"Enter", false},      {"Tab", false},        {"Backspace", false},
        {"Delete", false},      {"Space", false},      {"Q", false},          {"7", false},
        {"Shift+A", false},     {"Shift+Enter", false}, {"Escape", false},    {"Home", false},
        {"F1", true},           {"Shift+F12", true},   {"F24", true},         {"F25", false},
        {"F0", false},          {"PrintScreen", true}, {"Shift+PRTSC", true}, {"Pause", true},
        {"ScrollLock", true},   {"", false},
    };
    for (const auto& [text, allowed] : cases) EXPECT_EQ(hotkey_allowed_globally(text), allowed) << "'" << text << "'";
}

class HotkeyServiceTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_unique<database::SettingsRepository>(connection_);
        PRINTSCREEN_HOOK_ENABLED = false;
        PRINTSCREEN_PRESSED = false;
    }
    void TearDown() override {
        PRINTSCREEN_HOOK_ENABLED = false;
        PRINTSCREEN_PRESSED = false;
    }

    std::unique_ptr<HotkeyService> start(const UserSettings& settings = UserSettings::defaults(),
                                         bool with_manager = true) {
        HotkeyService::Options options;
        options.create_manager = [this, with_manager]() -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
            if (!with_manager) return fail("no display");
            auto fake = std::make_unique<test::FakeGlobalHotkeys>();
            fake_ = fake.get();
            for (const auto& combo : held_by_others_) fake->hold_by_other_program(combo);
            return std::unique_ptr<platform::GlobalHotkeys>(std::move(fake));
        };
        options.now = [this] { return now_; };
        return HotkeyService::init(settings, std::move(options));
    }
    uint32_t id_of(std::string_view text) { return parse_hotkey(text)->id; }

    std::unique_ptr<database::SettingsRepository> settings_;
    test::FakeGlobalHotkeys* fake_ = nullptr;
    std::vector<platform::Accelerator> held_by_others_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
    log::Capture log_;
};

TEST_F(HotkeyServiceTest, RegistersTheFiveInOrderWithTheirLabels) {
    held_by_others_.push_back({kModControl, ' '});  // the clipboard history default
    log_.clear();  // the database's own start-up lines
    auto service = start();
    const auto records = log_.records();
    std::vector<std::string> lines;
    for (const auto& r : records) lines.push_back(r.message);
    const std::vector<std::string> expected = {
        "⌨️  Initializing global hotkeys (best-effort)...",
        "   ✅ Ctrl+Alt+C (Connect) registered",
        "   ⚠️  Ctrl+Space (Clipboard) failed: Hotkey is already registered",
        "   ✅ Ctrl+Shift+Space (Clipboard Images) registered",
        "   ✅ Ctrl+Shift+S (Screen Capture) registered",
        "   ✅ Ctrl+Shift+Q (Quit) registered",
        "✅ 4 hotkeys registered",
    };
    EXPECT_EQ(lines, expected);
    const RegisteredHotkeys r = service->registered();
    EXPECT_EQ(r.signature, "Ctrl+Alt+C|Ctrl+Space|Ctrl+Shift+Space|Ctrl+Shift+S|Ctrl+Shift+Q");
    EXPECT_FALSE(r.clipboard_history.has_value());
    EXPECT_TRUE(r.quit.has_value());
}

TEST_F(HotkeyServiceTest, SameComboTwiceGoesToTheFirstAndNothingTakenWarns) {
    UserSettings s = UserSettings::defaults();
    s.hotkey_settings.screen_capture = "Ctrl+Alt+C";
    s.hotkey_settings.quit = "Ctrl+Alt+F13";  // does not parse: silent
    auto service = start(s);
    EXPECT_EQ(log_.count(log::Level::warn, "   ⚠️  Ctrl+Alt+C (Screen Capture) failed: Hotkey is already registered"), 1u);
    EXPECT_FALSE(log_.contains("(Quit)"));
    EXPECT_TRUE(service->registered().connect_device.has_value());
    EXPECT_FALSE(service->registered().screen_capture.has_value());

    log_.clear();
    for (const char* c : {"Ctrl+Alt+C", "Ctrl+Space", "Ctrl+Shift+Space", "Ctrl+Shift+S", "Ctrl+Shift+Q"})
        held_by_others_.push_back(parse_hotkey(c)->accelerator());
    auto none = start();
    EXPECT_EQ(log_.count(log::Level::warn, "⚠️  No hotkeys registered — all shortcuts in use by other apps"), 1u);
}

TEST_F(HotkeyServiceTest, AStoredBareKeyIsNeverGrabbedAndItsDefaultStandsIn) {
    UserSettings s = UserSettings::defaults();
    s.hotkey_settings.quit = "Enter";
    s.hotkey_settings.clipboard_history = "Shift+V";
    auto service = start(s);
    EXPECT_EQ(log_.count(log::Level::warn, "⚠️  Hotkey Enter (Quit) refused: it needs Ctrl, Alt or Super; using Ctrl+Shift+Q"), 1u);
    EXPECT_FALSE(fake_->is_registered(id_of("Enter")));
    EXPECT_FALSE(fake_->is_registered(id_of("Shift+V")));
    EXPECT_TRUE(fake_->is_registered(id_of("Ctrl+Shift+Q")));
    EXPECT_TRUE(fake_->is_registered(id_of("Ctrl+Space")));

    // The same when the texts arrive through the reload.
    for (const char* key : {"hotkey_connect_device", "hotkey_clipboard_history", "hotkey_clipboard_images",
                            "hotkey_screen_capture"})
        ASSERT_TRUE(settings_->set(key, "Ctrl+Alt+F1"));
    ASSERT_TRUE(settings_->set("hotkey_quit", "Tab"));
    service->reload_if_changed(*settings_);
    EXPECT_FALSE(fake_->is_registered(id_of("Tab")));
    EXPECT_TRUE(fake_->is_registered(id_of("Ctrl+Shift+Q")));
}

TEST_F(HotkeyServiceTest, PollGivesOneActionPer700msAndKeepsWhatArrivesMeanwhile) {
    auto service = start();
    EXPECT_FALSE(service->poll().has_value());  // the start counts as a trigger
    now_ += 700ms;
    EXPECT_FALSE(service->poll().has_value());  // nothing pressed
    fake_->press(id_of("Ctrl+Shift+S"));
    fake_->press(id_of("Ctrl+Shift+Q"));  // already queued at the same poll: dropped
    EXPECT_EQ(service->poll(), HotkeyAction::ScreenCapture);
    fake_->press(id_of("Ctrl+Alt+C"));
    now_ += 699ms;
    EXPECT_FALSE(service->poll().has_value());  // inside the gap: kept, not consumed
    now_ += 1ms;
    EXPECT_EQ(service->poll(), HotkeyAction::ConnectDevice);
    now_ += 1s;
    EXPECT_FALSE(service->poll().has_value());
    fake_->press(0x12345);  // an id we never registered
    EXPECT_FALSE(service->poll().has_value());
}

TEST_F(HotkeyServiceTest, PrintScreenPressWaitsForTheGapAndComesFirst) {
    UserSettings s = UserSettings::defaults();
    auto service = start(s);
    PRINTSCREEN_HOOK_ENABLED = true;
    PRINTSCREEN_PRESSED = true;
    fake_->press(id_of("Ctrl+Shift+Q"));
    EXPECT_FALSE(service->poll().has_value());
    EXPECT_TRUE(PRINTSCREEN_PRESSED);
    now_ += 700ms;
    EXPECT_EQ(service->poll(), HotkeyAction::ScreenCapture);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  Hotkey: PrintScreen (Screen Capture)"), 1u);
    now_ += 700ms;
    EXPECT_EQ(service->poll(), HotkeyAction::Quit);
}

TEST_F(HotkeyServiceTest, ReloadRegistersAgainOnlyWhenTheTextsChange) {
    auto service = start();
    // The table holds nothing yet: every text reads as empty, which differs from the start-up's.
    ASSERT_TRUE(settings_->set("hotkey_connect_device", "Ctrl+Alt+C"));
    ASSERT_TRUE(settings_->set("hotkey_clipboard_history", "Ctrl+Space"));
    ASSERT_TRUE(settings_->set("hotkey_clipboard_images", "Ctrl+Shift+Space"));
    ASSERT_TRUE(settings_->set("hotkey_screen_capture", "Ctrl+Shift+S"));
    ASSERT_TRUE(settings_->set("hotkey_quit", "Ctrl+Shift+Q"));
    log_.clear();
    service->reload_if_changed(*settings_);
    EXPECT_FALSE(log_.contains("Hotkey settings changed"));  // same texts: nothing happens

    ASSERT_TRUE(settings_->set("hotkey_screen_capture", "ctrl+alt+x"));
    ASSERT_TRUE(settings_->remove("hotkey_quit"));
    service->reload_if_changed(*settings_);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  Hotkey settings changed — reloading without restart..."), 1u);
    EXPECT_EQ(log_.count(log::Level::info,
                         "⌨️  Hotkeys reloaded (connect=Ctrl+Alt+C clipboard=Ctrl+Space capture=Ctrl+Alt+X quit=None)"),
              1u);
    EXPECT_FALSE(fake_->is_registered(id_of("Ctrl+Shift+S")));
    EXPECT_FALSE(fake_->is_registered(id_of("Ctrl+Shift+Q")));
    EXPECT_TRUE(fake_->is_registered(id_of("Ctrl+Alt+X")));
    log_.clear();
    service->reload_if_changed(*settings_);
    EXPECT_FALSE(log_.contains("Hotkey settings changed"));
}

TEST_F(HotkeyServiceTest, WithoutAManagerTheFirstReloadLogsOnceAndRegistersNothing) {
    auto service = start(UserSettings::defaults(), false);
    EXPECT_EQ(log_.count(log::Level::warn, "Global hotkeys unavailable in this environment: no display"), 1u);
    EXPECT_EQ(log_.count(log::Level::warn, "Continuing without global hotkeys"), 1u);
    ASSERT_TRUE(settings_->set("hotkey_quit", "Ctrl+Q"));
    service->reload_if_changed(*settings_);
    service->reload_if_changed(*settings_);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  Hotkey settings changed — reloading without restart..."), 1u);
    EXPECT_EQ(log_.count(log::Level::info, "⌨️  Hotkeys reloaded (connect=None clipboard=None capture=None quit=None)"),
              1u);
    now_ += 1s;
    EXPECT_FALSE(service->poll().has_value());
}

}  // namespace
}  // namespace moxu::app
