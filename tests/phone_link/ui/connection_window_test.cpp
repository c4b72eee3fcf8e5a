#include "phone_link/ui/connection_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "database/devices_repository.h"
#include "database/repository_fixture.h"
#include "phone_link/communication_controller.h"
#include "support/broadcast_wait.h"
#include "support/gtk_test.h"
#include "support/phone_peer/phone_peer.h"
#include "support/phone_peer/socket_server_harness.h"
#include "support/command_output.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;
using Level = log::Level;

std::string run(const std::string& command) { return test::command_output(command); }

NetworkInterface adapter(std::string ip, std::string name) {
    NetworkInterface n;
    n.ip = std::move(ip);
    n.name = std::move(name);
    n.interface_type = "Ethernet";
    n.status = "Up";
    return n;
}

class ConnectionWindowTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        localization_ = *LocalizationManager::create(Language::English);
        themes_ = ThemeManager::create(ThemePreference::Light);
        adapters_ = {adapter("10.0.0.5", "eth0"), adapter("192.168.50.2", "wlan0")};
    }
    void TearDown() override {
        if (GtkWidget* w = connection_window::window()) gtk_widget_destroy(w);
        test::pump();
    }

    ConnectionWindowServices services() {
        ConnectionWindowServices s;
        s.localization = localization_;
        s.themes = themes_;
        s.settings = settings_;
        s.pending = pending_;
        s.list_interfaces = [this]() -> Result<std::vector<NetworkInterface>> { return adapters_; };
        s.countdown_interval = countdown_;
        return s;
    }
    void open(bool connected = false, std::shared_ptr<CommunicationController> controller = nullptr) {
        auto s = services();
        s.controller = std::move(controller);
        auto shown = connection_window::show_connection_window(std::move(s), {connected});
        ASSERT_TRUE(shown) << shown.error().render();
        test::pump();
    }

    GtkWidget* w(std::string_view name) { return test::find(connection_window::window(), name); }
    void click(std::string_view name) {
        GtkWidget* button = w(name);
        ASSERT_NE(button, nullptr) << name;
        gtk_button_clicked(GTK_BUTTON(button));
        test::pump();
    }

    // The shown code, read back as a phone's camera would.
    nlohmann::json decoded_code() {
        GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(w("connection_qr_image")));
        if (!pixbuf) return {};
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), connection_window::kQrSide);
        const auto file = home_.tmp() / "shown.png";
        std::filesystem::create_directories(file.parent_path());
        EXPECT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
        const std::string text = run("zbarimg --raw -q '" + file.string() + "'");
        return nlohmann::json::parse(text, nullptr, false);
    }
    bool is_pending(const std::string& id) {
        return pending_->check_and_consume(id, nullptr) == PendingSessionId::Check::matched;
    }
    std::optional<std::string> preferred_ip() { return settings_->load_user_settings()->preferred_ip; }

    log::Capture logs_;
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<LocalizationManager> localization_;
    std::shared_ptr<ThemeManager> themes_;
    std::shared_ptr<PendingSessionId> pending_ = std::make_shared<PendingSessionId>();
    std::vector<NetworkInterface> adapters_;
    std::chrono::milliseconds countdown_{1000};
};

TEST_F(ConnectionWindowTest, OneWindowWhoseCodeAnnouncesTheFirstAdapterWithAFreshSession) {
    open();
    GtkWidget* first = connection_window::window();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(first)), "Connect New Device");
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: 10.0.0.5");
    EXPECT_EQ(test::label_text(w("connection_port_label")), "Port: 8889");
    EXPECT_EQ(test::label_text(w("connection_time_label")), "Time remaining: 05:00");
    EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(w("connection_network_combo"))), "0");
    EXPECT_EQ(w("connection_disconnect_button"), nullptr);
    EXPECT_EQ(w("connection_connected_header"), nullptr);

    const auto code = decoded_code();
    ASSERT_TRUE(code.is_object());
    EXPECT_EQ(code["serverIp"], "10.0.0.5");
    EXPECT_EQ(code["port"], 8889);
    EXPECT_EQ(code["machineId"].get<std::string>().size(), 64u);
    EXPECT_TRUE(is_pending(code["sessionId"]));

    open();
    EXPECT_EQ(connection_window::window(), first);
    EXPECT_EQ(logs_.count(Level::warn, "Connection window already open"), 1u);

    click("connection_cancel_button");
    EXPECT_FALSE(connection_window::is_open());
    EXPECT_EQ(logs_.count(Level::info, "Connection window closed"), 1u);
    open();
    EXPECT_NE(connection_window::window(), nullptr);
}

TEST_F(ConnectionWindowTest, PreferredAddressIsAnnouncedAndPreselectedWhenListed) {
    UserSettings settings;
    settings.preferred_ip = "192.168.50.2";
    settings.server_port = 9100;
    ASSERT_TRUE(settings_->save_user_settings(settings));
    open();
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: 192.168.50.2");
    EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(w("connection_network_combo"))), "1");
    const auto code = decoded_code();
    EXPECT_EQ(code["serverIp"], "192.168.50.2");
    EXPECT_EQ(code["port"], 9100);
}

TEST_F(ConnectionWindowTest, WithoutAnyNetworkNoAddressIsMadeUp) {
    adapters_.clear();
    open();
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: —");
    EXPECT_EQ(gtk_image_get_pixbuf(GTK_IMAGE(w("connection_qr_image"))), nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(w("connection_copy_button")));
    EXPECT_FALSE(pending_->is_pending());

    // The network comes back: Refresh announces it.
    adapters_ = {adapter("10.1.1.1", "eth1")};
    click("connection_refresh_button");
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: 10.1.1.1");
    EXPECT_EQ(decoded_code()["serverIp"], "10.1.1.1");
    EXPECT_TRUE(gtk_widget_get_sensitive(w("connection_copy_button")));
}

TEST_F(ConnectionWindowTest, ChoosingAnotherNetworkStoresItAndShowsItsCode) {
    open();
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(w("connection_network_combo")), "1");
    test::pump();
    EXPECT_EQ(preferred_ip(), "192.168.50.2");
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: 192.168.50.2");
    EXPECT_EQ(logs_.count(Level::info, "QR Code updated for IP: 192.168.50.2"), 1u);
    const auto code = decoded_code();
    EXPECT_EQ(code["serverIp"], "192.168.50.2");
    EXPECT_TRUE(is_pending(code["sessionId"]));
}

TEST_F(ConnectionWindowTest, RefreshBuildsOneCodeForTheAddressNowSelected) {
    open();
    const size_t codes_before = logs_.count_containing(Level::info, "QR Code generated");
    // The announced adapter went away; another one is there now.
    adapters_ = {adapter("172.16.0.9", "eth2"), adapter("192.168.50.2", "wlan0")};
    click("connection_refresh_button");

    EXPECT_EQ(logs_.count_containing(Level::info, "QR Code generated"), codes_before + 1);
    EXPECT_EQ(logs_.count(Level::info, "Refreshed 2 interfaces"), 1u);
    EXPECT_EQ(preferred_ip(), "172.16.0.9");
    EXPECT_STREQ(gtk_combo_box_get_active_id(GTK_COMBO_BOX(w("connection_network_combo"))), "0");
    EXPECT_EQ(test::label_text(w("connection_ip_label")), "IP: 172.16.0.9");
    const auto code = decoded_code();
    EXPECT_EQ(code["serverIp"], "172.16.0.9");
    EXPECT_TRUE(is_pending(code["sessionId"]));
}

TEST_F(ConnectionWindowTest, CountdownClosesTheWindowAtZero) {
    countdown_ = 5ms;
    open();
    EXPECT_TRUE(test::pump_until([&] {
        return !connection_window::window() || test::label_text(w("connection_time_label")) == "Time remaining: 00:01";
    }));
    EXPECT_NE(connection_window::window(), nullptr);
    EXPECT_TRUE(test::pump_until([] { return connection_window::window() == nullptr; }));
    EXPECT_EQ(logs_.count(Level::info, "Connection window timeout reached"), 1u);
    EXPECT_FALSE(connection_window::is_open());
}

TEST_F(ConnectionWindowTest, ClosingEarlyStopsTheCountdownAndTheCopyTimer) {
    countdown_ = 2ms;
    open();
    click("connection_copy_button");
    click("connection_cancel_button");
    ASSERT_EQ(connection_window::window(), nullptr);
    // Well past 300 ticks and the copy label's 2 seconds: nothing runs against the gone window.
    test::pump_until([] { return false; }, 2500ms);
    EXPECT_EQ(logs_.count(Level::info, "Connection window timeout reached"), 0u);
}

TEST_F(ConnectionWindowTest, CopyPutsTheDetailsOnTheClipboard) {
    open();
    click("connection_copy_button");
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(w("connection_copy_button"))), std::string("OK: Copied!"));

    // xclip asks this process for the text, so the main loop runs while it waits.
    auto read = std::async(std::launch::async, [] { return run("timeout 10 xclip -o -selection clipboard"); });
    ASSERT_TRUE(test::pump_until([&] { return read.wait_for(0s) == std::future_status::ready; }, 12s));
    EXPECT_EQ(read.get(), "IP: 10.0.0.5\nPort: 8889\nSession: simple");

    EXPECT_TRUE(test::pump_until(
        [&] { return gtk_button_get_label(GTK_BUTTON(w("connection_copy_button"))) == std::string("Copy: Connection Info"); },
        4s));
}

class ConnectionWindowPhoneTest : public ConnectionWindowTest {
protected:
    void TearDown() override {
        ConnectionWindowTest::TearDown();
        if (controller_) rt_.block_on(controller_->stop());
        events_.reset();
        controller_.reset();
    }
    Runtime rt_{4, 2};
    std::shared_ptr<CommunicationController> controller_;
    std::optional<BroadcastReceiver<DeviceEvent>> events_;
};

TEST_F(ConnectionWindowPhoneTest, DisconnectEndsThePhonesConnectionAndItsLogRow) {
    controller_ = std::make_shared<CommunicationController>(0, test::loopback_options());
    controller_->set_repository(std::make_shared<database::DevicesRepository>(connection_));
    events_.emplace(controller_->subscribe_device_events());
    ASSERT_TRUE(rt_.block_on(controller_->start()));
    pending_ = controller_->pending_session_id();

    // Pair with the code the window shows, as the phone would.
    open(false);
    const auto code = decoded_code();
    click("connection_cancel_button");
    test::PhoneIdentity phone;
    phone.device_id = "phone-1";
    phone.device_name = "Pixel 8";
    phone.android_version = "14";
    phone.app_version = "2.3.0";
    phone.session_id = code["sessionId"].get<std::string>();
    auto peer = test::PhonePeer::connect(*controller_->local_port());
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->pair(phone).value_or(false), true);
    auto connected = test::next_broadcast(rt_, *events_, 10000ms);
    ASSERT_TRUE(connected && std::holds_alternative<DeviceEvent::Connected>(connected->kind));
    ASSERT_TRUE(controller_->is_connected());

    open(true, controller_);
    EXPECT_EQ(test::label_text(w("connection_connected_header")), "Connected device");
    click("connection_disconnect_button");
    EXPECT_EQ(connection_window::window(), nullptr);

    EXPECT_TRUE(peer->wait_closed(5000ms));
    auto ended = test::next_broadcast(rt_, *events_, 10000ms);
    ASSERT_TRUE(ended && std::holds_alternative<DeviceEvent::Disconnected>(ended->kind));
    EXPECT_FALSE(controller_->is_connected());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM connection_log WHERE device_id = 'phone-1' AND disconnected_at IS NOT NULL"),
              1);
}

}  // namespace
}  // namespace moxu
