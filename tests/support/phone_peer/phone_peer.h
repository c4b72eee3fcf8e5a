#pragma once

// A stand-in phone app for the phone link, speaking the protocol from the outside over a real
// TCP connection to 127.0.0.1. Plain blocking sockets, nothing shared with the program's side.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu::test {

// What the phone tells about itself in its first frame.
struct PhoneIdentity {
    std::string device_id = "phone-1";
    std::string device_name = "Test Phone";
    std::string android_version = "14";
    std::string app_version = "2.3.0";
    std::optional<std::string> model;
    std::optional<std::string> manufacturer;
    std::optional<std::string> session_id;
    std::optional<std::string> public_key;
};

// The handshake object as compact JSON (no marker).
std::string handshake_json(const PhoneIdentity& phone);

// The length prefix the link puts in front of every text.
std::string frame_bytes(std::string_view payload);

inline constexpr std::string_view kConfirmationText = R"(PLAIN:{"type":"CONNECTION_CONFIRMED"})";
inline constexpr std::string_view kHeartbeatText = R"({"type":"Heartbeat"})";

class PhonePeer {
public:
    using Duration = std::chrono::milliseconds;

    // Opens a TCP connection to 127.0.0.1:port, from `source` (any 127.x.y.z address; the
    // kernel's choice when empty), so tests can play phones on several machines.
    static Result<PhonePeer> connect(uint16_t port, const std::string& source = {});

    PhonePeer(PhonePeer&& other) noexcept;
    PhonePeer& operator=(PhonePeer&& other) noexcept;
    PhonePeer(const PhonePeer&) = delete;
    PhonePeer& operator=(const PhonePeer&) = delete;
    ~PhonePeer();

    // Bytes as they are, no framing.
    Status send_raw(std::string_view bytes);
    // One frame holding `payload` exactly.
    Status send_frame(std::string_view payload);
    // One frame holding "PLAIN:" followed by `text`.
    Status send_text(std::string_view text);
    Status send_handshake(const PhoneIdentity& phone) { return send_frame(handshake_json(phone)); }
    Status send_heartbeat() { return send_frame(kHeartbeatText); }

    // The payload of the next frame. Errors: "timed out", "connection closed" (end of stream,
    // also inside a frame), or the socket error.
    Result<std::string> read_frame(Duration timeout);
    // Exactly `n` bytes as they arrive, length prefixes included.
    Result<std::string> read_raw(size_t n, Duration timeout);

    // Sends the handshake and waits for the answer: true when confirmed, false when the program
    // closed the connection without one.
    Result<bool> pair(const PhoneIdentity& phone, Duration timeout = Duration(5000));

    // Waits until the program closes the connection, dropping whatever arrives meanwhile. True on
    // end of stream (or a reset), false when the time runs out first.
    bool wait_closed(Duration timeout);
    // True when nothing has arrived and the connection is still open after `wait`.
    bool stays_quiet(Duration wait);

    void shutdown_send();
    void close();
    int fd() const { return fd_; }

private:
    explicit PhonePeer(int fd) : fd_(fd) {}
    // Fills `out` with exactly n bytes; "timed out" when the deadline passes first.
    Status read_exact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
};

}  // namespace moxu::test
