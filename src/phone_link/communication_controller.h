#pragma once

// The phone link's face towards the rest of the program: it owns the TCP server, turns the
// server's events into DeviceEvent values for the app event loop (recording each phone and each
// connection in the devices repository on the way) and sends the program's clipboard text to the
// connected phone.
//
// Trust: a phone that paired with the QR code's one-time session id is marked trusted in the
// known devices; the server lets only trusted phones come back without a fresh id.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/channels.h"
#include "core/wiped.h"
#include "core/result.h"
#include "database/devices_repository.h"
#include "phone_link/device_connection.h"
#include "phone_link/socket_server.h"

namespace moxu {

struct DeviceEvent {
    struct Connected {
        DeviceConnection device;  // without its pairing session id
        bool operator==(const Connected&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct NoteText {
        SharedSecretText text;
        bool operator==(const NoteText&) const = default;
    };
    struct ClipboardText {
        SharedSecretText text;
        bool operator==(const ClipboardText&) const = default;
    };
    struct Error {
        SharedSecretText text;
        bool operator==(const Error&) const = default;
    };

    std::variant<Connected, Disconnected, NoteText, ClipboardText, Error> kind;
    bool operator==(const DeviceEvent&) const = default;
};

inline constexpr size_t kDeviceEventCapacity = 128;

class CommunicationController {
public:
    // `port` is the server_port setting. Nothing is bound until start().
    explicit CommunicationController(uint16_t port, SocketServerOptions options = {});
    ~CommunicationController();
    CommunicationController(const CommunicationController&) = delete;
    CommunicationController& operator=(const CommunicationController&) = delete;

    // Attached once by the composition root; until then phones are neither recorded nor trusted.
    void set_repository(std::shared_ptr<database::DevicesRepository> repository);

    // A new receiver; it sees the events sent after this call.
    BroadcastReceiver<DeviceEvent> subscribe_device_events() const;

    // Binds the server and spawns the message loop on the runtime's workers; the caller spawns
    // nothing itself. A start while running does nothing. Error: the server's "Failed to bind
    // TCP listener". The loop lives until the server's event channel closes, which happens when
    // the controller is dropped; a lag of its receiver is logged and survived.
    asio::awaitable<Status> start();
    // Stops the server (disconnecting the phone, whose connection log row is then ended by the
    // loop). Never fails.
    asio::awaitable<void> stop();

    // Ends the phone's connection at the user's request; the message loop then ends its
    // connection log row and announces Disconnected. Error "No device connected" when there is
    // no phone, or the server's error when the stream could not be shut down cleanly (the
    // connection is closed all the same).
    asio::awaitable<Status> disconnect();

    // A phone is connected as far as the message loop has seen.
    bool is_connected() const;

    // Hands `text` to the phone link as a clipboard_sync message and returns at once: a phone
    // that stops reading never holds the caller. `done` hears the outcome once, at once when
    // nothing was handed over, else from the link's socket thread when the frame is written or
    // has failed (a runtime that shuts down first drops it unheard). Errors: "No device connected", "No active connection" (the server holds no
    // connection for that phone any more), "Failed to serialize message", "Failed to send
    // message" with the write's error (among them "Too many frames waiting to be sent" when the
    // phone's queue is full). Texts handed over one after the other from one thread reach the
    // phone in that order.
    void post_clipboard(std::string text, std::function<void(Status)> done);
    // The same, waiting for the outcome.
    asio::awaitable<Status> send_clipboard(std::string text);

    // The slot the QR code stores its session id in.
    const std::shared_ptr<PendingSessionId>& pending_session_id() const;
    // The bound port once started (tests ask for port 0).
    std::optional<uint16_t> local_port() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<SocketServer> server_;
};

}  // namespace moxu
