#pragma once

// The pairing window: a fresh QR code with the address and port it announces, the choice of
// network address among the machine's adapters, the connection details for the clipboard, and a
// five-minute countdown after which it closes. One window at a time; main thread only.
//
// Every code the window shows makes a new session id the pending one, so only the code shown
// last pairs. Without any usable address the window says so instead of announcing one.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "phone_link/network_interface_service.h"
#include "phone_link/socket_server.h"
#include "themes/themes.h"

namespace moxu {

class CommunicationController;

// Whether a phone was connected when the window was asked for; not updated while it is open.
struct ConnectionWindowArgs {
    bool connected = false;
};

using InterfaceLister = std::function<Result<std::vector<NetworkInterface>>()>;

struct ConnectionWindowServices {
    std::shared_ptr<const LocalizationManager> localization;
    std::shared_ptr<ThemeManager> themes;
    // Null: the settings cannot be read (port 8889, a choice of network is not kept).
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<PendingSessionId> pending;
    // Ends the phone's connection for the Disconnect button; null leaves the phone connected.
    std::shared_ptr<CommunicationController> controller;
    InterfaceLister list_interfaces = [] { return NetworkInterfaceService::list_interfaces(); };
    std::chrono::milliseconds countdown_interval{1000};
};

namespace connection_window {

inline constexpr uint32_t kCountdownSeconds = 300;
inline constexpr uint16_t kDefaultPort = 8889;
inline constexpr int kQrSide = 250;

// Opens the window and returns once it is shown. Error "GTK not initialized". A second call
// while the window is open only logs.
Status show_connection_window(ConnectionWindowServices services, ConnectionWindowArgs args);

// `connection.time_remaining` with "MM:SS".
std::string format_time_remaining(const LocalizationManager& localization, uint32_t minutes, uint32_t seconds);

// Refills the drop-down with one entry "{ip} ({name})" per adapter (ids "0", "1", ...) and
// selects the last entry whose address is `current`, else the first. Result the number of
// adapters; on a listing error nothing changes.
Result<size_t> fill_network_combo(GtkComboBoxText* combo, std::vector<NetworkInterface>& adapters,
                                  const std::string& current, const InterfaceLister& list_interfaces);

// A new code for `ip`:`port` (its new session id becomes the pending one) as a picture of
// kQrSide x `scale` pixels square, owned by the caller.
Result<GdkPixbuf*> build_qr_pixbuf(const std::string& ip, uint16_t port, PendingSessionId& pending, int scale = 1);

bool is_open();
// The open window, or null.
GtkWidget* window();

}  // namespace connection_window
}  // namespace moxu
