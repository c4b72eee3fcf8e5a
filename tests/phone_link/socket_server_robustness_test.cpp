// Random byte streams thrown at the server: it must neither crash nor hang, and must still serve
// a real phone afterwards.

#include <gtest/gtest.h>

#include <random>

#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::PhonePeer;

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(byte(rng));
    return out;
}

std::string little_endian(uint32_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// Streams of several shapes, so the fuzz reaches past the length check and the handshake.
std::string random_stream(std::mt19937& rng, const std::string& handshake) {
    std::uniform_int_distribution<int> shape(0, 5);
    std::uniform_int_distribution<size_t> small(0, 64);
    std::uniform_int_distribution<size_t> medium(0, 2048);
    switch (shape(rng)) {
        case 0:  // pure noise
            return random_bytes(rng, medium(rng));
        case 1: {  // a plausible length, noise after it, perhaps cut short
            const uint32_t len = static_cast<uint32_t>(1 + small(rng) * 16);
            return little_endian(len) + random_bytes(rng, std::min<size_t>(len, medium(rng)));
        }
        case 2: {  // a handshake with bytes flipped
            std::string s = test::frame_bytes(handshake);
            std::uniform_int_distribution<size_t> pos(4, s.size() - 1);
            for (size_t i = small(rng) % 4 + 1; i > 0; --i) s[pos(rng)] = static_cast<char>(rng() & 0xff);
            return s;
        }
        case 3: {  // an accepted phone, then frames of noise
            std::string s = test::frame_bytes(handshake);
            for (size_t i = small(rng) % 5; i > 0; --i) {
                std::string noise = random_bytes(rng, small(rng) + 1);
                s += little_endian(static_cast<uint32_t>(noise.size())) + noise;
            }
            return s;
        }
        case 4: {  // an accepted phone, then raw noise
            return test::frame_bytes(handshake) + random_bytes(rng, medium(rng));
        }
        default: {  // heartbeats and texts mixed with a truncated frame
            std::string s = test::frame_bytes(handshake) + test::frame_bytes(test::kHeartbeatText) +
                            test::frame_bytes("PLAIN:" + random_bytes(rng, small(rng)));
            return s.substr(0, s.size() - small(rng) % 8);
        }
    }
}

TEST(SocketServerRobustness, RandomStreamsNeitherCrashNorHang) {
    log::Capture logs;  // keeps the debug lines exercised
    test::SocketServerHarness h;
    ASSERT_TRUE(h.start(test::loopback_options(200ms)));
    const std::string handshake = test::handshake_json(test::known_phone());

    std::mt19937 rng(20261217);
    std::uniform_int_distribution<int> ending(0, 39);
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        PhonePeer peer = h.connect();
        const std::string stream = random_stream(rng, handshake);
        // The server may close first (a bad length, a rejected record): that is fine.
        (void)peer.send_raw(stream);
        // Most streams end with the phone closing its side; some just stop, and the server's
        // own time-outs must end them.
        if (ending(rng) != 0) peer.shutdown_send();
        ASSERT_TRUE(peer.wait_closed(10000ms)) << "the server kept stream " << i << " open";
        if (i % 200 == 0) logs.clear();
    }

    // Still serving.
    h.server->pending_session_id()->clear();
    PhonePeer phone = h.connect();
    ASSERT_EQ(phone.pair(test::known_phone()).value_or(false), true);
    ASSERT_TRUE(phone.send_heartbeat());
    auto reply = phone.read_frame(5000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"(PLAIN:{"type":"HeartbeatResponse","status":"ok"})");
}

}  // namespace
}  // namespace moxu
