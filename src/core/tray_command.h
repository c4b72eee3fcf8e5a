#pragma once

// What the tray icon and its menu ask the main thread to do, and the two channels between the
// tray thread and the main thread: commands one way, menu-rebuild requests the other.
// Neither channel has a bound, so the tray thread never waits on a busy main thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/channels.h"

namespace moxu {

class TrayCommand {
public:
    // Declaration order is part of the contract: logs and tests name the variants.
    enum class Kind : uint8_t {
        ConnectDevice,
        Disconnect,
        ScreenCapture,
        ScreenCaptureFullScreen,
        ClipboardHistory,
        CapturesHistory,
        OpenCapture,  // carries a capture id
        Settings,
        About,
        Quit,
        CopyClipboard,  // carries the text to put on the clipboard
        UnlockTray,
        LockTray,
        OpenAutomationEditor,
    };

    // A command without payload. OpenCapture and CopyClipboard are made by their factories.
    explicit TrayCommand(Kind kind) : kind_(kind) {}
    static TrayCommand open_capture(std::string capture_id) { return {Kind::OpenCapture, std::move(capture_id)}; }
    static TrayCommand copy_clipboard(std::string text) { return {Kind::CopyClipboard, std::move(text)}; }

    // The payload may be clipboard text: it moves, never copies, and is wiped when it goes.
    TrayCommand(TrayCommand&& other) noexcept;
    TrayCommand& operator=(TrayCommand&& other) noexcept;
    TrayCommand(const TrayCommand&) = delete;
    TrayCommand& operator=(const TrayCommand&) = delete;
    ~TrayCommand();

    Kind kind() const { return kind_; }
    // The capture id of OpenCapture, the text of CopyClipboard, empty for the others.
    const std::string& payload() const { return payload_; }

private:
    TrayCommand(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::string payload_;
};

// "ConnectDevice", "OpenCapture", ...
std::string_view tray_command_name(TrayCommand::Kind kind);
// The command as logs show it: its name, and for OpenCapture the capture id in parentheses.
// The text of CopyClipboard never appears.
std::string describe_tray_command(const TrayCommand& command);

// The command channel: tray thread → local input poll.
using TrayCommandSender = MpscSender<TrayCommand>;
using TrayCommandReceiver = MpscReceiver<TrayCommand>;
std::pair<TrayCommandSender, TrayCommandReceiver> make_tray_command_channel();

// Puts the command at the end of the queue. A receiver that is gone drops it; never blocks.
void send_tray_command(TrayCommandSender& sender, TrayCommand command);
// The oldest waiting command, or nothing; never waits.
std::optional<TrayCommand> take_tray_command(TrayCommandReceiver& receiver);

// The rebuild channel: main thread (and tasks) → tray thread. A message carries nothing; it only
// asks for a menu built from fresh data.
struct RebuildRequest {};
using RebuildSender = MpscSender<RebuildRequest>;
using RebuildReceiver = MpscReceiver<RebuildRequest>;
std::pair<RebuildSender, RebuildReceiver> make_rebuild_channel();

// Asks for one rebuild; a tray thread that is gone drops the request silently.
void request_rebuild(RebuildSender& sender);
// Removes every waiting request; true when there was at least one (so any number merge into one).
bool take_all_rebuild_requests(RebuildReceiver& receiver);

}  // namespace moxu
