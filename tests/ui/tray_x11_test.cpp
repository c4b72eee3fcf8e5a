// The tray where no StatusNotifierWatcher runs: with an XEmbed system tray on the display it
// falls back to a GtkStatusIcon; with neither, the program goes on without a tray and tells the
// user so.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/tray_command.h"
#include "platform/notifications.h"
#include "support/bus_service.h"
#include "support/private_bus.h"
#include "support/temp_home.h"
#include "ui/tray.h"
#include "ui/tray_panel.h"

// Last: Xlib defines macros (Status, None) that clash with the names above.
#include <X11/Xlib.h>
#undef Status

// Fontconfig keeps its configuration for the life of the process once GTK measured a label;
// the sanitizer run would report that cache as a leak of the menu test.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotificationsXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

class NotificationRecorder : public test::BusService {
public:
    explicit NotificationRecorder(const std::string& address)
        : BusService(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml) {
        start();
    }
    ~NotificationRecorder() override { stop(); }
    std::vector<std::pair<std::string, std::string>> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void on_method(const std::string&, GVariant* params, GDBusMethodInvocation* invocation) override {
        const gchar *summary = nullptr, *body = nullptr;
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                      nullptr);
        {
            std::lock_guard lock(mutex_);
            shown_.emplace_back(summary, body);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    }
    std::vector<std::pair<std::string, std::string>> shown_;
};

class TrayWithoutWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        auto [command_tx, command_rx] = make_tray_command_channel();
        auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
        commands_.emplace(std::move(command_rx));
        rebuilds_.emplace(std::move(rebuild_tx));
        auto localization = LocalizationManager::create(Language::English);
        ASSERT_TRUE(localization);
        inputs_.emplace(ui::TrayInputs{std::move(command_tx), std::move(rebuild_rx), *localization, nullptr, nullptr,
                                       nullptr, show_notification});
    }
    void TearDown() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    std::optional<TrayCommandReceiver> commands_;
    std::optional<RebuildSender> rebuilds_;
    std::optional<ui::TrayInputs> inputs_;
};

TEST_F(TrayWithoutWatcherTest, NoTrayAtAllReportsTheFailureAndTheProgramGoesOn) {
    NotificationRecorder notifications(bus_.address());
    ASSERT_TRUE(notifications.running());
    log::Capture logs;

    std::unique_ptr<ui::Tray> tray = ui::run_tray_thread(std::move(*inputs_));

    EXPECT_EQ(tray, nullptr);
    EXPECT_EQ(logs.count(log::Level::error, "Event loop thread failed: Failed to create tray icon"), 1u);
    const auto file = home_.data_home() / "moxu-notes-tray" / "tray-thread-error.log";
    EXPECT_EQ(test::read_file(file), "Tray event loop thread failed: Failed to create tray icon\n");
    const auto shown = notifications.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Moxu Notes Tray");
    EXPECT_NE(shown[0].second.find("Ctrl+Shift+S"), std::string::npos) << shown[0].second;
    // Both channel ends of the tray are gone: no commands arrive and requests are dropped.
    EXPECT_TRUE(commands_->is_closed());
    request_rebuild(*rebuilds_);
}

// An X client that owns the screen's system-tray selection, as an XEmbed panel does.
class FakeSystemTray {
public:
    FakeSystemTray() {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
        XSetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False), window_, CurrentTime);
        XSync(display_, False);
    }
    ~FakeSystemTray() {
        if (display_ == nullptr) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (GTK_IS_MENU_ITEM(widget)) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            if (GtkWidget* found = find_named(sub, name)) return found;
        }
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
        found = find_named(GTK_WIDGET(l->data), name);
    }
    g_list_free(children);
    return found;
}

GtkWidget* find_in_toplevels(const std::string& name) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = toplevels; l != nullptr && found == nullptr; l = l->next) {
        found = find_named(GTK_WIDGET(l->data), name);
    }
    g_list_free(toplevels);
    return found;
}

TEST_F(TrayWithoutWatcherTest, XEmbedTrayGetsAStatusIconWithTheSameMenu) {
    FakeSystemTray system_tray;
    ASSERT_TRUE(system_tray.ok());
    log::Capture logs;

    std::unique_ptr<ui::Tray> tray = ui::run_tray_thread(std::move(*inputs_));
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->state()->icon->backend_name(), "XEmbed");
    EXPECT_EQ(logs.count(log::Level::info, "Tray icon shown through XEmbed"), 1u);

    const ui::MenuId settings = tray->state()->menu.fixed.settings;
    GtkWidget* item = find_in_toplevels("tray-menu-item-" + std::to_string(settings));
    ASSERT_NE(item, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    std::optional<TrayCommand> command;
    ASSERT_TRUE(test::pump_until([&] { return (command = take_tray_command(*commands_)).has_value(); }, 5000ms));
    EXPECT_EQ(command->kind(), TrayCommand::Kind::Settings);
}

}  // namespace
}  // namespace moxu
