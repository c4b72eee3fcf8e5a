#include "phone_link/socket_server.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>


#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "core/text.h"
#include "phone_link/socket_frames.h"

namespace moxu {

using tcp = asio::ip::tcp;

namespace {

using asio::experimental::as_tuple;
constexpr auto kTuple = as_tuple(asio::use_awaitable);

constexpr std::string_view kConfirmation = R"(PLAIN:{"type":"CONNECTION_CONFIRMED"})";

void report_panic(std::exception_ptr e) {
    if (e) write_panic_log(e);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pending pairing session id

void PendingSessionId::store(std::string id) {
    std::lock_guard lock(mutex_);
    id_.emplace(std::move(id));
}

void PendingSessionId::clear() {
    std::lock_guard lock(mutex_);
    id_.reset();
}

bool PendingSessionId::is_pending() const {
    std::lock_guard lock(mutex_);
    return id_.has_value();
}

PendingSessionId::Check PendingSessionId::check_and_consume(const std::optional<std::string>& presented,
                                                           std::string* masked_pending) {
    std::lock_guard lock(mutex_);
    if (!id_) return Check::none_pending;
    if (masked_pending) *masked_pending = mask_session_id(**id_);
    if (!presented) return Check::absent_in_record;
    if (*presented != **id_) return Check::different;
    id_.reset();
    return Check::matched;
}

PendingSessionId::~PendingSessionId() = default;

std::string mask_session_id(std::string_view id) {
    size_t end = 0;
    for (int chars = 0; chars < 4 && end < id.size(); ++chars) end = next_char_boundary(id, end);
    return std::string(id.substr(0, end)) + "…";
}

// ---------------------------------------------------------------------------------------------
// Shared state

struct SocketServer::Connection {
    Connection(ConnectionId id_, tcp::socket s, std::string address_, std::string peer_)
        : id(id_),
          socket(std::move(s)),
          turn_passed(socket.get_executor(), 1),
          address(std::move(address_)),
          peer(std::move(peer_)) {}

    asio::any_io_executor executor() { return socket.get_executor(); }

    const ConnectionId id;
    // Asynchronous use of the socket and `closed` runs on the socket's executor, a strand of its
    // own. A writer may also send at once from its own thread (a non-blocking sendmsg on the
    // descriptor) while it holds the write turn and `write_mutex`, which closing takes too.
    tcp::socket socket;
    bool closed = false;

    // One frame at a time: the writer holding the turn owns the stream until its frame is
    // whole. Guarded by write_mutex, like the frame accounting below.
    std::mutex write_mutex;
    bool writable = true;      // false once the socket closed or a write broke the stream
    bool writing = false;      // someone holds the turn
    size_t turn_waiters = 0;   // writers waiting on the strand for it
    // Hands the turn to one waiting writer; used on the strand only.
    asio::experimental::channel<void(std::error_code, bool)> turn_passed;
    // Frames handed to write_frame and not finished yet, and their bytes.
    size_t queued_frames = 0;
    size_t queued_bytes = 0;

    const std::string address;  // the source address alone, for the waiting room's limit
    const std::string peer;     // address and port, for logs

    // The waiting room's view of the handshake, guarded by the server's mutex.
    const FrameClock::time_point accepted_at = FrameClock::now();
    std::optional<FrameClock::time_point> heard_at;  // when its first bytes were seen
    bool frame_read = false;                         // its whole handshake frame arrived
    // Taken out of the client slot by someone else (a newer phone, a failed write, stop).
    std::atomic<bool> retired{false};
    std::atomic<bool> disconnect_reported{false};
};

struct SocketServer::Shared {
    Shared(uint16_t port_, PairedBefore paired_, SocketServerOptions options_, std::shared_ptr<PendingSessionId> pending_)
        : port(port_), paired_before(std::move(paired_)), options(std::move(options_)), pending(std::move(pending_)) {}

    const uint16_t port;
    const PairedBefore paired_before;
    const SocketServerOptions options;
    const std::shared_ptr<PendingSessionId> pending;
    // The event channel closes when the server goes, not when the last of its tasks lets go of
    // this state: a task abandoned by a runtime that shuts down lets go only after the workers
    // are gone, and closing the channel then would wake the message loop on a pool that no
    // longer exists.
    class EventOutlet {
    public:
        void send(SocketEvent e) {
            std::lock_guard lock(mutex_);
            if (sender_) sender_->send(std::move(e));
        }
        BroadcastReceiver<SocketEvent> subscribe() const {
            std::lock_guard lock(mutex_);
            return sender_->subscribe();
        }
        void close() {
            std::optional<BroadcastSender<SocketEvent>> gone;
            std::lock_guard lock(mutex_);
            gone.swap(sender_);
        }

    private:
        mutable std::mutex mutex_;
        std::optional<BroadcastSender<SocketEvent>> sender_{std::in_place, kSocketEventCapacity};
    } events;
    std::atomic<ConnectionId> next_id{1};

    // Guards everything below; never held across a wait.
    mutable std::mutex mutex;
    bool running = false;
    asio::any_io_executor sockets;
    std::shared_ptr<tcp::acceptor> listener;
    std::optional<uint16_t> bound_port;
    std::shared_ptr<Connection> client;  // the phone: only an accepted handshake puts one here
    std::vector<std::shared_ptr<Connection>> handshaking;  // the waiting room, in arrival order

    // Connections closed for lack of room: the first of an interval is named in the log, the
    // rest are counted and summed up when the interval ends.
    struct CrowdNotice {
        FrameClock::time_point interval_end{};
        size_t closed_since = 0;
        bool summary_due = false;
    } crowd;

    bool is_running() const {
        std::lock_guard lock(mutex);
        return running;
    }
};

namespace {

using Shared = SocketServer::Shared;
using Connection = SocketServer::Connection;

// On the connection's strand.
void close_socket(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    std::lock_guard lock(c.write_mutex);
    c.writable = false;
    std::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.socket.close(ignored);
}

void close_later(const std::shared_ptr<Connection>& c) {
    asio::post(c->executor(), [c] { close_socket(*c); });
}

// Exactly one Disconnected per accepted connection, whoever notices the end first. Called with
// the server's lock held, as the connection leaves the slot: every change of the phone reaches
// the app in order, an old phone's Disconnected always before the next phone's Connected.
void report_disconnected_locked(Shared& s, Connection& c) {
    if (!c.disconnect_reported.exchange(true)) s.events.send(SocketEvent{c.id, SocketEvent::Disconnected{}});
}

// Takes the connection out of the slot, if it is there, and reports its end.
void leave_slot(Shared& s, const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(s.mutex);
    if (s.client == c) s.client.reset();
    report_disconnected_locked(s, *c);
}

// With write_mutex held: the turn goes to a writer waiting on the strand, or is free again.
void pass_turn_locked(const std::shared_ptr<Connection>& c) {
    if (c->turn_waiters == 0) {
        c->writing = false;
        return;
    }
    --c->turn_waiters;
    asio::post(c->executor(), [c] { c->turn_passed.try_send(std::error_code{}, true); });
}

class TurnHold {
public:
    explicit TurnHold(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    ~TurnHold() {
        std::lock_guard lock(c_->write_mutex);
        pass_turn_locked(c_);
    }
    TurnHold(const TurnHold&) = delete;
    TurnHold& operator=(const TurnHold&) = delete;

private:
    std::shared_ptr<Connection> c_;
};

// A failed or timed-out write leaves the stream in the middle of a frame: that connection
// leaves the slot and closes, and nothing more is written to it.
void break_stream_unlocked(Shared& s, const std::shared_ptr<Connection>& c) {
    c->retired = true;
    leave_slot(s, c);
    close_later(c);
}

void break_stream(Shared& s, const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard lock(c->write_mutex);
        c->writable = false;
    }
    break_stream_unlocked(s, c);
}

// On the connection's strand: waits for the turn unless the writer already holds it (its place
// in line was taken when the frame was handed over), then sends what is left of the frame, from
// `offset` on, under the write time-out.
asio::awaitable<Status> write_on_strand(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, std::string data,
                                        size_t offset, bool holding_turn) {
    if (!holding_turn) {
        auto [error, passed] = co_await c->turn_passed.async_receive(kTuple);
        if (error) co_return fail("No active connection");
    }
    TurnHold hold(c);
    {
        std::lock_guard lock(c->write_mutex);
        if (!c->writable) co_return fail("No active connection");
    }
    auto written = co_await write_frame_to(c->socket, data, s->options.timeouts.write_step, offset);
    if (!written) break_stream(*s, c);
    co_return written;
}

// How a frame handed over on the caller's thread fares there.
struct WriteStart {
    std::optional<Status> finished;  // written whole at once, or failed
    size_t sent = 0;                 // the frame's bytes already written
    bool holding_turn = false;       // else it waits in line for its turn
};

// A free turn and a socket buffer with room take the whole frame at once on the caller's own
// thread, without a hop to the connection's strand and back. Otherwise the frame takes its place
// in line here and now, so frames handed over one after the other leave in that order.
WriteStart start_write(Shared& s, const std::shared_ptr<Connection>& c, std::string_view data) {
    std::unique_lock lock(c->write_mutex);
    if (!c->writable) return {fail("No active connection")};
    if (c->writing) {
        ++c->turn_waiters;
        return {};
    }
    c->writing = true;
    auto now = write_frame_now(c->socket.native_handle(), data);
    if (now && *now == frame_size(data)) {
        pass_turn_locked(c);
        return {ok()};
    }
    if (!now) {
        c->writable = false;
        pass_turn_locked(c);
        lock.unlock();
        break_stream_unlocked(s, c);
        return {fail(std::move(now).error())};
    }
    return {std::nullopt, *now, true};
}

// Writes one frame from any thread and waits until it is written or failed.
asio::awaitable<Status> write_frame_on(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, std::string data) {
    WriteStart start = start_write(*s, c, data);
    if (start.finished) co_return std::move(*start.finished);
    co_return co_await asio::co_spawn(c->executor(),
                                      write_on_strand(s, c, std::move(data), start.sent, start.holding_turn),
                                      asio::use_awaitable);
}

// Runs on the blocking pool: the check may read the database.
asio::awaitable<bool> ask_paired_before(std::shared_ptr<Shared> s, std::string device_id) {
    try {
        co_return s->paired_before(device_id);
    } catch (const std::exception& e) {
        LOG_WARN("Failed to look up known devices: {}", e.what());
        co_return false;
    }
}

asio::awaitable<bool> paired_before(std::shared_ptr<Shared> s, const std::string& device_id) {
    if (!s->paired_before) co_return false;
    // A named task: g++ 12 mishandles lambdas with captured strings handed to coroutines.
    auto task = ask_paired_before(s, device_id);
    const bool known = co_await asio::co_spawn(Runtime::current().blocking_executor(), std::move(task), asio::use_awaitable);
    co_return known;
}

// Waits for the newcomer's first bytes, so that the waiting room knows at once that it speaks.
// Nothing is read: the frame read takes the bytes.
asio::awaitable<Status> wait_first_bytes(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c,
                                         FrameClock::time_point deadline) {
    {
        std::lock_guard lock(s->mutex);
        if (c->heard_at) co_return ok();
    }
    std::error_code ec;
    if (c->socket.available(ec) == 0 && !ec) {
        const auto left = std::max(FrameClock::duration::zero(), deadline - FrameClock::now());
        FrameDeadline bound(c->executor(), std::min(s->options.timeouts.read_step, left));
        auto [waited] =
            co_await c->socket.async_wait(tcp::socket::wait_read, asio::bind_cancellation_slot(bound.slot(), kTuple));
        if (waited && bound.expired()) co_return fail("Timeout reading length");
        if (waited) co_return fail(socket_error(waited));
    }
    std::lock_guard lock(s->mutex);
    c->heard_at = FrameClock::now();
    co_return ok();
}

// accepted: the record; rejected: nullopt.
asio::awaitable<Result<std::optional<DeviceConnection>>> handshake(std::shared_ptr<Shared> s,
                                                                   std::shared_ptr<Connection> c) {
    LOG_DEBUG("Starting simplified handshake...");
    const auto deadline = c->accepted_at + s->options.timeouts.handshake_wait;
    MOXU_CO_TRY(co_await wait_first_bytes(s, c, deadline));
    MOXU_CO_TRY_ASSIGN(std::string payload, co_await read_frame_from(c->socket, s->options.timeouts.read_step, deadline));
    {
        // From here the connection only waits for its own verdict, which takes moments.
        std::lock_guard lock(s->mutex);
        c->frame_read = true;
    }
    MOXU_CO_TRY(check_utf8(payload));
    LOG_DEBUG("Device data received: {} bytes", payload.size());

    auto parsed = parse_device_connection(strip_plain_marker(payload));
    if (!parsed) co_return fail(std::move(parsed).error().context("Failed to parse device info"));
    DeviceConnection device = std::move(parsed).value();

    std::string masked_pending = "none";
    bool accepted = false;
    const auto check = s->pending->check_and_consume(device.session_id, &masked_pending);
    switch (check) {
        case PendingSessionId::Check::matched:
            LOG_INFO("✅ Session ID validated and consumed");
            accepted = true;
            break;
        case PendingSessionId::Check::different:
            break;
        case PendingSessionId::Check::absent_in_record:
            // Without the QR code's id only a phone that paired before may come back.
            accepted = co_await paired_before(s, device.device_id);
            if (accepted) LOG_WARN("⚠️ No session ID in handshake (old client) — accepted for compatibility");
            break;
        case PendingSessionId::Check::none_pending:
            accepted = co_await paired_before(s, device.device_id);
            break;
    }
    if (!accepted) {
        if (check == PendingSessionId::Check::different) {
            LOG_WARN("⚠️ Session ID mismatch — rejecting connection (expected={}, got={})", masked_pending,
                     mask_session_id(*device.session_id));
        } else {
            // No pending code to compare with, or none presented: what fails is the trust.
            LOG_WARN("⚠️ Not a trusted device and no valid Session ID — rejecting connection");
        }
        if (device.session_id) wipe_value(*device.session_id);
        co_return std::optional<DeviceConnection>{};
    }

    LOG_DEBUG("Device identified: {}", device.device_name);
    MOXU_CO_TRY(co_await write_frame_on(s, c, std::string(kConfirmation)));
    LOG_DEBUG("Handshake completed successfully!");
    co_return std::optional<DeviceConnection>(std::move(device));
}

asio::awaitable<Status> listen_for_messages(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c) {
    LOG_DEBUG("Listening for messages...");
    for (;;) {
        if (!s->is_running()) co_return ok();
        const auto frame_deadline = FrameClock::now() + s->options.timeouts.message_wait;
        Result<TextFrame> frame = co_await read_text_frame_from(c->socket, s->options.timeouts.read_step, frame_deadline);
        const bool too_long = !frame && FrameClock::now() >= frame_deadline;
        if (too_long) {
            LOG_WARN("Heartbeat timeout - connection lost");
            co_return ok();
        }
        if (!frame) {
            // A connection the server took away reads as gone, not as a socket fault.
            const std::string reason = c->retired ? std::string("No active connection") : frame.error().message();
            // A phone that leaves (closes, resets, or was replaced) is the normal end of a connection.
            if (c->retired || is_normal_end(frame.error())) LOG_INFO("Connection ended: {}", reason);
            else LOG_ERROR("Error receiving data: {}", reason);
            co_return ok();
        }
        MOXU_CO_TRY(check_utf8(frame->text, frame->marked ? kPlainMarker.size() : 0));
        LOG_DEBUG("Message received: {} chars", frame->text.size());
        if (is_heartbeat(frame->text)) {
            LOG_DEBUG("Heartbeat received - sending response");
            MOXU_CO_TRY(co_await write_frame_on(s, c, std::string(kHeartbeatReply)));
            continue;
        }
        s->events.send(SocketEvent{c->id, SocketEvent::MessageReceived{SharedSecretText(std::move(frame->text))}});
    }
}

void leave_handshake(Shared& s, const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(s.mutex);
    std::erase(s.handshaking, c);
}

asio::awaitable<void> handle_connection(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c) {
    auto outcome = co_await handshake(s, c);
    leave_handshake(*s, c);
    if (!outcome) {
        // A connection closed to make room was counted then; its end says nothing new.
        if (c->retired) {
            LOG_DEBUG("Connection handling ended for {}: {}", c->peer, outcome.error().message());
        } else {
            LOG_ERROR("Connection handling error: {}", outcome.error().message());
        }
        close_socket(*c);
        co_return;
    }
    if (!*outcome) {
        close_socket(*c);
        LOG_INFO("Client disconnected");
        co_return;
    }
    DeviceConnection device = std::move(**outcome);

    std::shared_ptr<Connection> replaced;
    {
        std::lock_guard lock(s->mutex);
        if (!s->running) {
            close_socket(*c);
            co_return;
        }
        replaced = std::exchange(s->client, c);
        if (replaced) {
            replaced->retired = true;
            report_disconnected_locked(*s, *replaced);
        }
        LOG_INFO("Device connected: {}", device.device_name);
        s->events.send(SocketEvent{c->id, SocketEvent::Connected{std::move(device)}});
    }
    if (replaced) {
        LOG_WARN("Closing existing connection for new one");
        close_later(replaced);
    }

    auto loop = co_await listen_for_messages(s, c);
    if (!loop) LOG_WARN("Connection closed: {}", loop.error().message());

    leave_slot(*s, c);
    close_socket(*c);
    LOG_INFO("Client disconnected");
}

// Whether the waiting room takes `newcomer`, and whom it closes for it. Only connections that
// have not delivered their handshake frame can lose their place: one silent past its grace, or,
// for a newcomer that speaks at once, any silent one and one that started its frame and stalled
// past the grace. Speaking beats silence, then the address holding the most places gives one
// up, then the one silent (or stalled) longest goes. Without such a place the newcomer is
// closed; its address keeps at most its own share.
struct RoomVerdict {
    bool admitted = false;
    std::shared_ptr<Connection> evicted;
};

RoomVerdict make_room_locked(Shared& s, const Connection& newcomer) {
    auto& waiting = s.handshaking;
    const auto now = FrameClock::now();
    const auto grace = s.options.timeouts.silence_grace;
    const bool newcomer_speaks = newcomer.heard_at.has_value();
    const auto places_of = [&](const std::string& address) {
        return static_cast<size_t>(std::count_if(waiting.begin(), waiting.end(),
                                                 [&](const auto& w) { return w->address == address; }));
    };

    const bool address_full = places_of(newcomer.address) >= s.options.max_pending_per_address;
    if (!address_full && waiting.size() < s.options.max_pending_handshakes) return {true, nullptr};

    struct Rank {
        bool speaking;        // a silent one goes first
        size_t places;        // then the address holding more
        FrameClock::duration quiet;  // then the one quiet longest
    };
    const auto better_victim = [](const Rank& a, const Rank& b) {
        if (a.speaking != b.speaking) return !a.speaking;
        if (a.places != b.places) return a.places > b.places;
        return a.quiet > b.quiet;
    };
    auto victim = waiting.end();
    Rank victim_rank{};
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        const Connection& w = **it;
        if (w.frame_read) continue;
        if (address_full && w.address != newcomer.address) continue;
        const bool speaking = w.heard_at.has_value();
        const auto quiet = now - (speaking ? *w.heard_at : w.accepted_at);
        const bool may_go = speaking ? (newcomer_speaks && quiet >= grace) : (newcomer_speaks || quiet >= grace);
        if (!may_go) continue;
        const Rank rank{speaking, places_of(w.address), quiet};
        if (victim == waiting.end() || better_victim(rank, victim_rank)) {
            victim = it;
            victim_rank = rank;
        }
    }
    if (victim == waiting.end()) return {false, nullptr};
    auto evicted = std::move(*victim);
    waiting.erase(victim);
    return {true, std::move(evicted)};
}

asio::awaitable<void> sum_up_closings(std::shared_ptr<Shared> s, FrameClock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(kTuple);
    size_t closed = 0;
    {
        std::lock_guard lock(s->mutex);
        closed = std::exchange(s->crowd.closed_since, 0);
        s->crowd.summary_due = false;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s->options.timeouts.crowd_log_interval);
    if (closed > 0) {
        LOG_WARN("Too many connections waiting for a handshake - closed {} more in the last {} s", closed,
                 seconds.count());
    }
}

// A flood closes connections by the thousand: the log names the first of each interval and sums
// up the rest when the interval ends.
void tell_closed_for_room(const std::shared_ptr<Shared>& s, const std::string& peer) {
    bool name_it = false;
    bool arm_summary = false;
    FrameClock::time_point summary_at;
    asio::any_io_executor sockets;
    {
        std::lock_guard lock(s->mutex);
        sockets = s->sockets;
        auto& crowd = s->crowd;
        const auto now = FrameClock::now();
        if (now >= crowd.interval_end && !crowd.summary_due) {
            crowd.interval_end = now + s->options.timeouts.crowd_log_interval;
            name_it = true;
        } else {
            ++crowd.closed_since;
            arm_summary = !std::exchange(crowd.summary_due, true);
            summary_at = crowd.interval_end;
        }
    }
    if (name_it) LOG_WARN("Too many connections waiting for a handshake - closing {}", peer);
    if (arm_summary) asio::co_spawn(sockets, sum_up_closings(s, summary_at), report_panic);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Shared> s, std::shared_ptr<tcp::acceptor> listener) {
    std::error_code ec;
    LOG_INFO("Waiting for connections on port {}", listener->local_endpoint(ec).port());
    for (;;) {
        asio::any_io_executor sockets;
        {
            std::lock_guard lock(s->mutex);
            if (!s->running) co_return;
            sockets = s->sockets;
        }
        auto [accept_error, socket] =
            co_await listener->async_accept(asio::any_io_executor(asio::make_strand(sockets)), kTuple);
        if (accept_error) {
            if (!s->is_running() || !listener->is_open()) co_return;
            LOG_ERROR("Error accepting client: {}", socket_error(accept_error).message());
            co_await sleep_for(s->options.timeouts.accept_retry);
            continue;
        }

        // Small frames (heartbeats, confirmations) leave at once instead of waiting for the
        // acknowledgement of the previous segment.
        socket.set_option(tcp::no_delay(true), ec);
        // Frame reads and writes try the socket at once before they arm a timer.
        socket.non_blocking(true, ec);
        // A phone sends its handshake right after connecting: bytes that are here already set
        // it apart from a silent stranger before it needs a place.
        const bool speaks = socket.available(ec) > 0;
        const auto remote = socket.remote_endpoint(ec);
        std::string address = ec ? std::string("unknown") : remote.address().to_string();
        std::string peer = ec ? address : fmt::format("{}:{}", address, remote.port());
        auto c = std::make_shared<Connection>(s->next_id.fetch_add(1), std::move(socket), std::move(address),
                                              std::move(peer));
        if (speaks) c->heard_at = c->accepted_at;

        bool stopped = false;
        RoomVerdict verdict;
        {
            std::lock_guard lock(s->mutex);
            if (!s->running) {
                stopped = true;
            } else {
                verdict = make_room_locked(*s, *c);
                if (verdict.admitted) s->handshaking.push_back(c);
            }
        }
        if (stopped) {
            close_later(c);
            co_return;
        }
        if (verdict.evicted) {
            tell_closed_for_room(s, verdict.evicted->peer);
            verdict.evicted->retired = true;
            close_later(verdict.evicted);
        }
        if (!verdict.admitted) {
            tell_closed_for_room(s, c->peer);
            c->retired = true;
            close_later(c);
            continue;
        }
        LOG_DEBUG("New connection from {}", c->peer);
        asio::co_spawn(c->executor(), handle_connection(s, c), report_panic);
    }
}

// The kernel hands a new connection to the accept loop only once its first bytes are there, or
// after `delay` without any: a phone, which speaks at once, never queues behind strangers who
// hold connections open in silence, and those reach the waiting room already that old. Best
// effort: without it the waiting room alone sorts them out.
void hold_back_silent_connections(tcp::acceptor& listener, std::chrono::seconds delay) {
#ifdef TCP_DEFER_ACCEPT
    const int seconds = static_cast<int>(delay.count());
    if (seconds > 0 &&
        ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
        LOG_DEBUG("Silent connections are not held back: {}", os_error(errno).message());
    }
#else
    (void)listener;
    (void)delay;
#endif
}

asio::awaitable<void> close_listener(std::shared_ptr<tcp::acceptor> listener) {
    std::error_code ignored;
    listener->close(ignored);
    co_return;
}

asio::awaitable<Status> disconnect_on_strand(std::shared_ptr<Connection> c) {
    std::error_code ec;
    if (c->closed) {
        ec = asio::error::bad_descriptor;
    } else {
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    if (ec) {
        close_socket(*c);
        co_return fail(socket_error(ec).context("Failed to shutdown TCP stream"));
    }
    LOG_INFO("Client disconnected manually");
    close_socket(*c);
    co_return ok();
}

// A phone that stops reading must not make the program hold every frame sent meanwhile: the
// frames waiting for their turn are bounded in count and bytes.
class QueuedFrame {
public:
    QueuedFrame(Connection& c, size_t bytes) : c_(c), bytes_(bytes) {}
    bool admit(const SocketServerOptions& o) {
        std::lock_guard lock(c_.write_mutex);
        if (c_.queued_frames >= o.max_queued_frames || c_.queued_bytes + bytes_ > o.max_queued_bytes) return false;
        ++c_.queued_frames;
        c_.queued_bytes += bytes_;
        admitted_ = true;
        return true;
    }
    ~QueuedFrame() {
        if (!admitted_) return;
        std::lock_guard lock(c_.write_mutex);
        --c_.queued_frames;
        c_.queued_bytes -= bytes_;
    }
    QueuedFrame(const QueuedFrame&) = delete;
    QueuedFrame& operator=(const QueuedFrame&) = delete;

private:
    Connection& c_;
    const size_t bytes_;
    bool admitted_ = false;
};

asio::awaitable<Status> queue_write(std::shared_ptr<Shared> s, std::shared_ptr<Connection> c, std::string data) {
    if (!c) co_return fail("No active connection");
    QueuedFrame place(*c, data.size());
    if (!place.admit(s->options)) co_return fail("Too many frames waiting to be sent");
    // `c` stays ours: the place in the queue is given back to it after the write.
    co_return co_await write_frame_on(s, c, std::move(data));
}

// Hands the frame over and returns; `done` hears the outcome once, perhaps before this returns.
// The caller never waits for the phone.
void post_write(const std::shared_ptr<Shared>& s, std::shared_ptr<Connection> c, std::string data,
                std::function<void(Status)> done) {
    const auto tell = [&done](Status outcome) {
        if (done) done(std::move(outcome));
    };
    if (!c) return tell(fail("No active connection"));
    auto place = std::make_shared<QueuedFrame>(*c, data.size());
    if (!place->admit(s->options)) return tell(fail("Too many frames waiting to be sent"));
    WriteStart start = start_write(*s, c, data);
    if (start.finished) {
        place.reset();
        return tell(std::move(*start.finished));
    }
    // The place in the queue is given back with the frame, before the caller hears of it.
    auto finish = [c, place = std::move(place), done = std::move(done)](std::exception_ptr e, Status written) mutable {
        place.reset();
        if (e) {
            report_panic(e);
            written = fail("No active connection");
        }
        if (done) done(std::move(written));
    };
    asio::co_spawn(c->executor(), write_on_strand(s, c, std::move(data), start.sent, start.holding_turn),
                   std::move(finish));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SocketServer

SocketServer::SocketServer(uint16_t port, PairedBefore paired_before, SocketServerOptions options)
    : pending_(std::make_shared<PendingSessionId>()),
      shared_(std::make_shared<Shared>(port, std::move(paired_before), std::move(options), pending_)) {}

SocketServer::~SocketServer() {
    shared_->events.close();
    // The tasks share the state; closing everything lets them end on their own.
    std::shared_ptr<tcp::acceptor> listener;
    std::shared_ptr<Connection> client;
    std::vector<std::shared_ptr<Connection>> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->running = false;
        listener = std::move(shared_->listener);
        client = std::move(shared_->client);
        waiting = std::move(shared_->handshaking);
    }
    if (listener) {
        asio::post(listener->get_executor(), [listener] {
            std::error_code ignored;
            listener->close(ignored);
        });
    }
    if (client) {
        client->retired = true;
        close_later(client);
    }
    for (auto& c : waiting) close_later(c);
}

asio::awaitable<Status> SocketServer::start() {
    auto& s = *shared_;
    std::shared_ptr<tcp::acceptor> listener;
    {
        std::lock_guard lock(s.mutex);
        if (s.running) co_return ok();

        auto sockets = Runtime::current().socket_executor();
        listener = std::make_shared<tcp::acceptor>(asio::any_io_executor(asio::make_strand(sockets)));
        std::error_code ec;
        const auto address = asio::ip::make_address(s.options.bind_address, ec);
        if (ec) co_return fail(Error(ec.message()).context("Failed to bind TCP listener"));
        const tcp::endpoint endpoint(address, s.port);
        listener->open(endpoint.protocol(), ec);
        if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener->bind(endpoint, ec);
        if (!ec) listener->listen(128, ec);
        if (ec) co_return fail(socket_error(ec).context("Failed to bind TCP listener"));
        hold_back_silent_connections(*listener, s.options.timeouts.silent_accept_delay);

        LOG_INFO("Socket server listening on port {}", s.port);
        s.listener = listener;
        s.bound_port = listener->local_endpoint(ec).port();
        s.sockets = sockets;
        s.running = true;
    }
    asio::co_spawn(listener->get_executor(), accept_loop(shared_, listener), report_panic);
    co_return ok();
}

asio::awaitable<void> SocketServer::stop() {
    std::shared_ptr<tcp::acceptor> listener;
    std::vector<std::shared_ptr<Connection>> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->running = false;
        listener = std::move(shared_->listener);
        shared_->bound_port.reset();
        waiting = std::move(shared_->handshaking);
        shared_->handshaking.clear();
    }
    // A stopped server accepts nobody: a connection let in now could still pair.
    if (listener) co_await asio::co_spawn(listener->get_executor(), close_listener(listener), asio::use_awaitable);
    for (auto& c : waiting) {
        c->retired = true;
        close_later(c);
    }
    auto disconnected = co_await disconnect_client();
    if (!disconnected) LOG_WARN("Failed to disconnect client cleanly: {}", disconnected.error().message());
    LOG_INFO("Socket server stopped");
}

asio::awaitable<Status> SocketServer::disconnect_client() {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(shared_->mutex);
        c = std::exchange(shared_->client, nullptr);
        if (c) {
            c->retired = true;
            report_disconnected_locked(*shared_, *c);
        }
    }
    if (!c) co_return ok();
    co_return co_await asio::co_spawn(c->executor(), disconnect_on_strand(c), asio::use_awaitable);
}

asio::awaitable<Status> SocketServer::write_frame(std::string data) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(shared_->mutex);
        c = shared_->client;
    }
    co_return co_await queue_write(shared_, std::move(c), std::move(data));
}

asio::awaitable<Status> SocketServer::write_frame(ConnectionId connection, std::string data) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->client && shared_->client->id == connection) c = shared_->client;
    }
    co_return co_await queue_write(shared_, std::move(c), std::move(data));
}

void SocketServer::post_frame(ConnectionId connection, std::string data, std::function<void(Status)> done) {
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->client && shared_->client->id == connection) c = shared_->client;
    }
    post_write(shared_, std::move(c), std::move(data), std::move(done));
}

std::optional<ConnectionId> SocketServer::client() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->client) return std::nullopt;
    return shared_->client->id;
}

bool SocketServer::is_running() const { return shared_->is_running(); }

std::optional<uint16_t> SocketServer::local_port() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->bound_port;
}

BroadcastReceiver<SocketEvent> SocketServer::subscribe() const { return shared_->events.subscribe(); }

}  // namespace moxu
