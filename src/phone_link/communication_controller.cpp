#include "phone_link/communication_controller.h"


#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/log.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "core/wiped.h"
#include "phone_link/message.h"
#include "phone_link/socket_frames.h"

namespace moxu {

namespace {

// Shared with the server's "paired before" question, which runs on the blocking pool.
class RepositorySlot {
public:
    void set(std::shared_ptr<database::DevicesRepository> r) {
        std::unique_lock lock(mutex_);
        repository_ = std::move(r);
    }
    std::shared_ptr<database::DevicesRepository> get() const {
        std::shared_lock lock(mutex_);
        return repository_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<database::DevicesRepository> repository_;
};

// The phone as the message loop knows it, with what was exchanged on its connection.
struct Link {
    ConnectionId connection = 0;
    DeviceConnection device;
    std::optional<int64_t> log_id;
    uint64_t sent = 0;
    uint64_t received = 0;
};

database::DeviceRecord record_of(const DeviceConnection& d) {
    return database::DeviceRecord{d.device_id, d.device_name, d.android_version, d.app_version};
}

}  // namespace

struct CommunicationController::State {
    std::shared_ptr<RepositorySlot> repository = std::make_shared<RepositorySlot>();
    BroadcastSender<DeviceEvent> device_events{kDeviceEventCapacity};

    // Guards the fields below; never held across a wait or a database call.
    mutable std::mutex mutex;
    std::optional<Link> link;
    bool running = false;
    bool starting = false;
};

namespace {

using State = CommunicationController::State;

template <typename E>
void send_event(State& s, E e) {
    s.device_events.send(DeviceEvent{std::move(e)});
}

void end_connection_log(State& s, const Link& link) {
    if (!link.log_id) return;
    auto repository = s.repository->get();
    if (!repository) return;
    if (auto ended = repository->end_connection_log(*link.log_id, link.sent, link.received); !ended) {
        LOG_WARN("Failed to log connection end: {}", ended.error().message());
    } else {
        LOG_DEBUG("Connection log ended: {}", *link.log_id);
    }
}

void on_connected(State& s, ConnectionId connection, DeviceConnection device) {
    LOG_INFO("Device connected: {}", device.device_name);

    // A phone replaced by a newer one never reports its end as the current phone's, so its row
    // is closed here.
    std::optional<Link> replaced;
    {
        std::lock_guard lock(s.mutex);
        if (s.link && s.link->connection != connection) replaced = std::exchange(s.link, std::nullopt);
    }
    if (replaced) end_connection_log(s, *replaced);

    // The server accepts a phone that presents a session id only when it is the pending one
    // (which it consumed) or, with none pending, when the phone is trusted already.
    const bool paired_with_code = device.session_id.has_value();
    if (device.session_id) wipe_value(*device.session_id);
    device.session_id.reset();

    std::optional<int64_t> log_id;
    if (auto repository = s.repository->get()) {
        LOG_DEBUG("Saving device {}", device.device_name);
        if (auto saved = repository->upsert_device(record_of(device)); !saved) {
            LOG_WARN("Failed to save device to database: {}", saved.error().message());
        } else {
            if (paired_with_code) {
                if (auto trusted = repository->mark_trusted(device.device_id); !trusted)
                    LOG_WARN("Failed to mark device as trusted: {}", trusted.error().message());
            }
            if (auto started = repository->start_connection_log(device.device_id); !started) {
                LOG_WARN("Failed to log connection start: {}", started.error().message());
            } else {
                log_id = *started;
                LOG_DEBUG("Connection log started: {}", *log_id);
            }
        }
    }

    {
        std::lock_guard lock(s.mutex);
        s.link = Link{connection, device, log_id, 0, 0};
    }
    send_event(s, DeviceEvent::Connected{std::move(device)});
}

void on_disconnected(State& s, ConnectionId connection, const std::weak_ptr<SocketServer>& weak_server) {
    std::optional<Link> ended;
    {
        std::lock_guard lock(s.mutex);
        if (s.link && s.link->connection != connection) {
            // The end of a connection that a newer phone already replaced.
            LOG_DEBUG("Earlier connection {} ended", connection);
            return;
        }
        ended = std::exchange(s.link, std::nullopt);
    }
    // The replaced phone's end can overtake the newer phone's Connected. When the server already
    // holds another phone, its Connected is on the way: the app sees one phone follow the other.
    bool replaced = false;
    if (auto server = weak_server.lock(); ended && server) {
        const auto current = server->client();
        replaced = current && *current != connection;
    }
    if (replaced) {
        LOG_DEBUG("Earlier connection {} replaced", connection);
    } else {
        LOG_INFO("Device disconnected");
    }
    if (ended) end_connection_log(s, *ended);
    if (!replaced) send_event(s, DeviceEvent::Disconnected{});
}

void on_message(State& s, ConnectionId connection, const std::string& text) {
    {
        std::lock_guard lock(s.mutex);
        if (s.link && s.link->connection == connection) ++s.link->received;
    }
    auto parsed = parse_message(text);
    if (!parsed) {
        const std::string error = parsed.error().message();
        LOG_ERROR("Failed to parse message: {}", error);
        send_event(s, DeviceEvent::Error{SharedSecretText("Message parse error: " + error)});
        return;
    }
    Message& m = *parsed;
    LOG_DEBUG("Message parsed: {}", log_name(m.type));
    if (auto valid = validate_message(m); !valid) {
        LOG_WARN("Invalid message: {}", valid.error().message());
        return;
    }
    switch (m.type) {
        case MessageType::ClipboardSync: {
            std::string t = m.payload.take_text().value_or(std::string());
            LOG_INFO("Clipboard: {} chars", t.size());
            send_event(s, DeviceEvent::ClipboardText{SharedSecretText(std::move(t))});
            break;
        }
        case MessageType::NoteSync: {
            std::string t = m.payload.take_text().value_or(std::string());
            LOG_INFO("Note: {} chars", t.size());
            send_event(s, DeviceEvent::NoteText{SharedSecretText(std::move(t))});
            break;
        }
        case MessageType::Error: {
            std::string t = m.payload.take_text().value_or(std::string());
            LOG_WARN("Error from device: {}", t);
            send_event(s, DeviceEvent::Error{SharedSecretText(std::move(t))});
            break;
        }
        case MessageType::Heartbeat:
            LOG_DEBUG("Heartbeat received (handled by server)");
            break;
        default:
            LOG_DEBUG("Other message type: {}", log_name(m.type));
            break;
    }
}

// After a lag the loop may have missed the end of the phone's connection: the server's slot
// tells whether the phone it knows is still there.
void reconcile_after_lag(State& s, const std::weak_ptr<SocketServer>& weak_server) {
    auto server = weak_server.lock();
    if (!server) return;
    const auto current = server->client();
    ConnectionId gone = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!s.link || (current && *current == s.link->connection)) return;
        gone = s.link->connection;
    }
    on_disconnected(s, gone, weak_server);
}

asio::awaitable<void> message_loop(std::shared_ptr<State> s, BroadcastReceiver<SocketEvent> events,
                                   std::weak_ptr<SocketServer> server) {
    LOG_INFO("Message processing loop started");
    for (;;) {
        auto got = co_await events.recv();
        if (auto* lagged = std::get_if<Lagged>(&got)) {
            LOG_WARN("Event receive error: channel lagged by {}", lagged->missed);
            reconcile_after_lag(*s, server);
            continue;
        }
        if (std::holds_alternative<Closed>(got)) {
            LOG_WARN("Event receive error: channel closed");
            break;
        }
        SocketEvent& e = std::get<SocketEvent>(got);
        if (auto* c = std::get_if<SocketEvent::Connected>(&e.kind)) {
            on_connected(*s, e.connection, std::move(c->device));
        } else if (e.is_disconnected()) {
            on_disconnected(*s, e.connection, server);
        } else if (auto* m = std::get_if<SocketEvent::MessageReceived>(&e.kind)) {
            on_message(*s, e.connection, m->text.value());
        }
    }
    LOG_INFO("Message processing loop ended");
}

}  // namespace

CommunicationController::CommunicationController(uint16_t port, SocketServerOptions options)
    : state_(std::make_shared<State>()) {
    LOG_INFO("Creating CommunicationController...");
    auto slot = state_->repository;
    PairedBefore trusted = [slot](const std::string& device_id) {
        auto repository = slot->get();
        if (!repository) return false;
        auto known = repository->is_trusted(device_id);
        if (!known) {
            LOG_WARN("Failed to look up known devices: {}", known.error().message());
            return false;
        }
        return *known;
    };
    server_ = std::make_shared<SocketServer>(port, std::move(trusted), std::move(options));
}

CommunicationController::~CommunicationController() = default;

void CommunicationController::set_repository(std::shared_ptr<database::DevicesRepository> repository) {
    state_->repository->set(std::move(repository));
    LOG_INFO("CommunicationController: database repository attached");
}

BroadcastReceiver<DeviceEvent> CommunicationController::subscribe_device_events() const {
    return state_->device_events.subscribe();
}

asio::awaitable<Status> CommunicationController::start() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running || state_->starting) co_return ok();
        state_->starting = true;
    }
    LOG_INFO("Starting CommunicationController...");
    // Subscribed before the server listens, so the loop sees the very first phone.
    auto events = server_->subscribe();
    auto started = co_await server_->start();
    {
        std::lock_guard lock(state_->mutex);
        state_->starting = false;
        state_->running = started.has_value();
    }
    if (!started) co_return started;
    LOG_INFO("CommunicationController started");
    spawn(message_loop(state_, std::move(events), server_));
    co_return ok();
}

asio::awaitable<void> CommunicationController::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->running = false;
    }
    co_await server_->stop();
    LOG_INFO("CommunicationController stopped");
}

asio::awaitable<Status> CommunicationController::disconnect() {
    if (!is_connected() && !server_->client()) co_return fail("No device connected");
    LOG_INFO("Disconnecting device at user request");
    co_return co_await server_->disconnect_client();
}

bool CommunicationController::is_connected() const {
    std::lock_guard lock(state_->mutex);
    return state_->link.has_value();
}

void CommunicationController::post_clipboard(std::string text, std::function<void(Status)> done) {
    const auto tell = [&done](Status outcome) {
        if (done) done(std::move(outcome));
    };
    ConnectionId connection = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->link) return tell(fail("No device connected"));
        connection = state_->link->connection;
    }

    Message message;
    message.type = MessageType::ClipboardSync;
    message.payload = MessagePayload::text(std::move(text));
    message.timestamp = utc_now();
    message.message_id = uuid_v4();
    auto json = serialize_message(message);
    if (!json) return tell(fail(std::move(json).error()));
    LOG_DEBUG("Sending message: {} bytes", json->size());

    // A phone the loop still counts as connected may already be gone from the server.
    if (server_->client() != connection) return tell(fail("No active connection"));
    std::string frame = std::string(kPlainMarker) + *json;
    std::weak_ptr<State> weak_state = state_;
    server_->post_frame(connection, std::move(frame), [weak_state, connection, done = std::move(done)](Status written) {
        if (!written) {
            if (done) done(fail(std::move(written).error().context("Failed to send message")));
            return;
        }
        if (auto s = weak_state.lock()) {
            std::lock_guard lock(s->mutex);
            if (s->link && s->link->connection == connection) ++s->link->sent;
        }
        LOG_DEBUG("Message sent: {}", log_name(MessageType::ClipboardSync));
        if (done) done(ok());
    });
}

asio::awaitable<Status> CommunicationController::send_clipboard(std::string text) {
    auto [tx, rx] = bounded_channel<Status>(1);
    post_clipboard(std::move(text), [tx = std::move(tx)](Status outcome) mutable { tx.try_send(std::move(outcome)); });
    auto outcome = co_await rx.recv();
    // Only a runtime that shuts down drops a frame without a word.
    if (!outcome) co_return fail(Error("No active connection").context("Failed to send message"));
    co_return std::move(*outcome);
}

const std::shared_ptr<PendingSessionId>& CommunicationController::pending_session_id() const {
    return server_->pending_session_id();
}

std::optional<uint16_t> CommunicationController::local_port() const { return server_->local_port(); }

}  // namespace moxu
