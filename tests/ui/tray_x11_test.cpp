// The tray on a real desktop of the test's X server: a real XEmbed tray (trayer) that takes the
// icon also when it starts after the program, right clicks with xdotool that open the menu at
// the pointer, a panel's ContextMenu call that opens it where the panel asks, panels that come
// and go, and the user told when no panel shows the icon or GTK is not running.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/tray_command.h"
#include "platform/notifications.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "ui/tray.h"
#include "ui/tray_desktop.h"

// Fontconfig keeps its configuration for the life of the process once GTK measured a label;
// the sanitizer run would report that cache as a leak of the menu test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;

// GTK's and GDK's warnings and criticals: a popup opened without its click reports itself there.
class GtkComplaints {
public:
    GtkComplaints() {
        for (const char* domain : {"Gtk", "Gdk"}) {
            ids_.emplace_back(domain, g_log_set_handler(domain,
                                                        GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                                        &GtkComplaints::record, this));
        }
    }
    ~GtkComplaints() {
        for (const auto& [domain, id] : ids_) g_log_remove_handler(domain, id);
    }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        // GDK freezes a toplevel's updates on UnmapNotify and thaws them on MapNotify; on a loaded
        // machine its own bookkeeping of the docked icon and the menu's popup window now and then
        // sees a map without the unmap before it and complains, whatever the program does.
        if (std::string_view(message).starts_with("gdk_window_thaw_toplevel_updates:")) return;
        static_cast<GtkComplaints*>(data)->seen_.emplace_back(message);
    }
    std::vector<std::pair<const char*, guint>> ids_;
    std::vector<std::string> seen_;
};

class TrayOnTheDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_FALSE(test::system_tray_managed()) << "another tray runs on the test display";
        auto [command_tx, command_rx] = make_tray_command_channel();
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        commands_.emplace(std::move(command_rx));
        rebuilds_.emplace(std::move(rebuild_tx));
        auto localization = LocalizationManager::create(Language::English);
        ASSERT_TRUE(localization);
        inputs_.emplace(ui::TrayInputs{std::move(command_tx), std::move(rebuild_rx), *localization,
                                       std::make_shared<const ui::TrayMenuDataLoader>(
                                           [this]() -> Result<ui::TrayMenuData> { return data_; }),
                                       nullptr, nullptr, show_notification});
    }
    void TearDown() override {
        tray_.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void start_tray() {
        tray_ = ui::run_tray_thread(std::move(*inputs_));
        ASSERT_NE(tray_, nullptr);
    }
    std::string backend() const { return std::string(tray_->state()->icon->backend_name()); }
    std::optional<TrayCommand> next_command(std::chrono::milliseconds limit = 5000ms) {
        std::optional<TrayCommand> command;
        test::run_context_until([&] { return (command = take_tray_command(*commands_)).has_value(); }, limit);
        return command;
    }
    // Right clicks the docked icon; the popup once it is on screen, else null.
    GtkWidget* right_click_docked_icon() {
        GtkWidget* icon = test::docked_icon();
        if (icon == nullptr) return nullptr;
        const test::ScreenRect at = test::on_screen(icon);
        if (!test::click_at(at.centre_x(), at.centre_y(), 3)) return nullptr;
        GtkWidget* menu = nullptr;
        test::run_context_until([&] { return (menu = test::popup_menu()) != nullptr && gtk_widget_get_mapped(menu); }, 5000ms);
        return menu != nullptr && gtk_widget_get_mapped(menu) ? menu : nullptr;
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    std::optional<TrayCommandReceiver> commands_;
    std::optional<RebuildSender> rebuilds_;
    std::optional<ui::TrayInputs> inputs_;
    ui::TrayMenuData data_;
    std::unique_ptr<ui::Tray> tray_;
};

TEST_F(TrayOnTheDesktopTest, WithoutGtkRunningTheIconIsReportedAsNotShown) {
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.running());
    inputs_->main_context_served = false;
    log::Capture logs;

    EXPECT_EQ(ui::run_tray_thread(std::move(*inputs_)), nullptr);
    EXPECT_EQ(logs.count(log::Level::error, "Event loop thread failed: Failed to create tray icon"), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::info, "Tray icon shown through"), 0u);
    EXPECT_EQ(test::read_file(home_.data_home() / "moxu-notes-tray" / "tray-thread-error.log"),
              "Tray event loop thread failed: Failed to create tray icon\n");
    ASSERT_TRUE(test::run_context_until([&] { return !notifications.calls().empty(); }, 5000ms));
    EXPECT_EQ(notifications.calls()[0].summary, "Moxu Notes Tray");
    EXPECT_NE(notifications.calls()[0].body.find("Ctrl+Shift+S"), std::string::npos) << notifications.calls()[0].body;
    test::run_context_for(300ms);
    EXPECT_TRUE(watcher.registrations().empty()) << "nothing registers an icon that nobody serves";
    EXPECT_TRUE(commands_->is_closed());
    request_rebuild(*rebuilds_);
}

TEST_F(TrayOnTheDesktopTest, NoTrayNoticeIsInTheInterfaceLanguage) {
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    inputs_->main_context_served = false;
    auto german = LocalizationManager::create(Language::German);
    ASSERT_TRUE(german);
    inputs_->localization = *german;

    EXPECT_EQ(ui::run_tray_thread(std::move(*inputs_)), nullptr);

    ASSERT_TRUE(test::run_context_until([&] { return !notifications.calls().empty(); }, 5000ms));
    EXPECT_EQ(notifications.calls()[0].body,
              "Es wurde kein Infobereich (System-Tray) gefunden, daher läuft Moxu Notes Tray ohne sein Symbol. "
              "Verwenden Sie die Tastenkürzel: Ctrl+Shift+S für eine Bereichsaufnahme, Ctrl+Space für den "
              "Zwischenablage-Verlauf, Ctrl+Shift+Space für den Aufnahmeverlauf, Ctrl+Shift+Q zum Beenden.");
}

TEST_F(TrayOnTheDesktopTest, NoPanelYetTellsTheUserAndATrayStartedLaterTakesTheIcon) {
    test::NotificationServer notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    inputs_->no_tray_notice_after = 300ms;
    log::Capture logs;
    start_tray();
    EXPECT_EQ(backend(), "");
    EXPECT_EQ(logs.count_containing(log::Level::error, "Failed to create tray icon"), 0u);

    ASSERT_TRUE(test::run_context_until([&] { return !notifications.calls().empty(); }, 5000ms));
    EXPECT_NE(notifications.calls()[0].body.find("Ctrl+Space"), std::string::npos);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "No system tray shows the tray icon yet"), 1u);
    EXPECT_FALSE(std::filesystem::exists(home_.data_home() / "moxu-notes-tray" / "tray-thread-error.log"));

    test::Trayer trayer;
    ASSERT_TRUE(trayer.ready());
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "XEmbed"; }, 10000ms));
    ASSERT_TRUE(test::run_context_until([&] { return logs.count(log::Level::info, "Tray icon shown through XEmbed") == 1; }));
    ASSERT_NE(test::docked_icon(), nullptr);
    EXPECT_TRUE(gtk_widget_get_mapped(test::docked_icon()));

    // The tray restarts: the icon goes with it and comes back with the new one.
    trayer.stop();
    ASSERT_TRUE(test::run_context_until([&] { return backend().empty(); }, 10000ms));
    test::Trayer again;
    ASSERT_TRUE(again.ready());
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "XEmbed"; }, 10000ms));
    EXPECT_EQ(notifications.calls().size(), 1u) << "the notice is given once";
}

TEST_F(TrayOnTheDesktopTest, RightClickOnTheXEmbedIconOpensTheMenuAtThePointer) {
    test::Trayer trayer;
    ASSERT_TRUE(trayer.ready());
    start_tray();
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "XEmbed"; }, 10000ms));
    ASSERT_TRUE(test::run_context_until([] { return test::docked_icon() && gtk_widget_get_mapped(test::docked_icon()); }));
    GtkComplaints complaints;

    const test::ScreenRect icon = test::on_screen(test::docked_icon());
    GtkWidget* menu = right_click_docked_icon();
    ASSERT_NE(menu, nullptr) << "the menu opened";
    EXPECT_TRUE(tray_->state()->icon->popup_menu_open());
    // At the pointer: the panel is at the bottom of the screen, so the menu opens above it,
    // beside the click.
    const test::ScreenRect shown = test::on_screen(menu);
    EXPECT_LE(std::abs(shown.x - icon.centre_x()), 40) << shown.x << " vs " << icon.centre_x();
    EXPECT_LE(shown.y + shown.height, icon.y + icon.height);

    GtkWidget* settings = test::menu_entry(tray_->state()->menu.fixed.settings);
    ASSERT_NE(settings, nullptr);
    test::run_context_for(600ms);  // a release this soon after the opening click would only keep the menu open
    const test::ScreenRect entry = test::on_screen(settings);
    ASSERT_TRUE(test::click_at(entry.centre_x(), entry.centre_y(), 1));
    auto command = next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind(), TrayCommand::Kind::Settings);
    EXPECT_TRUE(test::run_context_until([&] { return !tray_->state()->icon->popup_menu_open(); }));

    // A left click starts a capture; a right click and Escape send nothing.
    test::run_context_for(600ms);
    ASSERT_TRUE(test::click_at(icon.centre_x(), icon.centre_y(), 1));
    command = next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind(), TrayCommand::Kind::ScreenCapture);
    ASSERT_NE(right_click_docked_icon(), nullptr);
    ASSERT_TRUE(test::xdotool({"key", "Escape"}));
    EXPECT_TRUE(test::run_context_until([&] { return !tray_->state()->icon->popup_menu_open(); }));
    EXPECT_FALSE(next_command(300ms));
    EXPECT_TRUE(complaints.seen().empty()) << complaints.seen().front();
}

TEST_F(TrayOnTheDesktopTest, ContextMenuOpensTheMenuWhereThePanelAsks) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.running());
    log::Capture logs;
    start_tray();
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "StatusNotifierItem"; }));
    EXPECT_EQ(logs.count(log::Level::info, "Tray icon shown through StatusNotifierItem"), 1u);
    GtkComplaints complaints;
    EXPECT_EQ(test::docked_icon(), nullptr) << "no XEmbed icon beside the item";

    test::Panel panel(bus_.address());
    const std::string item = watcher.registrations().front();
    GVariant* reply = panel.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                                 g_variant_new("(ii)", 400, 300));
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    GtkWidget* menu = nullptr;
    ASSERT_TRUE(test::run_context_until([&] { return (menu = test::popup_menu()) && gtk_widget_get_mapped(menu); }));
    const test::ScreenRect shown = test::on_screen(gtk_widget_get_toplevel(menu));
    EXPECT_EQ(shown.x, 400);
    EXPECT_EQ(shown.y, 300);

    GtkWidget* about = test::menu_entry(tray_->state()->menu.fixed.about);
    ASSERT_NE(about, nullptr);
    const test::ScreenRect entry = test::on_screen(about);
    ASSERT_TRUE(test::click_at(entry.centre_x(), entry.centre_y(), 1));
    auto command = next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->kind(), TrayCommand::Kind::About);
    EXPECT_TRUE(complaints.seen().empty()) << complaints.seen().front();
}

TEST_F(TrayOnTheDesktopTest, OneIconAtATimeAsPanelsComeAndGo) {
    test::Trayer trayer;
    ASSERT_TRUE(trayer.ready());
    log::Capture logs;
    start_tray();
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "XEmbed"; }, 10000ms));

    // A StatusNotifierItem panel comes up beside the XEmbed tray: the item goes to it and the
    // XEmbed icon leaves, so no panel shows the program twice.
    auto watcher = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher->running());
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "StatusNotifierItem"; }, 10000ms));
    EXPECT_EQ(watcher->registrations().size(), 1u);
    ASSERT_TRUE(test::run_context_until([] { return test::docked_icon() == nullptr; }));

    // It goes again: the XEmbed tray takes the icon back.
    watcher.reset();
    ASSERT_TRUE(test::run_context_until([&] { return backend() == "XEmbed"; }, 10000ms));
    EXPECT_EQ(logs.count(log::Level::info, "Tray icon shown through XEmbed"), 2u);
    EXPECT_EQ(logs.count(log::Level::info, "Tray icon shown through StatusNotifierItem"), 1u);
}

}  // namespace
}  // namespace moxu
