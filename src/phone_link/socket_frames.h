#pragma once

// The phone link's frames: a 4-byte little-endian length, then that many bytes of UTF-8 text.
// These helpers move one frame over a socket and apply the text rules that every receiver
// shares. They run on the socket's own executor (a strand), never concurrently on one socket
// in the same direction. On a socket in non-blocking mode they first move what can move at once
// and arm a time bound only for what has to wait.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace moxu {

inline constexpr uint32_t kMaxFrameLength = 1'048'576;

// What the program answers to every heartbeat; fixed, so no JSON is built for it.
inline constexpr std::string_view kHeartbeatReply = R"(PLAIN:{"type":"HeartbeatResponse","status":"ok"})";
inline constexpr std::string_view kPlainMarker = "PLAIN:";

// The read error of a connection whose peer closed it between two frames.
inline constexpr std::string_view kClosedByPeer = "Connection closed by the phone";
// A read that ended because the phone left: it closed the connection between frames or reset it.
bool is_normal_end(const Error& error);

// A bound on one socket operation: when the time runs out first, that operation alone is
// cancelled (through its cancellation slot) and expired() turns true. Cancelling the whole socket
// instead would also break the other direction's operation: a read that times out would make a
// send in progress fail with "Operation canceled". Lives and dies on the socket's executor.
class FrameDeadline {
public:
    FrameDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration timeout);
    ~FrameDeadline();
    FrameDeadline(const FrameDeadline&) = delete;
    FrameDeadline& operator=(const FrameDeadline&) = delete;
    bool expired() const { return state_->expired; }
    asio::cancellation_slot slot() { return state_->signal.slot(); }

private:
    struct State {
        bool finished = false;
        bool expired = false;
        asio::cancellation_signal signal;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

using FrameClock = std::chrono::steady_clock;

// Reads one frame. Each of the two steps (length, payload) has its own bound, and the whole
// frame must arrive before `frame_deadline`; the caller tells the two apart by the clock.
asio::awaitable<Result<std::string>> read_frame_from(asio::ip::tcp::socket& socket,
                                                     FrameClock::duration step_timeout,
                                                     FrameClock::time_point frame_deadline = FrameClock::time_point::max());

// A frame as the message loop takes it: the text after the "PLAIN:" marker rule, and whether the
// marker was there. The payload is read in place: the marker goes into a buffer of its own, so
// the text needs no copy to lose it.
struct TextFrame {
    std::string text;
    bool marked = false;
};
asio::awaitable<Result<TextFrame>> read_text_frame_from(asio::ip::tcp::socket& socket, FrameClock::duration step_timeout,
                                                        FrameClock::time_point frame_deadline = FrameClock::time_point::max());

// Writes one frame holding `data`: the length and the payload in one gathered write (a small
// frame leaves in one segment), bounded by `step_timeout`. The error names the part that was
// still unwritten when the time ran out. The sender puts no upper limit on `data`. `offset` is
// how much of the frame (length bytes included) an earlier write_frame_now already sent.
asio::awaitable<Status> write_frame_to(asio::ip::tcp::socket& socket, std::string_view data,
                                       std::chrono::steady_clock::duration step_timeout, size_t offset = 0);

// What the socket `fd` takes at once of the frame holding `data`, from byte `offset` of the
// frame on, without waiting and from any thread: the frame's bytes sent so far (the length's
// four included), or the socket's error. A full socket buffer is no error.
Result<size_t> write_frame_now(int fd, std::string_view data, size_t offset = 0);

// The four length bytes plus the payload.
inline size_t frame_size(std::string_view data) { return data.size() + 4; }

// Strict UTF-8: any invalid sequence (overlong forms, surrogates, code points past U+10FFFF,
// truncated sequences) is an error naming the byte where it starts, counted from `first_byte`
// (the bytes' place in their frame).
Status check_utf8(std::string_view bytes, size_t first_byte = 0);

// One leading "PLAIN:" (case-sensitive, at the first byte) is removed; anything else stays.
std::string_view strip_plain_marker(std::string_view text);

// A plain search for `"type":"Heartbeat"` or `"Type":"Heartbeat"`, exactly as written.
bool is_heartbeat(std::string_view text);

// A socket error as the link reports it: end of stream is "early eof", an OS error keeps its
// errno as native code.
Error socket_error(const std::error_code& ec);

}  // namespace moxu
