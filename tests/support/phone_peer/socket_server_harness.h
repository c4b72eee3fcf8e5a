#pragma once

// A SocketServer on 127.0.0.1 with a runtime of its own, its event stream and helpers to drive
// it with PhonePeer. Header-only: the peer library itself knows nothing of the server.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/channels.h"
#include "core/log.h"
#include "core/runtime.h"
#include "phone_link/socket_server.h"
#include "support/broadcast_wait.h"
#include "support/phone_peer/phone_peer.h"

namespace moxu::test {

using namespace std::chrono_literals;

inline SocketServerOptions loopback_options(std::chrono::milliseconds frame_step = 5000ms) {
    SocketServerOptions o;
    o.bind_address = "127.0.0.1";
    o.timeouts.read_step = frame_step;
    o.timeouts.write_step = frame_step;
    o.timeouts.accept_retry = 50ms;
    return o;
}

class SocketServerHarness {
public:
    explicit SocketServerHarness(unsigned workers = 4) : rt(workers, 2) {}
    ~SocketServerHarness() {
        stop();
        events.reset();
        server.reset();
    }

    Status start(SocketServerOptions options = loopback_options(), uint16_t wanted_port = 0) {
        server = std::make_unique<SocketServer>(
            wanted_port,
            [this](const std::string& id) {
                std::lock_guard lock(known_mutex);
                return known_devices.count(id) > 0;
            },
            std::move(options));
        events.emplace(server->subscribe());
        auto started = rt.block_on(server->start());
        if (started) port = server->local_port().value_or(0);
        return started;
    }

    void stop() {
        if (server) rt.block_on(server->stop());
    }

    void add_known(std::string id) {
        std::lock_guard lock(known_mutex);
        known_devices.insert(std::move(id));
    }

    PhonePeer connect(const std::string& source = {}) {
        auto peer = PhonePeer::connect(port, source);
        if (!peer) throw std::runtime_error(peer.error().render());
        return std::move(peer).value();
    }

    // The next event, skipping lag notices; nullopt when none comes in time.
    std::optional<SocketEvent> next_event(std::chrono::milliseconds timeout = 10000ms) {
        return test::next_broadcast(rt, *events, timeout);
    }

    // Connects a phone, pairs it (it must be accepted) and takes its Connected event.
    std::pair<PhonePeer, ConnectionId> pair_phone(const PhoneIdentity& phone) {
        PhonePeer peer = connect();
        auto paired = peer.pair(phone);
        if (!paired || !*paired) throw std::runtime_error("phone was not accepted");
        auto e = next_event();
        if (!e || !e->is_connected()) throw std::runtime_error("no Connected event");
        return {std::move(peer), e->connection};
    }

    Status write(std::string data) { return rt.block_on(server->write_frame(std::move(data))); }

    Runtime rt;
    std::mutex known_mutex;
    std::set<std::string> known_devices{"known-phone"};
    std::unique_ptr<SocketServer> server;
    std::optional<BroadcastReceiver<SocketEvent>> events;
    uint16_t port = 0;
};

// Log lines are written by the server's tasks; a test waits for the one it expects.
inline bool wait_for_log(const log::Capture& logs, log::Level level, std::string_view text,
                         std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (logs.count(level, text) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline bool wait_for_log_count(const log::Capture& logs, log::Level level, std::string_view text, size_t n,
                               std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (logs.count(level, text) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline PhoneIdentity known_phone() {
    PhoneIdentity p;
    p.device_id = "known-phone";
    p.device_name = "Known Phone";
    return p;
}

}  // namespace moxu::test
