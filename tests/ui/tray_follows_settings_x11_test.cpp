// What the settings window changes reaches the running program at once: the real settings
// window over a real encrypted database, the real tray exported to a panel played on the
// private bus, and the real clipboard history window. After Save the tray menu shows the new
// number of entries, smart actions and shortcut; a language switch shows in the menu without
// any Save; the history window's "items shown" holds for its next opening.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/history_windows.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/tray_command.h"
#include "database/captures_repository.h"
#include "support/private_bus.h"
#include "ui/settings/settings_test_support.h"
#include "ui/tray.h"
#include "ui/tray_panel.h"

// Fontconfig keeps its configuration for the life of the process once GTK measured a label.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::MenuNode;

class TrayFollowsSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::gtk_ready());
        g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
        // The bus before the database: the key protection and the tray then share the process's
        // one session connection, the private bus (which has no Secret Service, so the key goes
        // to its file).
        ASSERT_TRUE(bus_.ok());
        auto database = database::DatabaseService::open_with({.data_folder = home_.data_home() / "moxu-notes-tray"});
        ASSERT_TRUE(database) << database.error().render();
        connection_ = database->connection();
        watcher_ = std::make_unique<test::TestWatcher>(bus_.address());
        ASSERT_TRUE(watcher_->running());
        panel_ = std::make_unique<test::Panel>(bus_.address());

        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        clipboard_ = std::make_shared<database::ClipboardRepository>(connection_);
        captures_ = std::make_shared<database::CapturesRepository>(connection_);
        localization_ = *LocalizationManager::create(Language::English);
        themes_ = ThemeManager::create(ThemePreference::Light);
        for (int i = 1; i <= 40; ++i) {
            const std::string text = i == 40 ? "https://example.org/newest" : "entry " + std::to_string(i);
            ClipboardItem item = ClipboardItem::create(text, "Windows");
            item.created_at = 1'700'000'000 + i;
            ASSERT_TRUE(clipboard_->save(item));
        }

        auto [command_tx, command_rx] = make_tray_command_channel();
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        commands_.emplace(std::move(command_rx));
        rebuilds_.emplace(std::move(rebuild_tx));
        ui::TrayInputs inputs{std::move(command_tx), std::move(rebuild_rx), localization_,
                              std::make_shared<const ui::TrayMenuDataLoader>(ui::make_tray_menu_data_loader(
                                  *clipboard_, *captures_, *settings_, [] { return true; })),
                              nullptr, nullptr, nullptr};
        auto tray = ui::tray_thread_main(std::move(inputs));
        ASSERT_TRUE(tray) << tray.error().render();
        tray_ = std::move(*tray);
        ASSERT_TRUE(test::run_context_until([&] { return !watcher_->registrations().empty(); }));
        item_ = watcher_->registrations().front();

        ctx_.settings = settings_;
        ctx_.clipboard = clipboard_;
        ctx_.localization = localization_;
        ctx_.themes = themes_;
        ctx_.rebuild = *rebuilds_;
        ctx_.executable = std::filesystem::path("/opt/moxu/moxu-notes-tray");
        ctx_.set_printscreen_takeover = [](bool) {};
    }
    void TearDown() override {
        if (GtkWidget* w = ui::settings::settings_window_widget()) gtk_widget_destroy(w);
        if (GtkWidget* w = clipboard_window_widget()) gtk_widget_destroy(w);
        CLIPBOARD_WINDOW_INVALIDATED = false;
        tray_.reset();
        test::pump();
    }

    GtkWidget* settings_widget(const char* name) {
        GtkWidget* w = test::find(ui::settings::settings_window_widget(), name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void open_settings() {
        ASSERT_TRUE(ui::settings::open_settings_window(ctx_));
        test::pump();
    }
    // Save, with the confirmation answered; true once the window closed.
    bool save_settings() {
        test::Modals modals;
        modals.then(modals.ok());
        gtk_button_clicked(GTK_BUTTON(settings_widget("settings_save_btn")));
        return test::pump_until([&] { return modals.all_answered() && !ui::settings::settings_window_is_open(); },
                                std::chrono::seconds(20));
    }
    // The menu the panel reads, once `done` holds for it (or after 5 s).
    MenuNode menu_once(const std::function<bool(const MenuNode&)>& done) {
        MenuNode root = panel_->layout(item_);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!done(root) && std::chrono::steady_clock::now() < deadline) {
            test::run_context_for(50ms);
            root = panel_->layout(item_);
        }
        return root;
    }
    static size_t entries(const MenuNode& root) {
        size_t n = 0;
        for (const MenuNode& node : root.children) {
            if (node.label.rfind("entry ", 0) == 0 || node.label == "https://example.org/newest") ++n;
        }
        return n;
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    database::ConnectionHandle connection_;
    std::unique_ptr<test::TestWatcher> watcher_;
    std::unique_ptr<test::Panel> panel_;
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::ClipboardRepository> clipboard_;
    std::shared_ptr<database::CapturesRepository> captures_;
    std::shared_ptr<LocalizationManager> localization_;
    std::shared_ptr<ThemeManager> themes_;
    std::optional<TrayCommandReceiver> commands_;
    std::optional<RebuildSender> rebuilds_;
    std::unique_ptr<ui::Tray> tray_;
    std::string item_;
    ui::settings::SettingsWindowContext ctx_;
};

TEST_F(TrayFollowsSettingsTest, SaveRebuildsTheMenuWithTheNewEntriesSmartActionsAndShortcut) {
    const MenuNode before = panel_->layout(item_);
    EXPECT_EQ(entries(before), 10u);
    EXPECT_NE(before.find("  🌐 →"), nullptr);
    EXPECT_NE(before.find("🎯 Select Area (Ctrl+Shift+S)"), nullptr);

    open_settings();
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(settings_widget("spin_clipboard_menu")), 3);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(settings_widget("chk_smart_enabled")), FALSE);
    gtk_entry_set_text(GTK_ENTRY(settings_widget("entry_hotkey_screen_capture")), "Ctrl+Alt+P");
    ASSERT_TRUE(save_settings());

    const MenuNode after = menu_once([](const MenuNode& m) { return entries(m) == 3; });
    EXPECT_EQ(entries(after), 3u) << "the menu was rebuilt after Save";
    EXPECT_EQ(after.find("  🌐 →"), nullptr) << "smart actions are off";
    EXPECT_NE(after.find("🎯 Select Area (Ctrl+Alt+P)"), nullptr);
}

TEST_F(TrayFollowsSettingsTest, ALanguageSwitchShowsInTheMenuWithoutSave) {
    ASSERT_NE(panel_->layout(item_).find("Settings"), nullptr);
    open_settings();
    gtk_combo_box_set_active(GTK_COMBO_BOX(settings_widget("combo_language")), 4);  // German
    const std::string german = localization_->t("app.settings");
    ASSERT_NE(german, "Settings");
    const MenuNode after = menu_once([&](const MenuNode& m) { return m.find(german) != nullptr; });
    EXPECT_NE(after.find(german), nullptr) << "the menu follows the switch";
    EXPECT_EQ(after.find("Settings"), nullptr);
}

TEST_F(TrayFollowsSettingsTest, HistoryWindowItemsShownApplyToItsNextOpening) {
    test::TestClock clock;
    app::HistoryWindowServices services;
    services.clipboard.clipboard = clipboard_;
    services.clipboard.settings = settings_;
    services.clipboard.themes = themes_;
    services.clipboard.localization = localization_;
    services.clipboard.list_limit = 30;  // what the settings held when the program started
    services.captures = captures_;
    services.themes = themes_;
    services.localization = localization_;
    auto windows = app::with_history_windows(std::move(services), nullptr);
    const auto recent_rows = [] {
        GtkWidget* list = test::find(clipboard_window_widget(), "clipboard_recent_list");
        GtkTreeModel* model = list ? gtk_tree_view_get_model(GTK_TREE_VIEW(list)) : nullptr;
        return model ? size_t(gtk_tree_model_iter_n_children(model, nullptr)) : size_t(0);
    };
    const auto toggle = [&] {
        clock.advance(1s);
        windows->open_clipboard_window(std::make_shared<ClipboardCache>(100));
        test::pump();
    };

    toggle();
    ASSERT_TRUE(test::pump_until([&] { return recent_rows() == 30; })) << recent_rows();
    toggle();  // closes it
    ASSERT_TRUE(test::pump_until([] { return !clipboard_window_is_open(); }));

    open_settings();
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(settings_widget("spin_clipboard_window")), 10);
    ASSERT_TRUE(save_settings());
    toggle();
    EXPECT_TRUE(test::pump_until([&] { return recent_rows() == 10; })) << recent_rows();
}

}  // namespace
}  // namespace moxu
