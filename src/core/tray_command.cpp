#include "core/tray_command.h"

#include "core/wiped.h"

namespace moxu {

TrayCommand::TrayCommand(TrayCommand&& other) noexcept : kind_(other.kind_), payload_(std::move(other.payload_)) {
    wipe_value(other.payload_);
}

TrayCommand& TrayCommand::operator=(TrayCommand&& other) noexcept {
    if (this != &other) {
        wipe_value(payload_);
        kind_ = other.kind_;
        payload_ = std::move(other.payload_);
        wipe_value(other.payload_);
    }
    return *this;
}

TrayCommand::~TrayCommand() { wipe_value(payload_); }

std::string_view tray_command_name(TrayCommand::Kind kind) {
    using K = TrayCommand::Kind;
    switch (kind) {
        case K::ConnectDevice: return "ConnectDevice";
        case K::Disconnect: return "Disconnect";
        case K::ScreenCapture: return "ScreenCapture";
        case K::ScreenCaptureFullScreen: return "ScreenCaptureFullScreen";
        case K::ClipboardHistory: return "ClipboardHistory";
        case K::CapturesHistory: return "CapturesHistory";
        case K::OpenCapture: return "OpenCapture";
        case K::Settings: return "Settings";
        case K::About: return "About";
        case K::Quit: return "Quit";
        case K::CopyClipboard: return "CopyClipboard";
        case K::UnlockTray: return "UnlockTray";
        case K::LockTray: return "LockTray";
        case K::OpenAutomationEditor: return "OpenAutomationEditor";
    }
    return "Unknown";
}

std::string describe_tray_command(const TrayCommand& command) {
    std::string out(tray_command_name(command.kind()));
    if (command.kind() == TrayCommand::Kind::OpenCapture) {
        out += '(';
        out += command.payload();
        out += ')';
    }
    return out;
}

std::pair<TrayCommandSender, TrayCommandReceiver> make_tray_command_channel() {
    return unbounded_channel<TrayCommand>();
}

void send_tray_command(TrayCommandSender& sender, TrayCommand command) {
    // The only failure is a receiver that is gone; the command is then dropped on purpose.
    (void)sender.try_send(std::move(command));
}

std::optional<TrayCommand> take_tray_command(TrayCommandReceiver& receiver) { return receiver.try_recv(); }

std::pair<RebuildSender, RebuildReceiver> make_rebuild_channel() { return unbounded_channel<RebuildRequest>(); }

void request_rebuild(RebuildSender& sender) {
    (void)sender.try_send(RebuildRequest{});
}

bool take_all_rebuild_requests(RebuildReceiver& receiver) {
    bool any = false;
    while (receiver.try_recv()) any = true;
    return any;
}

}  // namespace moxu
