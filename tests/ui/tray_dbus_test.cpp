// The tray against a panel that the test plays on a private session bus: registration with the
// watcher, the item's properties, clicks on the icon, the exported menu and clicks on it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/time_util.h"
#include "core/tray_command.h"
#include "image/image_io.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "ui/tray.h"
#include "ui/tray_panel.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::MenuNode;

std::vector<uint8_t> png_of(uint32_t w, uint32_t h, uint8_t r) {
    RgbaImage image(w, h);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = r;
        image.pixels[i + 3] = 255;
    }
    return *image_io::encode_png(image);
}

std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

class TrayDbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        watcher_ = std::make_unique<test::TestWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->running());
        panel_ = std::make_unique<test::Panel>(bus_.address());
    }
    void TearDown() override {
        tray_.reset();
        // Let the bus library finish what the tray's end started before the bus goes.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void start_tray() {
        auto [command_tx, command_rx] = make_tray_command_channel();
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        commands_.emplace(std::move(command_rx));
        rebuilds_.emplace(std::move(rebuild_tx));
        auto localization = LocalizationManager::create(Language::English);
        ASSERT_TRUE(localization);
        ui::TrayInputs inputs{std::move(command_tx), std::move(rebuild_rx), *localization,
                              std::make_shared<const ui::TrayMenuDataLoader>([this]() -> Result<ui::TrayMenuData> {
                                  ++loads_;
                                  if (loader_throws_) throw std::runtime_error("menu data exploded");
                                  if (loader_error_) return fail(*loader_error_);
                                  return data_;
                              }),
                              [this](std::string_view counter) { counters_.emplace_back(counter); },
                              [this](std::string_view target) {
                                  opened_.emplace_back(target);
                                  return ok();
                              },
                              nullptr};
        auto tray = ui::tray_thread_main(std::move(inputs));
        ASSERT_TRUE(tray) << tray.error().render();
        tray_ = std::move(*tray);
        ASSERT_TRUE(test::run_context_until([&] { return !watcher_->registrations().empty(); }));
        item_ = watcher_->registrations().back();
    }

    std::vector<TrayCommand> drain() {
        std::vector<TrayCommand> out;
        while (auto c = take_tray_command(*commands_)) out.push_back(std::move(*c));
        return out;
    }
    // Runs the context until a command arrives (or 5 s pass), then a little longer for any
    // that should not come.
    std::vector<TrayCommand> commands_after_click() {
        std::vector<TrayCommand> out;
        test::run_context_until([&] {
            for (auto& c : drain()) out.push_back(std::move(c));
            return !out.empty();
        }, 5000ms);
        test::run_context_for(100ms);
        for (auto& c : drain()) out.push_back(std::move(c));
        return out;
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    std::unique_ptr<test::TestWatcher> watcher_;
    std::unique_ptr<test::Panel> panel_;
    std::optional<TrayCommandReceiver> commands_;
    std::optional<RebuildSender> rebuilds_;
    ui::TrayMenuData data_;
    std::optional<std::string> loader_error_;
    bool loader_throws_ = false;
    int loads_ = 0;
    std::vector<std::string> counters_;
    std::vector<std::string> opened_;
    std::unique_ptr<ui::Tray> tray_;
    std::string item_;
};

TEST_F(TrayDbusTest, RegistersWithTheWatcherAndShowsIconAndTooltip) {
    start_tray();
    EXPECT_EQ(item_.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item_;

    // Every usual size, so a panel of any size or scale draws a sharp icon.
    GVariant* pixmaps = panel_->property(item_, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    std::vector<int> sizes;
    for (size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        EXPECT_EQ(w, h);
        gsize n = 0;
        const auto* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        ASSERT_EQ(n, size_t(w) * size_t(h) * 4u);
        // A point on the page, between its lines, is opaque white; ARGB in network order.
        const size_t on_page = (size_t(h) * 13 / 32 * size_t(w) + size_t(w) / 2) * 4;
        EXPECT_EQ(argb[on_page], 255) << w;
        EXPECT_EQ(argb[on_page + 1], 255) << w;
        // The corner is transparent: the artwork is a rounded square.
        EXPECT_EQ(argb[0], 0) << w;
        sizes.push_back(w);
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));

    GVariant* tooltip = panel_->property(item_, "ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar *title = nullptr, *body = nullptr;
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &body);
    EXPECT_STREQ(title, "Moxu Notes Tray");
    EXPECT_STREQ(body, "Right-click for menu");
    g_variant_unref(tooltip);

    GVariant* menu = panel_->property(item_, "Menu");
    ASSERT_NE(menu, nullptr);
    EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
    g_variant_unref(menu);
}

TEST_F(TrayDbusTest, LeftClicksWithin500msStartOneCapture) {
    start_tray();
    ASSERT_TRUE(panel_->activate(item_));
    test::run_context_for(300ms);
    ASSERT_TRUE(panel_->activate(item_));
    auto first = commands_after_click();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind(), TrayCommand::Kind::ScreenCapture);

    test::run_context_for(600ms);
    ASSERT_TRUE(panel_->activate(item_));
    test::run_context_for(600ms);
    ASSERT_TRUE(panel_->activate(item_));
    auto second = commands_after_click();
    EXPECT_EQ(second.size(), 2u);
}

TEST_F(TrayDbusTest, RegistersAgainWhenTheWatcherRestarts) {
    start_tray();
    watcher_.reset();
    watcher_ = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher_->running());
    ASSERT_TRUE(test::run_context_until([&] { return !watcher_->registrations().empty(); }));
    EXPECT_EQ(watcher_->registrations().front(), item_);
    // The item still answers after the panel's restart.
    ASSERT_TRUE(panel_->activate(item_));
    EXPECT_EQ(commands_after_click().size(), 1u);
}

TEST_F(TrayDbusTest, LayoutShowsPreviewsSmartActionsCapturesAndFixedEntries) {
    const std::string forty = repeat("é", 40);
    const std::string forty_one = repeat("a", 41);
    data_.clipboard_entries = {{forty, "Windows", forty},
                               {forty_one, "Android", forty_one},
                               {"https://example.org/page", "OCR", "https://example.org/page"},
                               {"function f() {", "Windows", "function answer() {\n  return 42; // the answer\n}"}};
    const int64_t now = unix_now();
    data_.capture_entries = {{"cap-1", std::nullopt, png_of(200, 100, 200), now - 7200, 1234567, 1920, 1080},
                             {"cap-2", std::nullopt, std::nullopt, now + 30, 2048, 10, 10}};
    data_.hotkeys.screen_capture = "Ctrl+Alt+P";
    start_tray();

    const MenuNode root = panel_->layout(item_);
    ASSERT_FALSE(root.children.empty());
    EXPECT_EQ(root.children[0].label, "Recent Clipboards:");
    EXPECT_FALSE(root.children[0].enabled);
    EXPECT_NE(root.find(forty), nullptr) << "40 characters stay whole";
    EXPECT_NE(root.find(repeat("a", 37) + "..."), nullptr);
    EXPECT_EQ(root.find(forty_one), nullptr);

    const MenuNode* url_actions = root.find("  🌐 →");
    ASSERT_NE(url_actions, nullptr);
    EXPECT_EQ(url_actions->children_display, "submenu");
    ASSERT_EQ(url_actions->children.size(), 2u);
    EXPECT_EQ(url_actions->children[0].label, "🌐 Open in browser");
    EXPECT_EQ(url_actions->children[1].label, "🔗 Copy domain");
    const MenuNode* code_actions = root.find("  💻 →");
    ASSERT_NE(code_actions, nullptr);
    EXPECT_TRUE(code_actions->children.empty()) << "code has only the plain copy, which the entry does";
    EXPECT_FALSE(root.find(forty)->icon_data.empty());

    const MenuNode* captures = root.find("📸 Recent Captures");
    ASSERT_NE(captures, nullptr);
    ASSERT_EQ(captures->children.size(), 2u);
    EXPECT_EQ(captures->children[0].label, "1920x1080 - 1205 KB - 2h ago");
    EXPECT_EQ(captures->children[1].label, "10x10 - 2 KB - 0s ago");
    auto thumb = image_io::decode(captures->children[0].icon_data);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 48u);
    EXPECT_EQ(thumb->height, 48u);
    EXPECT_TRUE(captures->children[1].icon_data.empty());

    EXPECT_NE(root.find("🎯 Select Area (Ctrl+Alt+P)"), nullptr);
    EXPECT_NE(root.find("Clipboard History (Ctrl+Space)"), nullptr);
    EXPECT_NE(root.find("✏  Automation Script Editor"), nullptr);
    ASSERT_NE(root.find("Disconnect"), nullptr);
    EXPECT_FALSE(root.find("Disconnect")->enabled);
    EXPECT_EQ(root.find("📸 New Capture...")->children_display, "submenu");
    EXPECT_FALSE(root.find("📸 New Capture...")->icon_data.empty());
    EXPECT_EQ(root.children.back().label, "Exit");
    EXPECT_EQ(root.find("Lock"), nullptr);
    EXPECT_EQ(root.find("Unlock history"), nullptr);
}

TEST_F(TrayDbusTest, UnderscoresInLabelsAreShownNotTakenAsAccessKeys) {
    data_.clipboard_entries = {{"my_file_name_v2", "Windows", "my_file_name_v2"}, {"__init__", "OCR", "__init__"}};
    start_tray();
    const MenuNode root = panel_->layout(item_);
    ASSERT_NE(root.find("my__file__name__v2"), nullptr);
    ASSERT_NE(root.find("____init____"), nullptr);
    EXPECT_EQ(root.find("my_file_name_v2"), nullptr);
    // The click still copies the text as it was.
    panel_->click(item_, root.find("my__file__name__v2")->id);
    auto sent = commands_after_click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload(), "my_file_name_v2");
}

TEST_F(TrayDbusTest, LockedMenuShowsOnlyTheUnlockItemAboveTheFixedSection) {
    data_.clipboard_entries = {{"secret", "Windows", "secret"}};
    data_.capture_entries = {{"cap-1", std::nullopt, std::nullopt, 0, 0, 1, 1}};
    data_.lock_enabled = true;
    data_.locked = true;
    start_tray();
    const MenuNode root = panel_->layout(item_);
    ASSERT_GE(root.children.size(), 3u);
    EXPECT_EQ(root.children[0].label, "Unlock history");
    EXPECT_EQ(root.children[1].type, "separator");
    EXPECT_EQ(root.children[2].label, "Connect New Device");
    EXPECT_EQ(root.find("secret"), nullptr);
    EXPECT_EQ(root.find("📸 Recent Captures"), nullptr);

    panel_->click(item_, root.children[0].id);
    auto sent = commands_after_click();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind(), TrayCommand::Kind::UnlockTray);
}

TEST_F(TrayDbusTest, TenRebuildRequestsMakeOneRebuildWithFreshData) {
    start_tray();
    const int loads_before = loads_;
    data_.clipboard_entries = {{"fresh entry", "Windows", "fresh entry"}};
    for (int i = 0; i < 10; ++i) request_rebuild(*rebuilds_);
    ASSERT_TRUE(test::run_context_until([&] { return tray_->state()->rebuilds_done > 0; }));
    test::run_context_for(200ms);
    EXPECT_EQ(tray_->state()->rebuilds_done, 1u);
    EXPECT_EQ(loads_ - loads_before, 1);
    EXPECT_NE(panel_->layout(item_).find("fresh entry"), nullptr);
}

TEST_F(TrayDbusTest, FailingLoaderGivesTheFixedSectionOnly) {
    data_.clipboard_entries = {{"kept out", "Windows", "kept out"}};
    loader_error_ = "captures query failed";
    log::Capture logs;
    start_tray();
    EXPECT_EQ(logs.count(log::Level::warn, "Failed to load tray menu data, using defaults: captures query failed"), 1u);
    const MenuNode root = panel_->layout(item_);
    EXPECT_EQ(root.children[0].label, "Connect New Device");
}

TEST_F(TrayDbusTest, MenuClicksBecomeCommandsCopiesSmartActionsAndCounters) {
    const std::string quoted = "say \"héllo\"\nnext line";
    data_.clipboard_entries = {{"say \"héllo\" next line", "Windows", quoted},
                               {"{\"b\":1,\"a\":2}", "Windows", "{\"b\":1,\"a\":2}"},
                               {"https://example.org", "Windows", "https://example.org"}};
    start_tray();
    const MenuNode root = panel_->layout(item_);
    log::Capture logs;

    EXPECT_EQ(panel_->click(item_, root.find("Settings")->id), "");
    auto settings = commands_after_click();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].kind(), TrayCommand::Kind::Settings);
    EXPECT_EQ(logs.count(log::Level::info, "Menu item clicked"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Matched: Settings"), 1u);

    panel_->click(item_, root.find("say \"héllo\" next line")->id);
    auto copy = commands_after_click();
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].kind(), TrayCommand::Kind::CopyClipboard);
    EXPECT_EQ(copy[0].payload(), quoted);
    EXPECT_EQ(logs.count(log::Level::info, "Copying to clipboard: 21 chars"), 1u);
    EXPECT_EQ(counters_, std::vector<std::string>{"clipboard_copy_from_tray"});
    EXPECT_FALSE(logs.contains("héllo"));

    counters_.clear();
    panel_->click(item_, root.find("{ } Format JSON")->id);
    auto formatted = commands_after_click();
    ASSERT_EQ(formatted.size(), 1u);
    EXPECT_EQ(formatted[0].kind(), TrayCommand::Kind::CopyClipboard);
    EXPECT_EQ(formatted[0].payload(), "{\n  \"a\": 2,\n  \"b\": 1\n}");
    EXPECT_EQ(counters_, (std::vector<std::string>{"smart_action_uses", "smart_action_json"}));
    EXPECT_EQ(logs.count(log::Level::info, "Matched: Smart Clipboard Action PrettyJson"), 1u);

    counters_.clear();
    panel_->click(item_, root.find("🌐 Open in browser")->id);
    test::run_context_until([&] { return !opened_.empty(); }, 5000ms);
    test::run_context_for(100ms);
    EXPECT_TRUE(drain().empty()) << "opening sends no command";
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org"});
    EXPECT_EQ(counters_, (std::vector<std::string>{"smart_action_uses", "smart_action_url"}));

    // The header is exported but stands for nothing.
    panel_->click(item_, root.children[0].id);
    test::run_context_until([&] { return logs.count_containing(log::Level::warn, "Unknown menu event") > 0; }, 5000ms);
    EXPECT_EQ(logs.count(log::Level::warn, "Unknown menu event: MenuId(\"" + std::to_string(root.children[0].id) + "\")"),
              1u);
    EXPECT_TRUE(drain().empty());
}

TEST_F(TrayDbusTest, EntriesOfAReplacedMenuNoLongerMatch) {
    data_.clipboard_entries = {{"old", "Windows", "old"}};
    start_tray();
    const int32_t old_id = panel_->layout(item_).find("old")->id;
    request_rebuild(*rebuilds_);
    ASSERT_TRUE(test::run_context_until([&] { return tray_->state()->rebuilds_done > 0; }));
    EXPECT_NE(panel_->click(item_, old_id), "") << "the menu refuses an identifier it no longer has";
    test::run_context_for(100ms);
    EXPECT_TRUE(drain().empty());
}

TEST_F(TrayDbusTest, PanicInTheHandlerEndsTheTrayAndIsReported) {
    start_tray();
    loader_throws_ = true;
    log::Capture logs;
    request_rebuild(*rebuilds_);
    ASSERT_TRUE(test::run_context_until([&] { return tray_->state() == nullptr; }));
    EXPECT_EQ(logs.count(log::Level::error, "Event loop thread panicked: menu data exploded"), 1u);
    EXPECT_EQ(test::read_file(home_.data_home() / "moxu-notes-tray" / "tray-thread-error.log"),
              "Tray event loop thread failed: panic: menu data exploded\n");
    // The icon is gone from the bus and nothing more arrives; requests are dropped quietly.
    std::string error;
    GVariant* reply = panel_->call(item_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                   g_variant_new("(ii)", 0, 0), &error);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(commands_->is_closed());
    request_rebuild(*rebuilds_);
}

}  // namespace
}  // namespace moxu
