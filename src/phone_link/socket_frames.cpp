#include "phone_link/socket_frames.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace moxu {
namespace {

using asio::experimental::as_tuple;
constexpr auto kTuple = as_tuple(asio::use_awaitable);

template <typename Buffer, size_t N>
void consume(std::array<Buffer, N>& buffers, size_t n) {
    for (auto& b : buffers) {
        const size_t step = std::min(n, b.size());
        b += step;
        n -= step;
    }
}

template <typename Buffer, size_t N>
size_t total_size(const std::array<Buffer, N>& buffers) {
    size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    return total;
}

// On a non-blocking socket, what can move at once moves without a timer: a stream of small
// frames mostly needs no wait at all. What is left waits under the deadline.
template <size_t N>
asio::awaitable<std::optional<std::error_code>> read_bounded(asio::ip::tcp::socket& socket,
                                                             std::array<asio::mutable_buffer, N> buffers,
                                                             FrameClock::duration timeout) {
    if (socket.non_blocking() && total_size(buffers) > 0) {
        std::error_code ec;
        const size_t n = socket.read_some(buffers, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        if (!ec) consume(buffers, n);
    }
    if (total_size(buffers) == 0) co_return std::error_code{};
    FrameDeadline deadline(socket.get_executor(), timeout);
    auto [ec, n] = co_await asio::async_read(socket, buffers, asio::bind_cancellation_slot(deadline.slot(), kTuple));
    // The time may run out just as the bytes arrive; what arrived counts.
    if (ec && deadline.expired()) co_return std::nullopt;
    co_return ec;
}

// The step's own bound, shortened to what is left of the whole frame's.
FrameClock::duration step_bound(FrameClock::duration step, FrameClock::time_point frame_deadline) {
    if (frame_deadline == FrameClock::time_point::max()) return step;
    const auto left = frame_deadline - FrameClock::now();
    return std::max(FrameClock::duration::zero(), std::min(step, left));
}

}  // namespace

FrameDeadline::FrameDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration timeout)
    : timer_(executor, timeout), state_(std::make_shared<State>()) {
    // The handler may run after this object is gone (a cancelled wait still completes); it
    // signals only while the operation it guards is still waiting.
    timer_.async_wait([state = state_](std::error_code ec) {
        if (ec || state->finished) return;
        state->expired = true;
        state->signal.emit(asio::cancellation_type::terminal);
    });
}

FrameDeadline::~FrameDeadline() {
    state_->finished = true;
    timer_.cancel();
}

bool is_normal_end(const Error& error) {
    return error.message() == kClosedByPeer || error.has_native_code(ECONNRESET);
}

Error socket_error(const std::error_code& ec) {
    if (ec == asio::error::eof) return Error("early eof");
    if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
        return os_error(ec.value());
    }
    return Error(ec.message(), ec.value());
}

namespace {

uint32_t decode_length(const std::array<unsigned char, 4>& b) {
    return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

// Reads the length, then the payload: its first `head.size()` bytes into `head` and the rest
// into `body`, in one scattered read.
asio::awaitable<Result<uint32_t>> read_frame_parts(asio::ip::tcp::socket& socket, FrameClock::duration step_timeout,
                                                   FrameClock::time_point frame_deadline,
                                                   std::array<char, kPlainMarker.size()>& head, size_t& head_size,
                                                   std::string& body) {
    std::array<unsigned char, 4> length_bytes{};
    auto length_read = co_await read_bounded(socket, std::array<asio::mutable_buffer, 1>{asio::buffer(length_bytes)},
                                             step_bound(step_timeout, frame_deadline));
    if (!length_read) co_return fail("Timeout reading length");
    // The end of the stream between two frames is the phone closing the connection, not a fault.
    if (*length_read == asio::error::eof) co_return fail(Error(std::string(kClosedByPeer)));
    if (*length_read) co_return fail(socket_error(*length_read));

    const uint32_t length = decode_length(length_bytes);
    if (length == 0 || length > kMaxFrameLength) co_return fail(fmt::format("Invalid data length: {}", length));

    head_size = std::min<size_t>(length, head.size());
    body.resize(length - head_size);
    std::array<asio::mutable_buffer, 2> parts{asio::buffer(head.data(), head_size), asio::buffer(body)};
    auto payload_read = co_await read_bounded(socket, parts, step_bound(step_timeout, frame_deadline));
    if (!payload_read) co_return fail("Timeout reading data");
    if (*payload_read) co_return fail(socket_error(*payload_read));

    LOG_DEBUG("Data received: {} bytes", length);
    co_return length;
}

}  // namespace

asio::awaitable<Result<TextFrame>> read_text_frame_from(asio::ip::tcp::socket& socket, FrameClock::duration step_timeout,
                                                        FrameClock::time_point frame_deadline) {
    std::array<char, kPlainMarker.size()> head{};
    size_t head_size = 0;
    TextFrame frame;
    MOXU_CO_TRY(co_await read_frame_parts(socket, step_timeout, frame_deadline, head, head_size, frame.text));
    frame.marked = std::string_view(head.data(), head_size) == kPlainMarker;
    if (!frame.marked) frame.text.insert(0, head.data(), head_size);
    co_return frame;
}

asio::awaitable<Result<std::string>> read_frame_from(asio::ip::tcp::socket& socket, FrameClock::duration step_timeout,
                                                     FrameClock::time_point frame_deadline) {
    std::array<char, kPlainMarker.size()> head{};
    size_t head_size = 0;
    std::string payload;
    MOXU_CO_TRY(co_await read_frame_parts(socket, step_timeout, frame_deadline, head, head_size, payload));
    payload.insert(0, head.data(), head_size);
    co_return payload;
}

namespace {

std::array<unsigned char, 4> encode_length(std::string_view data) {
    const auto length = static_cast<uint32_t>(data.size());
    return {static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>((length >> 8) & 0xff),
            static_cast<unsigned char>((length >> 16) & 0xff), static_cast<unsigned char>((length >> 24) & 0xff)};
}

}  // namespace

Result<size_t> write_frame_now(int fd, std::string_view data, size_t offset) {
    const auto length_bytes = encode_length(data);
    std::array<asio::const_buffer, 2> frame{asio::buffer(length_bytes), asio::buffer(data.data(), data.size())};
    consume(frame, offset);
    iovec parts[2];
    int count = 0;
    for (const auto& b : frame) {
        if (b.size() == 0) continue;
        parts[count].iov_base = const_cast<void*>(b.data());
        parts[count].iov_len = b.size();
        ++count;
    }
    if (count == 0) return offset;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        // MSG_NOSIGNAL: a phone that went away is an error to report, not a signal that ends us.
        const ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return offset + static_cast<size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return offset;
        return fail(os_error(errno));
    }
}

asio::awaitable<Status> write_frame_to(asio::ip::tcp::socket& socket, std::string_view data,
                                       std::chrono::steady_clock::duration step_timeout, size_t offset) {
    const auto length_bytes = encode_length(data);
    std::array<asio::const_buffer, 2> frame{asio::buffer(length_bytes), asio::buffer(data.data(), data.size())};
    consume(frame, offset);
    const size_t total = total_size(frame);

    // As with reads: what the socket takes at once needs no timer.
    size_t written = 0;
    if (socket.non_blocking()) {
        std::error_code ec;
        written = socket.write_some(frame, ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return fail(socket_error(ec));
        if (ec) written = 0;
        consume(frame, written);
    }
    if (written < total) {
        FrameDeadline deadline(socket.get_executor(), step_timeout);
        auto [ec, more] =
            co_await asio::async_write(socket, frame, asio::bind_cancellation_slot(deadline.slot(), kTuple));
        written += more;
        // The time may run out just as the last bytes leave; what was written counts.
        if (ec && deadline.expired()) {
            co_return fail(offset + written < length_bytes.size() ? "Timeout writing length" : "Timeout writing data");
        }
        if (ec) co_return fail(socket_error(ec));
    }
    // A TCP stream keeps nothing back, so there is nothing to flush.
    co_return ok();
}

Status check_utf8(std::string_view bytes, size_t first_byte) {
    const size_t at = find_invalid_utf8(bytes);
    if (at == std::string_view::npos) return ok();
    if (decode_utf8_at(bytes, at).truncated) {
        return fail(fmt::format("incomplete utf-8 byte sequence at byte {}", first_byte + at));
    }
    return fail(fmt::format("invalid utf-8 sequence at byte {}", first_byte + at));
}

std::string_view strip_plain_marker(std::string_view text) {
    if (text.starts_with(kPlainMarker)) text.remove_prefix(kPlainMarker.size());
    return text;
}

bool is_heartbeat(std::string_view text) {
    // One pass for both spellings: find their common tail, then look at the two bytes before it.
    constexpr std::string_view kTail = R"(ype":"Heartbeat")";
    for (size_t at = text.find(kTail, 2); at != std::string_view::npos; at = text.find(kTail, at + 1)) {
        if (text[at - 2] == '"' && (text[at - 1] == 't' || text[at - 1] == 'T')) return true;
    }
    return false;
}

}  // namespace moxu
