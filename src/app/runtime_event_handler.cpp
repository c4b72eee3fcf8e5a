#include "app/runtime_event_handler.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/clipboard_item.h"
#include "core/log.h"
#include "core/text.h"

namespace moxu::app {
namespace {

struct Visitor {
    const RuntimeEventContext& context;

    asio::awaitable<void> connected(const DeviceConnection& device) const {
        LOG_INFO("╔════════════════════════════════════════╗");
        LOG_INFO("║  📱 DEVICE CONNECTED                   ║");
        LOG_INFO("╚════════════════════════════════════════╝");
        LOG_INFO("   Device: {}", device.device_name);
        LOG_INFO("   Android: {}", device.android_version);
        LOG_INFO("   App: {}", device.app_version);
        LOG_INFO("");

        // The address the phone reached may have changed in the settings since the start.
        std::string address = context.server_address;
        uint16_t port = context.server_port;
        if (auto reloaded = context.settings->load_user_settings()) {
            if (reloaded->preferred_ip) {
                const std::string_view trimmed = trim_white_space(*reloaded->preferred_ip);
                if (!trimmed.empty()) address = std::string(trimmed);
            }
            port = reloaded->server_port;
        }
        const std::string reached = fmt::format("{}:{}", address, port);
        if (context.tray && context.tray->connection_info) {
            context.tray->connection_info(device.device_name, reached);
        } else {
            update_tray_connection_info(device.device_name, reached);
        }
        if (context.tray && context.tray->connection_state) context.tray->connection_state(true);
        co_return;
    }

    asio::awaitable<void> clipboard_text(std::string text) const {
        LOG_INFO("📋 Clipboard from Android: {} chars", utf8_length(text));
        auto written = co_await context.clipboard->set_clipboard(std::move(text));
        if (written) {
            LOG_INFO("✅ Clipboard synced to desktop");
        } else {
            LOG_WARN("⚠️ Failed to set clipboard: {}", written.error().message());
        }
    }
};

}  // namespace

void update_tray_connection_info(const std::string& device_name, const std::string& address) {
    LOG_DEBUG("Connection info: {} @ {}", device_name, address);
}

asio::awaitable<void> handle_runtime_event(DeviceEvent event, const RuntimeEventContext& context) {
    Visitor visit{context};
    if (auto* c = std::get_if<DeviceEvent::Connected>(&event.kind)) {
        co_await visit.connected(c->device);
    } else if (std::holds_alternative<DeviceEvent::Disconnected>(event.kind)) {
        LOG_INFO("📱 Device disconnected");
        LOG_INFO("");
        if (context.tray && context.tray->connection_state) context.tray->connection_state(false);
    } else if (auto* n = std::get_if<DeviceEvent::NoteText>(&event.kind)) {
        LOG_INFO("📝 Text message: {} chars", utf8_length(n->text.value()));
    } else if (auto* t = std::get_if<DeviceEvent::ClipboardText>(&event.kind)) {
        co_await visit.clipboard_text(t->text.value());
    } else if (auto* e = std::get_if<DeviceEvent::Error>(&event.kind)) {
        LOG_WARN("❌ Communication error: {}", e->text.value());
    }
}

}  // namespace moxu::app
