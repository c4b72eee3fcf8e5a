// The menu's labels and pictures, the drawn icon, and the click handler's rules (debounce,
// merged rebuilds, the wake-up rule) against an icon stand-in that queues what a test gives it.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/tray_command.h"
#include "image/image_io.h"
#include "ui/tray.h"
#include "ui/tray_menu.h"

namespace moxu::ui {
namespace {

using namespace std::chrono_literals;

TEST(TrayMenuLabels, ClipboardPreviewsShortenAfterFortyCharacters) {
    const struct {
        std::string preview;
        std::string label;
    } cases[] = {
        {"", ""},
        {std::string(40, 'x'), std::string(40, 'x')},
        {std::string(41, 'x'), std::string(37, 'x') + "..."},
        // Characters, not bytes: forty two-byte letters stay whole.
        {[] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }(),
         [] { std::string s; for (int i = 0; i < 40; ++i) s += "é"; return s; }()},
        {[] { std::string s; for (int i = 0; i < 41; ++i) s += "😀"; return s; }(),
         [] { std::string s; for (int i = 0; i < 37; ++i) s += "😀"; return s + "..."; }()},
    };
    for (const auto& c : cases) EXPECT_EQ(clipboard_menu_label(c.preview), c.label) << c.preview;
}

TEST(TrayMenuLabels, CaptureLabelsGiveSizeKilobytesAndAge) {
    const int64_t now = 1'700'000'000;
    const struct {
        int64_t age;
        int64_t bytes;
        const char* label;
    } cases[] = {
        {7200, 1'234'567, "1920x1080 - 1205 KB - 2h ago"},
        {95'000, 1023, "1920x1080 - 0 KB - 1d ago"},
        {3700, 2048, "1920x1080 - 2 KB - 1h ago"},
        {42, 0, "1920x1080 - 0 KB - 42s ago"},
        {59, 0, "1920x1080 - 0 KB - 59s ago"},
        {60, 0, "1920x1080 - 0 KB - 1m ago"},
        {3599, 0, "1920x1080 - 0 KB - 59m ago"},
        {86'399, 0, "1920x1080 - 0 KB - 23h ago"},
        {-30, 0, "1920x1080 - 0 KB - 0s ago"},
    };
    for (const auto& c : cases) {
        CaptureMenuEntry capture{"id", std::nullopt, std::nullopt, now - c.age, c.bytes, 1920, 1080};
        EXPECT_EQ(capture_menu_label(capture, now), c.label) << c.age;
    }
}

TEST(TrayMenuPictures, CoverThumbnailFillsTheBoxFromTheMiddle) {
    // Left third red, middle third green, right third blue: a wide picture cut to a square keeps
    // the middle.
    RgbaImage wide(300, 100);
    for (uint32_t y = 0; y < 100; ++y) {
        for (uint32_t x = 0; x < 300; ++x) {
            uint8_t* p = wide.pixel(x, y);
            p[x / 100] = 255;
            p[3] = 255;
        }
    }
    for (const auto& [size, w, h] : {std::tuple{ThumbnailSize::Small, 48u, 48u},
                                     std::tuple{ThumbnailSize::Medium, 96u, 96u},
                                     std::tuple{ThumbnailSize::Large, 192u, 96u}}) {
        EXPECT_EQ(thumbnail_box(size), std::make_pair(w, h));
        const RgbaImage thumb = cover_thumbnail(wide, w, h);
        ASSERT_EQ(thumb.width, w);
        ASSERT_EQ(thumb.height, h);
        const uint8_t* centre = thumb.pixel(w / 2, h / 2);
        EXPECT_GT(centre[1], 200) << w;
        EXPECT_LT(centre[0], 40) << w;
    }
    RgbaImage tiny(2, 3);
    EXPECT_EQ(cover_thumbnail(tiny, 48, 48).width, 48u);
    EXPECT_TRUE(cover_thumbnail(RgbaImage{}, 48, 48).empty());
}

TEST(TrayMenuPictures, ArtworkBecomesSixteenPixelIconsAndBrokenBytesNone) {
    for (const char* name : {"padlock.png", "robot.png", "text_card.png", "four_squares.png", "arrow_right.png",
                             "red_cross.png", "square_in_square.png", "four_corners.png", "clipboard.png",
                             "overlapping_squares.png", "camera.png", "gear.png", "magnifier.png", "door_exit.png"}) {
        auto icon = menu_icon_from_png(tray_artwork(name));
        ASSERT_NE(icon, nullptr) << name;
        EXPECT_EQ(icon->pixels.width, 16u);
        auto png = image_io::decode(icon->png);
        ASSERT_TRUE(png) << name;
        EXPECT_EQ(png->height, 16u);
    }
    const std::vector<uint8_t> broken = {0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_EQ(menu_icon_from_png(broken), nullptr);
}

TEST(TrayIconImage, DrawnPageIconAndDamagedEmbeddedIcon) {
    const RgbaImage icon = generated_tray_icon();
    ASSERT_EQ(icon.width, 32u);
    const auto px = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = icon.pixel(x, y);
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(0, 0), (std::vector<int>{52, 152, 219, 255}));
    EXPECT_EQ(px(0, 31), (std::vector<int>{41, 128, 186, 255}));
    EXPECT_EQ(px(6, 3), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(px(24, 27), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(px(9, 8), (std::vector<int>{150, 150, 150, 255}));
    EXPECT_EQ(px(21, 20), (std::vector<int>{150, 150, 150, 255}));
    EXPECT_EQ(px(22, 20), (std::vector<int>{255, 255, 255, 255}));

    log::Capture logs;
    const std::vector<uint8_t> damaged = {0x89, 'P', 'N', 'G', 0, 0};
    EXPECT_EQ(load_tray_icon_image(damaged), icon);
    EXPECT_EQ(logs.count(log::Level::warn, "Custom icon failed to load, using generated icon"), 1u);
    const RgbaImage embedded = load_tray_icon_image(tray_artwork("tray_icon.png"));
    EXPECT_EQ(embedded.width, 32u);
    EXPECT_EQ(logs.count(log::Level::info, "Using custom tray icon from assets/tray_icon.png"), 1u);
}

// ---------------------------------------------------------------------------------------------

class FakeTrayIcon : public platform::TrayIcon {
public:
    Status set_menu(const platform::TrayMenuModel& menu) override {
        menus.push_back(menu);
        return ok();
    }
    std::vector<platform::TrayIconEvent> take_icon_events() override { return std::exchange(icon_events, {}); }
    std::vector<int32_t> take_menu_events() override { return std::exchange(menu_events, {}); }
    void show_popup_menu(const platform::TrayIconEvent&) override { ++popups; }
    bool popup_menu_open() const override { return popup_open; }
    std::string_view backend_name() const override { return "fake"; }

    std::vector<platform::TrayMenuModel> menus;
    std::vector<platform::TrayIconEvent> icon_events;
    std::vector<int32_t> menu_events;
    int popups = 0;
    bool popup_open = false;
};

class TrayHandlerTest : public ::testing::Test {
protected:
    TrayHandlerTest() {
        auto [command_tx, command_rx] = make_tray_command_channel();
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        commands_.emplace(std::move(command_rx));
        rebuilds_.emplace(std::move(rebuild_tx));
        state_.emplace(std::move(command_tx), std::move(rebuild_rx));
        localization_ = *LocalizationManager::create(Language::English);
        state_->localization = localization_;
        state_->loader = std::make_shared<const TrayMenuDataLoader>([this]() -> Result<TrayMenuData> {
            ++loads_;
            return data_;
        });
        auto icon = std::make_unique<FakeTrayIcon>();
        icon_ = icon.get();
        state_->icon = std::move(icon);
        state_->last_left_click = Clock::now() - 10s;
    }

    platform::TrayIconEvent click(platform::TrayMouseButton button, Clock::time_point at,
                                  platform::TrayButtonState state = platform::TrayButtonState::released,
                                  platform::TrayIconEvent::Kind kind = platform::TrayIconEvent::Kind::click) {
        return {kind, button, state, at, nullptr};
    }
    std::vector<TrayCommand::Kind> sent() {
        std::vector<TrayCommand::Kind> out;
        while (auto c = take_tray_command(*commands_)) out.push_back(c->kind());
        return out;
    }

    std::optional<TrayCommandReceiver> commands_;
    std::optional<RebuildSender> rebuilds_;
    std::optional<TrayState> state_;
    FakeTrayIcon* icon_ = nullptr;
    std::shared_ptr<LocalizationManager> localization_;
    TrayMenuData data_;
    int loads_ = 0;
};

TEST_F(TrayHandlerTest, LeftClicksAreDebouncedByTheirArrival) {
    using platform::TrayMouseButton;
    const auto t0 = Clock::now();
    WakeUp wake;
    icon_->icon_events = {click(TrayMouseButton::left, t0), click(TrayMouseButton::left, t0 + 300ms),
                          click(TrayMouseButton::left, t0 + 600ms), click(TrayMouseButton::left, t0 + 1200ms)};
    handle_tray_event(*state_, wake);
    EXPECT_EQ(sent(), (std::vector{TrayCommand::Kind::ScreenCapture, TrayCommand::Kind::ScreenCapture,
                                   TrayCommand::Kind::ScreenCapture}));
}

TEST_F(TrayHandlerTest, DoubleClickStartsOneCaptureAndOtherEventsNothing) {
    using platform::TrayButtonState;
    using platform::TrayIconEvent;
    using platform::TrayMouseButton;
    const auto t0 = Clock::now();
    WakeUp wake;
    icon_->icon_events = {click(TrayMouseButton::left, t0, TrayButtonState::pressed),
                          click(TrayMouseButton::left, t0 + 10ms),
                          click(TrayMouseButton::left, t0 + 20ms, TrayButtonState::released,
                                TrayIconEvent::Kind::double_click),
                          click(TrayMouseButton::left, t0 + 30ms),
                          click(TrayMouseButton::middle, t0 + 40ms),
                          click(TrayMouseButton::left, t0 + 50ms, TrayButtonState::released, TrayIconEvent::Kind::move)};
    handle_tray_event(*state_, wake);
    EXPECT_EQ(sent(), std::vector{TrayCommand::Kind::ScreenCapture});
    EXPECT_EQ(icon_->popups, 0);

    icon_->icon_events = {click(TrayMouseButton::right, t0 + 60ms)};
    handle_tray_event(*state_, wake);
    EXPECT_EQ(icon_->popups, 1);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TrayHandlerTest, RebuildsMergeThenClicksThenFastPollThenIdle) {
    for (int i = 0; i < 5; ++i) request_rebuild(*rebuilds_);
    icon_->icon_events = {click(platform::TrayMouseButton::left, Clock::now())};
    log::Capture logs;
    WakeUp wake;
    const auto before = Clock::now();
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 1);
    EXPECT_EQ(icon_->menus.size(), 1u);
    EXPECT_EQ(logs.count(log::Level::debug, "Menu rebuilt with 0 recent items, 0 captures"), 1u);
    EXPECT_EQ(sent(), std::vector{TrayCommand::Kind::ScreenCapture});
    EXPECT_TRUE(wake.poll);
    ASSERT_TRUE(state_->fast_poll_until);
    EXPECT_GE(*state_->fast_poll_until, before + 200ms);

    // Nothing new, still inside the window: keep polling; after it: wait 50 ms.
    handle_tray_event(*state_, wake);
    EXPECT_TRUE(wake.poll);
    state_->fast_poll_until = Clock::now() - 1ms;
    const auto idle_from = Clock::now();
    handle_tray_event(*state_, wake);
    EXPECT_FALSE(wake.poll);
    EXPECT_FALSE(state_->fast_poll_until);
    EXPECT_GE(wake.wait_until, idle_from + 50ms);
    EXPECT_EQ(loads_, 1);
}

TEST_F(TrayHandlerTest, EntryWithoutTextEndsInTheUnknownWarning) {
    data_.clipboard_entries = {{"masked", "Windows", std::nullopt}};
    request_rebuild(*rebuilds_);
    WakeUp wake;
    handle_tray_event(*state_, wake);
    ASSERT_EQ(state_->menu.clipboard_entries.size(), 1u);
    log::Capture logs;
    icon_->menu_events = {state_->menu.clipboard_entries[0].first};
    handle_tray_event(*state_, wake);
    EXPECT_EQ(logs.count(log::Level::info, "Matched: Recent Clipboard Item"), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Unknown menu event: MenuId("), 1u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(TrayHandlerTest, CaptureItemsOpenTheirCaptureAndLockItemsLock) {
    data_.capture_entries = {{"3f1c-capture", std::nullopt, std::nullopt, 0, 0, 1, 1}};
    data_.lock_enabled = true;
    request_rebuild(*rebuilds_);
    WakeUp wake;
    handle_tray_event(*state_, wake);
    ASSERT_TRUE(state_->menu.lock);
    EXPECT_FALSE(state_->menu.unlock);
    log::Capture logs;
    icon_->menu_events = {state_->menu.capture_entries[0].first, *state_->menu.lock};
    handle_tray_event(*state_, wake);
    auto first = take_tray_command(*commands_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), TrayCommand::Kind::OpenCapture);
    EXPECT_EQ(first->payload(), "3f1c-capture");
    EXPECT_EQ(logs.count(log::Level::info, "Opening capture for editing: 3f1c-capture"), 1u);
    EXPECT_EQ(sent(), std::vector{TrayCommand::Kind::LockTray});
}

TEST_F(TrayHandlerTest, SmartActionsOffMeansNoSubmenusAndThumbnailCacheFollowsTheBox) {
    RgbaImage picture(64, 32);
    std::fill(picture.pixels.begin(), picture.pixels.end(), uint8_t{200});
    data_.clipboard_entries = {{"https://example.org", "Windows", "https://example.org"}};
    data_.flags.enabled = false;
    data_.capture_entries = {{"a", std::nullopt, *image_io::encode_png(picture), 0, 0, 64, 32},
                             {"b", std::nullopt, *image_io::encode_png(picture), 0, 0, 64, 32}};
    request_rebuild(*rebuilds_);
    WakeUp wake;
    handle_tray_event(*state_, wake);
    EXPECT_TRUE(state_->smart_actions.empty());
    EXPECT_EQ(state_->thumbnails.size(), 2u);
    EXPECT_TRUE(state_->thumbnails.contains({"a", 48}));

    data_.thumbnail_size = ThumbnailSize::Large;
    data_.capture_entries.pop_back();
    request_rebuild(*rebuilds_);
    handle_tray_event(*state_, wake);
    EXPECT_TRUE(state_->thumbnails.contains({"a", 192}));
    EXPECT_TRUE(state_->thumbnails.contains({"a", 48})) << "a capture still shown keeps its other sizes";
    EXPECT_FALSE(state_->thumbnails.contains({"b", 48})) << "a capture that left the menu leaves the cache";
    EXPECT_EQ(state_->thumbnails.at({"a", 192})->pixels.width, 192u);
    EXPECT_EQ(state_->thumbnails.at({"a", 192})->pixels.height, 96u);
}

TEST_F(TrayHandlerTest, NoRebuildUnderAnOpenPopupOrAClickWaitingForItsMenu) {
    WakeUp wake;
    data_.clipboard_entries = {{"first", "Windows", "first"}};
    request_rebuild(*rebuilds_);
    handle_tray_event(*state_, wake);
    const MenuId first = state_->menu.clipboard_entries.at(0).first;
    data_.clipboard_entries = {{"second", "Windows", "second"}};

    // The user has the popup open while a copy asks for a rebuild: the shown menu stays.
    icon_->popup_open = true;
    request_rebuild(*rebuilds_);
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 1);
    // The popup closed for a click on the old entry: the click is matched first.
    icon_->popup_open = false;
    icon_->menu_events = {first};
    handle_tray_event(*state_, wake);
    auto copied = take_tray_command(*commands_);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->payload(), "first");
    EXPECT_EQ(loads_, 1);
    // Then the waiting request is served.
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 2);
    EXPECT_NE(state_->menu.clipboard_entries.at(0).first, first);
}

TEST_F(TrayHandlerTest, ALanguageSwitchRebuildsTheMenuWithoutARequest) {
    WakeUp wake;
    request_rebuild(*rebuilds_);
    handle_tray_event(*state_, wake);
    ASSERT_EQ(loads_, 1);
    auto label_of = [this](MenuId id) {
        for (const auto& node : icon_->menus.back().items)
            if (node.id == id) return node.label;
        return std::string();
    };
    EXPECT_EQ(label_of(state_->menu.fixed.settings), "Settings");
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 1) << "nothing changed, nothing rebuilt";

    localization_->set_language(Language::German);
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 2);
    EXPECT_EQ(state_->menu.language, Language::German);
    EXPECT_EQ(label_of(state_->menu.fixed.settings), state_->localization->t("app.settings"));
    EXPECT_NE(label_of(state_->menu.fixed.settings), "Settings");
    handle_tray_event(*state_, wake);
    EXPECT_EQ(loads_, 2);
}

TEST(TrayConnectionState, OnlyLogs) {
    log::Capture logs;
    asio::io_context io;
    asio::co_spawn(io, update_tray_connection_state(true), asio::detached);
    asio::co_spawn(io, update_tray_connection_state(false), asio::detached);
    io.run();
    EXPECT_EQ(logs.count(log::Level::debug, "Device connected"), 1u);
    EXPECT_EQ(logs.count(log::Level::debug, "Device disconnected"), 1u);
}

}  // namespace
}  // namespace moxu::ui
