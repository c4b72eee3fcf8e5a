#pragma once

// The program's end of the phone link: a TCP server that keeps one phone at a time, runs the
// handshake on each new connection, answers heartbeats itself and reports everything else as
// SocketEvent values on a broadcast channel.
//
// A newcomer waits in its handshake apart from the connected phone; only an accepted handshake
// replaces the phone. The waiting room is small and a phone speaks at once, so connections that
// stay silent give way to one that speaks: a stranger who floods the port with silent
// connections costs a bounded number of them and cannot keep the paired phone out. Reading and
// writing a connection are independent, so the program's sends never wait for the phone's next
// frame.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/channels.h"
#include "core/result.h"
#include "core/wiped.h"
#include "phone_link/device_connection.h"

namespace moxu {

// Identifies one accepted TCP connection for the lifetime of the server; never reused.
using ConnectionId = uint64_t;

struct SocketEvent {
    struct Connected {
        DeviceConnection device;
        bool operator==(const Connected&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct MessageReceived {
        SharedSecretText text;  // the frame text after the "PLAIN:" marker rule
        bool operator==(const MessageReceived&) const = default;
    };

    // The connection the event belongs to: a Disconnected of a phone that was already replaced
    // carries the old connection, so it is never taken for the current phone's.
    ConnectionId connection = 0;
    std::variant<Connected, Disconnected, MessageReceived> kind;

    bool is_connected() const { return std::holds_alternative<Connected>(kind); }
    bool is_disconnected() const { return std::holds_alternative<Disconnected>(kind); }
    bool is_message() const { return std::holds_alternative<MessageReceived>(kind); }
};

inline constexpr size_t kSocketEventCapacity = 128;

// The pairing session id that the last QR code announced. Shared with the QR code builder; the
// lock is never held across a wait.
class PendingSessionId {
public:
    // Replaces whatever id is still pending.
    void store(std::string id);
    void clear();
    bool is_pending() const;

    enum class Check {
        none_pending,      // no id is pending
        absent_in_record,  // an id is pending, the phone presented none
        matched,           // the phone presented the pending id, which is now consumed
        different,         // an id is pending, the phone presented another one
    };
    // Compares byte for byte and, on a match, removes the id, under one lock. `masked_pending`
    // receives the pending id shortened for a log line.
    Check check_and_consume(const std::optional<std::string>& presented, std::string* masked_pending);

    ~PendingSessionId();

private:
    mutable std::mutex mutex_;
    std::optional<WipedText> id_;
};

// A pairing id shortened for logs: its first 4 characters, then "…".
std::string mask_session_id(std::string_view id);

// Whether a device id completed a pairing before. It may touch the database, so it runs on the
// blocking pool. Absent: nobody paired before.
using PairedBefore = std::function<bool(const std::string& device_id)>;

struct SocketServerTimeouts {
    // Each step of a frame read (length, payload): the phone must send within it.
    std::chrono::steady_clock::duration read_step = std::chrono::seconds(30);
    // Each step of a frame write (length, payload).
    std::chrono::steady_clock::duration write_step = std::chrono::seconds(30);
    // The whole wait for one frame in the message loop.
    std::chrono::steady_clock::duration message_wait = std::chrono::seconds(300);
    // The whole wait for a newcomer's handshake frame: a place in the waiting room is scarce.
    std::chrono::steady_clock::duration handshake_wait = std::chrono::seconds(10);
    // A waiting connection that has not spoken yet keeps its place at least this long, so a
    // phone whose first bytes are still on their way is never closed for a newcomer.
    std::chrono::steady_clock::duration silence_grace = std::chrono::seconds(1);
    // A connection that has sent nothing is handed to the program only after this (the
    // kernel's deferred accept); one that speaks at once is handed over at once. Zero: at once.
    std::chrono::seconds silent_accept_delay = std::chrono::seconds(1);
    // Closings for lack of room are logged once, then summed up per this interval.
    std::chrono::steady_clock::duration crowd_log_interval = std::chrono::seconds(10);
    // The pause after a failed accept.
    std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(1);
};

struct SocketServerOptions {
    // The listening address; the phone reaches the program on every IPv4 interface.
    std::string bind_address = "0.0.0.0";
    SocketServerTimeouts timeouts;
    // Connections waiting in their handshake at once, in all and from one address. A newcomer
    // beyond either limit takes the place of a waiting connection that has been silent past its
    // grace (of that address, or of the address holding the most places), or is closed itself.
    // A newcomer that speaks at once also takes the place of one still silent, so a stranger
    // who keeps silent connections open cannot lock the paired phone out. A connection whose
    // whole handshake frame has arrived is never closed for a newcomer.
    size_t max_pending_handshakes = 8;
    size_t max_pending_per_address = 2;
    // Frames a sender may have waiting for their turn on the connection, and their bytes; a send
    // beyond either fails at once with "Too many frames waiting to be sent".
    size_t max_queued_frames = 64;
    size_t max_queued_bytes = 16u << 20;
};

class SocketServer {
public:
    // `port` is the server_port setting (0 picks a free port, for tests).
    SocketServer(uint16_t port, PairedBefore paired_before, SocketServerOptions options = {});
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Binds and starts the accept loop on the runtime's socket thread. A start while running does
    // nothing. Error "Failed to bind TCP listener" with the OS cause.
    asio::awaitable<Status> start();
    // Stops accepting, closes connections still in their handshake and disconnects the phone.
    // Never fails.
    asio::awaitable<void> stop();
    // Takes the phone out of the slot and closes it; Disconnected is sent for it. An empty slot
    // is a success with nothing done. Error "Failed to shutdown TCP stream" when the sending
    // direction cannot be shut down (the connection is closed all the same).
    asio::awaitable<Status> disconnect_client();

    // Writes one frame to the connected phone (the caller puts "PLAIN:" in front itself).
    // Never waits for the phone to send. Errors: "No active connection", "Timeout writing
    // length", "Timeout writing data", "Too many frames waiting to be sent" or the socket error;
    // a failed write closes that connection.
    asio::awaitable<Status> write_frame(std::string data);
    // Same, only if `connection` is still the connected phone; else "No active connection".
    asio::awaitable<Status> write_frame(ConnectionId connection, std::string data);
    // Hands one frame for `connection` over and returns at once: the caller never waits for the
    // phone. `done` hears the outcome once (the errors of write_frame), at once when the frame
    // cannot be taken, else from the link's socket thread once it is written or has failed; a
    // runtime that shuts down first drops it unheard. Frames handed over one after the other
    // from one thread leave in that order.
    void post_frame(ConnectionId connection, std::string data, std::function<void(Status)> done);

    // The connected phone's connection, if any (a look at the slot, nothing more).
    std::optional<ConnectionId> client() const;
    bool has_client() const { return client().has_value(); }
    bool is_running() const;
    // The port the listening socket is bound to, once started.
    std::optional<uint16_t> local_port() const;

    // A new receiver of the server's events; it sees only events sent after this call.
    BroadcastReceiver<SocketEvent> subscribe() const;
    const std::shared_ptr<PendingSessionId>& pending_session_id() const { return pending_; }

    struct Shared;
    struct Connection;

private:
    std::shared_ptr<PendingSessionId> pending_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace moxu
