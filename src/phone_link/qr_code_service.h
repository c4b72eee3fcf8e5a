#pragma once

// The pairing QR code: where the program listens, the one-time session the phone must present
// in its handshake and which machine it pairs with. Every code gets a new session id, which
// becomes the pending one before the code is drawn, so an older code stops pairing at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"
#include "phone_link/network_interface_service.h"
#include "phone_link/socket_server.h"

namespace moxu {

// The QR payload. Written as {"serverIp":…,"port":…,"sessionId":…,"machineId":…}, machineId
// left out when absent.
struct ConnectionInfo {
    std::string server_ip;
    uint16_t port = 8889;
    std::string session_id;
    std::optional<std::string> machine_id;
};

// 8-bit grey, one byte per pixel, rows top to bottom: 0 dark, 255 light.
struct GrayImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    uint8_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

// The name of the start-up code's file in the program's data folder.
inline constexpr std::string_view kQrCodeFileName = "qr_code.png";

namespace qr_code_service {

inline constexpr uint32_t kQuietZoneModules = 4;
inline constexpr uint32_t kMaxImageSide = 500;

// A random UUID v4, 36 lowercase characters.
std::string new_session_id();

// Compact JSON in the payload's key order. Error "Failed to serialize connection info".
Result<std::string> connection_info_json(const ConnectionInfo& info);

// Pixels per module for a symbol of `modules` per side: 500 / (modules + 8), at least 1.
uint32_t module_scale(uint32_t modules);

// A symbol of the smallest version that holds `data` at level M, drawn with a 4-module quiet
// zone. `version` receives the symbol's version. Error "Failed to create QR code".
Result<GrayImage> encode_qr(std::string_view data, int* version = nullptr);

// The ConnectionInfo's JSON as a QR image. Errors: "Failed to serialize connection info",
// "Failed to create QR code".
Result<GrayImage> generate_qr_code(const ConnectionInfo& info);

// A new code for the server at `server_ip`:`port`: a new session id stored as the pending one
// (replacing any still pending), this machine's id, then the image. On failure the id stays
// pending.
Result<GrayImage> generate_pairing_code(const std::string& server_ip, uint16_t port, PendingSessionId& pending);

// The image as an 8-bit grey PNG, readable by the owner only (mode 0600). The file is replaced
// whole or not at all. Error "Failed to save QR code image".
Status save_qr_code(const GrayImage& image, const std::filesystem::path& path);

// The PNG bytes save_qr_code writes.
Result<std::vector<uint8_t>> encode_gray_png(const GrayImage& image);

// Grey copied into red, green and blue; alpha 255. For the connection window.
RgbaImage to_rgba(const GrayImage& image);

// Where the start-up code is written: the program's roaming data folder, nothing when unknown.
std::optional<std::filesystem::path> qr_code_path();

}  // namespace qr_code_service

// The address the system would use to reach `probe_address` (no packet is sent: a UDP socket
// is only connected), as dotted IPv4 text. Error: the socket error.
inline constexpr std::string_view kRouteProbeAddress = "8.8.8.8";
Result<std::string> get_local_ip(std::string_view probe_address = kRouteProbeAddress);

// The address the start-up code announces: `preferred_ip` trimmed, when that leaves text; else
// the outgoing interface's address; else the best listed adapter's; else 127.0.0.1 with a
// warning, so the program starts on a machine without a route. Never an address not ours.
struct AddressSources {
    std::function<Result<std::string>()> local_ip = [] { return get_local_ip(); };
    std::function<Result<std::vector<NetworkInterface>>()> interfaces = [] {
        return NetworkInterfaceService::list_interfaces();
    };
};
std::string pairing_server_address(const std::optional<std::string>& preferred_ip, const AddressSources& sources = {});

}  // namespace moxu
