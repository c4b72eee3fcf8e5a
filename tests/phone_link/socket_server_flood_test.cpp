// A stranger floods the phone link with silent connections from many addresses while the paired
// phone comes and goes: the phone must still get in, and the flood must cost the program bounded
// descriptors and few log lines.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/phone_peer/connection_flood.h"
#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::PhonePeer;
using Level = log::Level;
using Clock = std::chrono::steady_clock;

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

size_t lines_at_info_or_above(const log::Capture& logs) {
    size_t n = 0;
    for (const auto& r : logs.records()) {
        if (r.level >= Level::info) ++n;
    }
    return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(SocketServerFlood, PairedPhoneGetsInWhileStrangersFloodFromManyAddresses) {
    log::Capture logs;
    test::SocketServerHarness h;
    // The program's own waits: the 10 s handshake wait, the default waiting room.
    SocketServerOptions o = test::loopback_options();
    o.timeouts.handshake_wait = SocketServerTimeouts{}.handshake_wait;
    ASSERT_TRUE(h.start(o));

    // One silent connection from each of 127.0.0.2 … 127.0.0.41, opened again as soon as closed.
    test::ConnectionFlood flood(h.port, 40);
    ASSERT_TRUE(wait_until([&] { return flood.opened() >= 40; }, 10s)) << flood.opened();
    std::this_thread::sleep_for(1s);
    const size_t descriptors_early = open_descriptors();
    logs.clear();

    // The phone reconnects once a second from its own address and sends its handshake at once.
    constexpr int kAttempts = 20;
    int got_in = 0;
    std::string failures;
    const auto start = Clock::now();
    for (int i = 0; i < kAttempts; ++i) {
        std::this_thread::sleep_until(start + i * 1s);
        auto peer = PhonePeer::connect(h.port, "127.0.0.1");
        if (!peer) {
            failures += " " + std::to_string(i) + ":" + peer.error().message();
            continue;
        }
        auto paired = peer->pair(test::known_phone(), 3000ms);
        if (paired && *paired) {
            ++got_in;
        } else {
            failures += " " + std::to_string(i) + ":" + (paired ? "closed" : paired.error().message());
        }
    }
    const size_t descriptors_late = open_descriptors();
    const uint64_t closed = flood.closed_by_program();
    flood.stop();

    EXPECT_GE(got_in * 100, kAttempts * 95) << got_in << " of " << kAttempts << " got in; failed:" << failures;
    // The flood went on the whole time: the program kept closing strangers.
    EXPECT_GT(closed, 40u);
    // Bounded: the strangers' places are reused, not piled up (40 of the flood's own descriptors
    // are in this process too).
    EXPECT_LE(descriptors_late, descriptors_early + 8) << descriptors_early << " -> " << descriptors_late;
    // The closings are summed up, not logged one by one, and the log stays short.
    EXPECT_LE(logs.count_containing(Level::warn, "Too many connections waiting for a handshake"), 8u);
    EXPECT_GE(logs.count_containing(Level::warn, "Too many connections waiting for a handshake - closed "), 1u);
    EXPECT_LT(lines_at_info_or_above(logs), 2000u);
}

}  // namespace
}  // namespace moxu
