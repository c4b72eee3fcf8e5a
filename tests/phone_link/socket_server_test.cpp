// The phone link's TCP server over real sockets on 127.0.0.1, driven by the stand-in phone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "phone_link/socket_frames.h"
#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::PhoneIdentity;
using test::PhonePeer;
using Level = log::Level;

std::string confirmation_bytes() { return test::frame_bytes(test::kConfirmationText); }

class SocketServerTest : public ::testing::Test {
protected:
    log::Capture logs;
    test::SocketServerHarness h;

    void start(SocketServerOptions o = test::loopback_options()) { ASSERT_TRUE(h.start(std::move(o))); }

    // The program closes the connection without a word.
    void expect_closed_silently(PhonePeer& peer) {
        auto reply = peer.read_frame(5000ms);
        ASSERT_FALSE(reply) << "got a frame: " << *reply;
        EXPECT_EQ(reply.error().message(), "connection closed");
    }

    // Nothing was reported for the connections before: the next event is this phone's Connected.
    void expect_next_is_connected(const PhoneIdentity& phone) {
        PhonePeer peer = h.connect();
        ASSERT_EQ(peer.pair(phone).value_or(false), true);
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is_connected());
        EXPECT_EQ(std::get<SocketEvent::Connected>(e->kind).device.device_id, phone.device_id);
    }
};

// ---------------------------------------------------------------------------------------------
// Frames

TEST_F(SocketServerTest, FrameLengthLimits) {
    start();
    struct Case {
        uint32_t length;
        const char* error;  // nullptr: the frame is read whole
    };
    const Case cases[] = {{0, "Invalid data length: 0"},
                          {1'048'576, nullptr},
                          {1'048'577, "Invalid data length: 1048577"},
                          {0xFFFFFFFF, "Invalid data length: 4294967295"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        logs.clear();
        auto [peer, id] = h.pair_phone(test::known_phone());
        std::string frame(4, '\0');
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((c.length >> (8 * i)) & 0xff);
        if (c.error == nullptr) {
            std::string payload = "PLAIN:" + std::string(c.length - 6, 'x');
            ASSERT_TRUE(peer.send_raw(frame + payload));
            auto e = h.next_event();
            ASSERT_TRUE(e && e->is_message());
            EXPECT_EQ(e->connection, id);
            EXPECT_EQ(std::get<SocketEvent::MessageReceived>(e->kind).text.size(), c.length - 6);
            ASSERT_TRUE(peer.send_heartbeat());  // still in step after the largest frame
            ASSERT_TRUE(peer.read_frame(5000ms));
            peer.close();
        } else {
            // The announced payload is there, but the length alone ends the connection.
            ASSERT_TRUE(peer.send_raw(frame + "PLAIN:{}"));
            EXPECT_TRUE(peer.wait_closed(5000ms));
            EXPECT_TRUE(test::wait_for_log(logs, Level::error, std::string("Error receiving data: ") + c.error));
        }
        auto end = h.next_event();
        ASSERT_TRUE(end && end->is_disconnected());
        EXPECT_EQ(end->connection, id);
    }
}

TEST_F(SocketServerTest, MarkerRuleAndTextsReachTheEventStream) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    const std::pair<std::string, std::string> cases[] = {
        {"PLAIN:{\"type\":\"note_sync\"}", "{\"type\":\"note_sync\"}"},
        {"PLAIN:PLAIN:x", "PLAIN:x"},
        {"plain:x", "plain:x"},
        {" PLAIN:x", " PLAIN:x"},
        {"PLAIN:", ""},
        {"no marker", "no marker"},
        {"PLAIN:\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const auto& [sent, text] : cases) ASSERT_TRUE(peer.send_frame(sent));
    for (const auto& [sent, text] : cases) {
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is_message()) << sent;
        EXPECT_EQ(e->connection, id);
        EXPECT_EQ(std::get<SocketEvent::MessageReceived>(e->kind).text, text);
    }
}

TEST_F(SocketServerTest, InvalidUtf8EndsTheConnection) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    ASSERT_TRUE(peer.send_frame("PLAIN:ab\xC3\x28"));
    EXPECT_TRUE(peer.wait_closed(5000ms));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_disconnected());
    EXPECT_EQ(e->connection, id);
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Connection closed: invalid utf-8 sequence at byte 8"));

    // In the handshake, the same bytes are a failed handshake.
    PhonePeer second = h.connect();
    ASSERT_TRUE(second.send_frame("{\"deviceId\":\"\xFF\"}"));
    expect_closed_silently(second);
    EXPECT_TRUE(test::wait_for_log(logs, Level::error, "Connection handling error: invalid utf-8 sequence at byte 13"));
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST_F(SocketServerTest, HandshakeRecordTable) {
    start();
    const std::string req = R"("deviceId":"known-phone","deviceName":"N","androidVersion":"13","appVersion":"1.2")";
    struct Case {
        std::string name;
        std::string frame;
        bool accepted;
    };
    const Case cases[] = {
        {"four required keys", "{" + req + "}", true},
        {"with marker", "PLAIN:{" + req + "}", true},
        {"white space around", " \n\t{" + req + "}\r\n ", true},
        {"unknown keys dropped", "{\"x\":[1,{\"deviceId\":2}]," + req + ",\"y\":null}", true},
        {"optional nulls", "{" + req + ",\"model\":null,\"sessionId\":null}", true},
        {"missing deviceName", R"({"deviceId":"known-phone","androidVersion":"13","appVersion":"1.2"})", false},
        {"deviceId a number", R"({"deviceId":5,"deviceName":"N","androidVersion":"13","appVersion":"1.2"})", false},
        {"appVersion a number", R"({"deviceId":"known-phone","deviceName":"N","androidVersion":"13","appVersion":1})", false},
        {"deviceId twice", "{" + req + ",\"deviceId\":\"other\"}", false},
        {"model an object", "{" + req + ",\"model\":{}}", false},
        {"trailing text", "{" + req + "} and more", false},
        {"two objects", "{" + req + "}{}", false},
        {"marker twice", "PLAIN:PLAIN:{" + req + "}", false},
        {"an array", "[{" + req + "}]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        PhonePeer peer = h.connect();
        ASSERT_TRUE(peer.send_frame(c.frame));
        if (c.accepted) {
            auto reply = peer.read_raw(confirmation_bytes().size(), 5000ms);
            ASSERT_TRUE(reply) << reply.error().render();
            EXPECT_EQ(*reply, confirmation_bytes());
            auto e = h.next_event();
            ASSERT_TRUE(e && e->is_connected());
            const auto& d = std::get<SocketEvent::Connected>(e->kind).device;
            EXPECT_EQ(d, (DeviceConnection{"known-phone", "N", "13", "1.2", {}, {}, {}, {}}));
            EXPECT_TRUE(test::wait_for_log(logs, Level::debug, "Handshake completed successfully!"));
            EXPECT_EQ(logs.count(Level::debug, "Device identified: N"), 1u);
            EXPECT_EQ(logs.count(Level::info, "Device connected: N"), 1u);
            peer.close();
            auto end = h.next_event();
            ASSERT_TRUE(end && end->is_disconnected());
        } else {
            expect_closed_silently(peer);
            EXPECT_TRUE(test::wait_for_log(logs, Level::error, "Connection handling error: Failed to parse device info"));
        }
    }
    // The failed handshakes reported nothing.
    expect_next_is_connected(test::known_phone());
}

TEST_F(SocketServerTest, OptionalFieldsTravelInTheConnectedEvent) {
    start();
    PhoneIdentity phone = test::known_phone();
    phone.model = "Pixel 8";
    phone.manufacturer = "Google";
    phone.public_key = "pk";
    auto [peer, id] = h.pair_phone(phone);
    EXPECT_EQ(h.server->client(), id);
    (void)peer;
}

TEST_F(SocketServerTest, SessionRuleTable) {
    start();
    const std::string pending = "7f3a9c2e-session-id";
    struct Case {
        std::string name;
        bool pending_set;
        std::optional<std::string> presented;
        std::string device_id;
        bool accepted;
        bool pending_after;
        Level log_level;
        std::string log;  // empty: no session log line at all
    };
    const std::string compat = "⚠️ No session ID in handshake (old client) — accepted for compatibility";
    const std::string stranger = "⚠️ Not a trusted device and no valid Session ID — rejecting connection";
    const Case cases[] = {
        {"matching id pairs a new phone", true, pending, "new-phone", true, false, Level::info,
         "✅ Session ID validated and consumed"},
        {"id differing in case", true, "7F3A9C2E-SESSION-ID", "known-phone", false, true, Level::warn,
         "⚠️ Session ID mismatch — rejecting connection (expected=7f3a…, got=7F3A…)"},
        {"other id", true, "other", "new-phone", false, true, Level::warn,
         "⚠️ Session ID mismatch — rejecting connection (expected=7f3a…, got=othe…)"},
        {"no id, paired before", true, std::nullopt, "known-phone", true, true, Level::warn, compat},
        {"no id, never paired", true, std::nullopt, "new-phone", false, true, Level::warn, stranger},
        {"nothing pending, paired before", false, "stale", "known-phone", true, false, Level::info, ""},
        {"nothing pending, no id, paired before", false, std::nullopt, "known-phone", true, false, Level::info, ""},
        {"nothing pending, never paired", false, "stale-id", "new-phone", false, false, Level::warn, stranger},
        {"nothing pending, no id, never paired", false, std::nullopt, "new-phone", false, false, Level::warn, stranger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        if (c.pending_set) {
            h.server->pending_session_id()->store(pending);
        } else {
            h.server->pending_session_id()->clear();
        }
        PhoneIdentity phone = test::known_phone();
        phone.device_id = c.device_id;
        phone.session_id = c.presented;
        PhonePeer peer = h.connect();
        ASSERT_TRUE(peer.send_handshake(phone));
        if (c.accepted) {
            auto reply = peer.read_raw(confirmation_bytes().size(), 5000ms);
            ASSERT_TRUE(reply) << reply.error().render();
            EXPECT_EQ(*reply, confirmation_bytes());
            auto e = h.next_event();
            ASSERT_TRUE(e && e->is_connected());
        } else {
            expect_closed_silently(peer);
            EXPECT_TRUE(test::wait_for_log(logs, Level::info, "Client disconnected"));
        }
        EXPECT_EQ(h.server->pending_session_id()->is_pending(), c.pending_after);
        if (!c.log.empty()) {
            EXPECT_EQ(logs.count(c.log_level, c.log), 1u);
        }
        EXPECT_EQ(logs.count_containing(Level::warn, "Session ID") + logs.count_containing(Level::info, "Session ID") +
                      logs.count_containing(Level::warn, "No session ID"),
                  c.log.empty() ? 0u : 1u);
        for (const auto& r : logs.records()) {
            EXPECT_EQ(r.message.find(pending), std::string::npos) << r.message;
            EXPECT_EQ(r.message.find("7F3A9C2E-SESSION-ID"), std::string::npos) << r.message;
        }
        peer.close();
        if (c.accepted) {
            auto end = h.next_event();
            ASSERT_TRUE(end && end->is_disconnected());
        }
    }
    // A rejected handshake causes no event: the next one is a new Connected.
    h.server->pending_session_id()->clear();
    expect_next_is_connected(test::known_phone());
}

TEST_F(SocketServerTest, PendingIdPairsOnlyOnce) {
    start();
    h.server->pending_session_id()->store("one-time-id");
    PhoneIdentity first;
    first.device_id = "first";
    first.session_id = "one-time-id";
    auto [a, a_id] = h.pair_phone(first);
    EXPECT_FALSE(h.server->pending_session_id()->is_pending());

    PhoneIdentity second = first;
    second.device_id = "second";
    PhonePeer b = h.connect();
    EXPECT_EQ(b.pair(second).value_or(true), false);
    // The first phone is untouched.
    EXPECT_EQ(h.server->client(), a_id);
    ASSERT_TRUE(a.send_text("still here"));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_message());
    EXPECT_EQ(e->connection, a_id);
}

// ---------------------------------------------------------------------------------------------
// Heartbeats

TEST_F(SocketServerTest, HeartbeatsAreAnsweredAndNeverPassedOn) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    const std::pair<std::string, bool> frames[] = {
        {R"({"type":"Heartbeat"})", true},
        {R"(PLAIN:{"type":"Heartbeat"})", true},
        {R"({"Type":"Heartbeat"})", true},
        {R"({"seq":3,"type":"Heartbeat"})", true},
        {R"({"type":"heartbeat"})", false},
        {R"({"type": "Heartbeat"})", false},
        {R"(PLAIN:{"TYPE":"Heartbeat"})", false},
    };
    const std::string reply_text = R"(PLAIN:{"type":"HeartbeatResponse","status":"ok"})";
    ASSERT_EQ(reply_text.size(), 48u);
    const std::string reply = test::frame_bytes(reply_text);
    for (const auto& [frame, beat] : frames) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(peer.send_frame(frame));
        if (beat) {
            auto got = peer.read_raw(reply.size(), 5000ms);
            ASSERT_TRUE(got) << got.error().render();
            EXPECT_EQ(*got, reply);
        } else {
            auto e = h.next_event();
            ASSERT_TRUE(e && e->is_message());
            EXPECT_EQ(std::get<SocketEvent::MessageReceived>(e->kind).text, std::string(strip_plain_marker(frame)));
        }
    }
    // Nothing else was queued: the heartbeats produced no event.
    ASSERT_TRUE(peer.send_text("after"));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_message());
    EXPECT_EQ(std::get<SocketEvent::MessageReceived>(e->kind).text, "after");
    EXPECT_TRUE(peer.stays_quiet(50ms));
}

// ---------------------------------------------------------------------------------------------
// One phone at a time

TEST_F(SocketServerTest, AcceptedNewcomerReplacesThePhone) {
    start();
    PhoneIdentity first = test::known_phone();
    auto [a, a_id] = h.pair_phone(first);
    ASSERT_TRUE(h.write("PLAIN:to-first"));
    EXPECT_EQ(a.read_frame(5000ms).value_or(""), "PLAIN:to-first");

    PhoneIdentity second = test::known_phone();
    second.device_name = "Second";
    PhonePeer b = h.connect();
    ASSERT_EQ(b.pair(second).value_or(false), true);
    EXPECT_TRUE(a.wait_closed(5000ms));

    std::map<ConnectionId, int> connected, disconnected;
    // The old phone's end and the new phone's start may come in either order.
    for (int i = 0; i < 2; ++i) {
        auto e = h.next_event();
        ASSERT_TRUE(e);
        if (e->is_connected()) ++connected[e->connection];
        if (e->is_disconnected()) ++disconnected[e->connection];
    }
    ASSERT_EQ(connected.size(), 1u);
    const ConnectionId b_id = connected.begin()->first;
    EXPECT_NE(b_id, a_id);
    EXPECT_EQ(disconnected[a_id], 1);
    EXPECT_EQ(h.server->client(), b_id);
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Closing existing connection for new one"));

    // Sends go to the new phone; its texts carry its own connection.
    ASSERT_TRUE(h.write("PLAIN:to-second"));
    EXPECT_EQ(b.read_frame(5000ms).value_or(""), "PLAIN:to-second");
    ASSERT_TRUE(b.send_text("from-second"));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_message());
    EXPECT_EQ(e->connection, b_id);
    EXPECT_FALSE(h.rt.block_on(h.server->write_frame(a_id, "PLAIN:stale")));

    h.stop();
    auto end = h.next_event();
    ASSERT_TRUE(end && end->is_disconnected());
    EXPECT_EQ(end->connection, b_id);
    EXPECT_FALSE(h.next_event(200ms)) << "a second Disconnected";
}

TEST_F(SocketServerTest, NewcomerWithoutHandshakeChangesNothing) {
    start();
    auto [a, a_id] = h.pair_phone(test::known_phone());
    PhonePeer silent = h.connect();
    ASSERT_TRUE(silent.send_raw(std::string("\x05\x00", 2)));  // half a length, then nothing

    ASSERT_TRUE(h.write("PLAIN:for-the-phone"));
    EXPECT_EQ(a.read_frame(5000ms).value_or(""), "PLAIN:for-the-phone");
    EXPECT_TRUE(silent.stays_quiet(100ms));
    ASSERT_TRUE(a.send_heartbeat());
    EXPECT_TRUE(a.read_frame(5000ms));
    ASSERT_TRUE(a.send_text("hello"));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_message());
    EXPECT_EQ(e->connection, a_id);
    EXPECT_EQ(h.server->client(), a_id);
    EXPECT_EQ(logs.count(Level::warn, "Closing existing connection for new one"), 0u);
}

class WaitingRoomTest : public SocketServerTest {
protected:
    // `held_back`: the kernel hands silent connections over only after a second, and one that
    // speaks at once at once (as in the program). Without it, silent ones arrive at once and
    // the room's own order shows, but whether a phone's first bytes beat the accept is chance.
    void start_room(std::chrono::milliseconds grace, bool held_back) {
        SocketServerOptions o = test::loopback_options();
        o.timeouts.handshake_wait = 60s;
        o.timeouts.silence_grace = grace;
        if (!held_back) o.timeouts.silent_accept_delay = 0s;
        start(o);
    }
    // Silent connections from `sources`, each waiting in its handshake before this returns.
    std::vector<PhonePeer> silent_from(const std::vector<std::string>& sources) {
        const size_t before = logs.count(Level::debug, "Starting simplified handshake...");
        std::vector<PhonePeer> peers;
        for (const auto& source : sources) peers.push_back(h.connect(source));
        EXPECT_TRUE(test::wait_for_log_count(logs, Level::debug, "Starting simplified handshake...",
                                             before + sources.size()));
        return peers;
    }
    size_t closed_for_room(const std::string& address) {
        return logs.count_containing(Level::warn, "Too many connections waiting for a handshake - closing " + address + ":");
    }
    // Which of `peers` the program closed; the others must stay open and quiet.
    std::vector<size_t> closed_among(std::vector<PhonePeer>& peers, size_t expected) {
        std::vector<size_t> closed;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (closed.size() < expected && std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i < peers.size(); ++i) {
                if (std::find(closed.begin(), closed.end(), i) == closed.end() && peers[i].wait_closed(10ms))
                    closed.push_back(i);
            }
        }
        for (size_t i = 0; i < peers.size(); ++i) {
            if (std::find(closed.begin(), closed.end(), i) == closed.end()) {
                EXPECT_TRUE(peers[i].stays_quiet(50ms)) << "connection " << i << " was closed as well";
            }
        }
        return closed;
    }
};

std::vector<std::string> hosts(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(fmt::format("127.0.0.{}", first + i));
    return out;
}

TEST_F(WaitingRoomTest, APhoneThatSpeaksTakesTheLongestSilentPlace) {
    start_room(60s, true);
    auto [a, a_id] = h.pair_phone(test::known_phone());
    auto waiting = silent_from(hosts(10, 8));
    logs.clear();

    // A ninth silent one finds every place within its grace: it is closed itself.
    PhonePeer ninth = h.connect("127.0.0.30");
    EXPECT_TRUE(ninth.wait_closed(5000ms));
    EXPECT_EQ(closed_for_room("127.0.0.30"), 1u);
    EXPECT_TRUE(closed_among(waiting, 0).empty());
    EXPECT_EQ(h.server->client(), a_id);

    // A phone that sends its handshake at once gets in; one silent connection gave way.
    PhonePeer phone = h.connect("127.0.0.31");
    EXPECT_EQ(phone.pair(test::known_phone()).value_or(false), true);
    EXPECT_EQ(closed_among(waiting, 1).size(), 1u);
    EXPECT_TRUE(a.wait_closed(5000ms));
}

TEST_F(WaitingRoomTest, PastItsGraceTheLongestSilentGivesWay) {
    start_room(300ms, false);
    // Six early ones and two a little later: the early ones have been silent longest.
    auto early = silent_from(hosts(10, 6));
    std::this_thread::sleep_for(400ms);
    auto late = silent_from(hosts(20, 2));
    logs.clear();
    PhonePeer newcomer = h.connect("127.0.0.40");
    auto closed = closed_among(early, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(closed_among(late, 0).empty());
    EXPECT_TRUE(newcomer.stays_quiet(100ms));
    EXPECT_EQ(closed_for_room(fmt::format("127.0.0.{}", 10 + closed[0])), 1u);
}

TEST_F(WaitingRoomTest, PlacesAreSpreadAcrossAddresses) {
    start_room(300ms, false);
    // Six machines with one place each, then one machine with two: past the grace, that machine
    // gives a place up first, although the others have been silent longer.
    auto singles = silent_from(hosts(10, 6));
    std::this_thread::sleep_for(400ms);
    auto pair_of = silent_from({"127.0.0.50", "127.0.0.50"});
    std::this_thread::sleep_for(400ms);
    logs.clear();
    PhonePeer newcomer = h.connect("127.0.0.60");
    EXPECT_EQ(closed_among(pair_of, 1).size(), 1u);
    EXPECT_TRUE(closed_among(singles, 0).empty());
    EXPECT_EQ(closed_for_room("127.0.0.50"), 1u);
    EXPECT_TRUE(newcomer.stays_quiet(100ms));
}

TEST_F(WaitingRoomTest, OneAddressHoldsAtMostTwoPlaces) {
    start_room(300ms, false);
    auto own = silent_from({"127.0.0.40", "127.0.0.40"});
    auto others = silent_from(hosts(10, 3));
    // Within the grace a third silent one from that machine is closed itself.
    PhonePeer third = h.connect("127.0.0.40");
    EXPECT_TRUE(third.wait_closed(5000ms));
    EXPECT_TRUE(closed_among(own, 0).empty());
    // Past it, the machine's own longest silent one gives way, never another machine's.
    std::this_thread::sleep_for(400ms);
    PhonePeer fourth = h.connect("127.0.0.40");
    EXPECT_EQ(closed_among(own, 1), std::vector<size_t>{0});
    EXPECT_TRUE(closed_among(others, 0).empty());
    // A phone on that machine that speaks at once still gets in.
    PhonePeer phone = h.connect("127.0.0.40");
    EXPECT_EQ(phone.pair(test::known_phone()).value_or(false), true);
    EXPECT_TRUE(closed_among(others, 0).empty());
}

TEST_F(SocketServerTest, FloodFromOneAddressNeverLocksThePhoneOut) {
    SocketServerOptions o = test::loopback_options();
    o.timeouts.handshake_wait = 30s;  // the flood's connections would otherwise go by themselves
    start(o);
    std::atomic<bool> flooding{true};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::vector<PhonePeer> held;
        while (flooding) {
            auto p = PhonePeer::connect(h.port, "127.0.0.66");
            if (p) {
                held.push_back(std::move(*p));
                ++opened;
            }
            if (held.size() > 50) held.erase(held.begin());
        }
    });
    while (opened < 20) std::this_thread::yield();
    // The phone reconnects again and again from its own address while the flood goes on.
    for (int i = 0; i < 10; ++i) {
        auto peer = PhonePeer::connect(h.port, "127.0.0.2");
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->pair(test::known_phone()).value_or(false), true) << "attempt " << i;
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is_connected());
        peer->close();
        auto end = h.next_event();
        ASSERT_TRUE(end && end->is_disconnected());
    }
    flooding = false;
    flood.join();
}

TEST_F(SocketServerTest, EveryPhoneChangeReachesTheAppInOrder) {
    start();
    std::optional<ConnectionId> open;
    // Takes events until `until` says stop; each Connected must follow the previous phone's end.
    const auto take_events = [&](auto until) {
        for (;;) {
            auto e = h.next_event();
            ASSERT_TRUE(e);
            if (e->is_connected()) {
                ASSERT_FALSE(open) << "Connected while connection " << *open << " had not ended";
                open = e->connection;
            } else if (e->is_disconnected()) {
                ASSERT_EQ(open, e->connection);
                open.reset();
            }
            if (until(*e)) return;
        }
    };
    std::optional<PhonePeer> current;
    for (int i = 0; i < 200; ++i) {
        // Sometimes the old phone hangs up itself just before, sometimes it is replaced.
        if (i % 2) current.reset();
        PhonePeer next = h.connect();
        ASSERT_EQ(next.pair(test::known_phone()).value_or(false), true);
        current = std::move(next);
        take_events([](const SocketEvent& e) { return e.is_connected(); });
    }
    current.reset();
    take_events([](const SocketEvent& e) { return e.is_disconnected(); });
}

TEST_F(SocketServerTest, SilentNewcomerLeavesTheRoomAfterTheHandshakeWait) {
    SocketServerOptions o = test::loopback_options();
    o.timeouts.handshake_wait = 200ms;
    start(o);
    PhonePeer silent = h.connect();
    EXPECT_TRUE(silent.wait_closed(5000ms));
    EXPECT_TRUE(test::wait_for_log_count(logs, Level::error, "Connection handling error: Timeout reading length", 1));
}

// ---------------------------------------------------------------------------------------------
// Reading and writing are independent

TEST_F(SocketServerTest, SendWhilePhoneIsSilentCompletesAtOnce) {
    // Reads wait up to the full 30 seconds here: a send that queued behind them would hang.
    SocketServerOptions o = test::loopback_options();
    o.timeouts = SocketServerTimeouts{};
    start(o);
    auto [peer, id] = h.pair_phone(test::known_phone());
    // Coroutine lambdas without captures: the frame must not refer to a temporary lambda.
    auto send = [](SocketServer& server) -> asio::awaitable<void> {
        auto r = co_await server.write_frame("PLAIN:{\"type\":\"clipboard_sync\"}");
        EXPECT_TRUE(r);
    };
    auto race = [](asio::awaitable<void> sending) -> asio::awaitable<size_t> {
        std::vector<asio::awaitable<void>> branches;
        branches.push_back(std::move(sending));
        branches.push_back(sleep_for(10s));
        co_return co_await select(std::move(branches));
    };
    const size_t which = h.rt.block_on(race(send(*h.server)));
    EXPECT_EQ(which, 0u);
    EXPECT_EQ(peer.read_frame(5000ms).value_or(""), "PLAIN:{\"type\":\"clipboard_sync\"}");
}

// Whole frames from concurrent senders never interleave, also while the phone is sending.
TEST_F(SocketServerTest, ConcurrentSendsStayWholeFrames) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    constexpr int kWriters = 4;
    constexpr int kFrames = 40;

    std::vector<std::string> received;
    std::thread reader([&peer, &received] {
        // A late reader fills the socket buffers, so frames are written in many pieces.
        std::this_thread::sleep_for(200ms);
        for (int i = 0; i < kWriters * kFrames; ++i) {
            auto f = peer.read_frame(20000ms);
            if (!f) return;
            received.push_back(std::move(*f));
        }
    });

    // Sizes up to 200 KiB, so a frame takes several socket writes.
    auto writer = [](SocketServer& server, int w, std::shared_ptr<std::atomic<int>> failures) -> asio::awaitable<void> {
        for (int i = 0; i < kFrames; ++i) {
            const size_t size = 16 + static_cast<size_t>((i * 7919 + w * 104729) % 200000);
            std::string frame = "PLAIN:" + std::to_string(w) + ":" + std::to_string(i) + ":";
            frame.append(size, static_cast<char>('a' + w));
            if (!co_await server.write_frame(std::move(frame))) failures->fetch_add(1);
        }
    };
    auto failures = std::make_shared<std::atomic<int>>(0);
    auto [done, finished] = unbounded_channel<int>();
    for (int w = 0; w < kWriters; ++w) {
        asio::co_spawn(h.rt.worker_executor(), writer(*h.server, w, failures),
                       [done = done, w](std::exception_ptr) mutable { done.try_send(w); });
    }
    for (int m = 0; m < 100; ++m) ASSERT_TRUE(peer.send_text("m" + std::to_string(m)));
    auto wait_all = [](MpscReceiver<int>& rx) -> asio::awaitable<void> {
        for (int i = 0; i < kWriters; ++i) co_await rx.recv();
    };
    h.rt.block_on(wait_all(finished));
    reader.join();
    EXPECT_EQ(failures->load(), 0);

    ASSERT_EQ(received.size(), size_t{kWriters * kFrames});
    std::vector<int> next(kWriters, 0);
    for (const auto& f : received) {
        const int w = f[6] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << f.substr(0, 20);
        const std::string head = "PLAIN:" + std::to_string(w) + ":" + std::to_string(next[w]) + ":";
        ASSERT_TRUE(f.starts_with(head)) << f.substr(0, 20);
        EXPECT_EQ(f.find_first_not_of(static_cast<char>('a' + w), head.size()), std::string::npos);
        ++next[w];
    }
    for (int m = 0; m < 100; ++m) {
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is_message());
        EXPECT_EQ(std::get<SocketEvent::MessageReceived>(e->kind).text, "m" + std::to_string(m));
    }
}

TEST_F(SocketServerTest, WriteTimeoutClosesThatConnection) {
    SocketServerOptions o = test::loopback_options(30s);
    o.timeouts.write_step = 300ms;
    start(o);
    auto [peer, id] = h.pair_phone(test::known_phone());
    // The phone reads nothing: the program's frames pile up until a write cannot finish in time.
    const std::string big(1 << 20, 'x');
    Status last;
    for (int i = 0; i < 200 && last; ++i) last = h.write("PLAIN:" + big);
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().message() == "Timeout writing data" || last.error().message() == "Timeout writing length")
        << last.error().message();
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_disconnected());
    EXPECT_EQ(e->connection, id);
    EXPECT_FALSE(h.server->client());
    auto again = h.write("PLAIN:{}");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "No active connection");
}

TEST_F(SocketServerTest, SendsWaitingForAStalledPhoneAreBounded) {
    SocketServerOptions o = test::loopback_options(30s);
    o.timeouts.write_step = 30s;
    o.max_queued_frames = 4;
    start(o);
    auto [peer, id] = h.pair_phone(test::known_phone());
    // The phone reads nothing; 40 sends of 1 MiB are started at once.
    auto results = std::make_shared<std::vector<std::string>>();
    auto results_mutex = std::make_shared<std::mutex>();
    auto [done, finished] = unbounded_channel<int>();
    auto send = [](SocketServer& server, std::shared_ptr<std::vector<std::string>> out,
                   std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
        auto r = co_await server.write_frame("PLAIN:" + std::string(1 << 20, 'x'));
        std::lock_guard lock(*m);
        out->push_back(r ? "ok" : r.error().message());
    };
    for (int i = 0; i < 40; ++i) {
        asio::co_spawn(h.rt.worker_executor(), send(*h.server, results, results_mutex),
                       [done = done](std::exception_ptr) mutable { done.try_send(0); });
    }
    // The sends beyond the bound come back at once, while four still wait (a frame or two may fit
    // into the socket buffers and finish).
    const auto count = [&](const std::string& what) {
        std::lock_guard lock(*results_mutex);
        return std::count(results->begin(), results->end(), what);
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count("Too many frames waiting to be sent") + count("ok") < 36 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(count("Too many frames waiting to be sent"), 30);
    EXPECT_GE(count("Too many frames waiting to be sent") + count("ok"), 36);
    peer.close();  // the waiting sends end with the connection
    auto wait_all = [](MpscReceiver<int>& rx) -> asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) co_await rx.recv();
    };
    h.rt.block_on(wait_all(finished));
}

TEST_F(SocketServerTest, ASendThatRunsOutOfTimeSaysSoWhileThePhoneKeepsSending) {
    SocketServerOptions o = test::loopback_options(400ms);
    o.timeouts.write_step = 300ms;
    start(o);
    auto [peer, id] = h.pair_phone(test::known_phone());
    // The phone sends heartbeats but never reads: each read of the program ends in time, each
    // of its writes eventually cannot.
    std::atomic<bool> beating{true};
    std::thread heart([&] {
        while (beating) {
            if (!peer.send_heartbeat()) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    Status last;
    for (int i = 0; i < 200 && last; ++i) last = h.write("PLAIN:" + std::string(1 << 20, 'x'));
    beating = false;
    heart.join();
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().message() == "Timeout writing data" || last.error().message() == "Timeout writing length")
        << last.error().message();
}

TEST_F(SocketServerTest, WritesWithoutPhoneFailAtOnce) {
    start();
    auto r = h.write("PLAIN:{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No active connection");
    auto r2 = h.rt.block_on(h.server->write_frame(1234, "PLAIN:{}"));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "No active connection");
}

TEST_F(SocketServerTest, SilenceEndsTheConnectionWithThePartsTexts) {
    start(test::loopback_options(300ms));
    struct Case {
        std::string name;
        bool paired;
        std::string sent;
        Level level;
        std::string log;
    };
    const Case cases[] = {
        {"nothing after pairing", true, "", Level::error, "Error receiving data: Timeout reading length"},
        {"half a length after pairing", true, std::string("\x10\x00", 2), Level::error,
         "Error receiving data: Timeout reading length"},
        {"length, no payload", true, std::string("\x10\x00\x00\x00", 4), Level::error,
         "Error receiving data: Timeout reading data"},
        {"nothing in the handshake", false, "", Level::error, "Connection handling error: Timeout reading length"},
        {"half a payload in the handshake", false, std::string("\x10\x00\x00\x00{", 5), Level::error,
         "Connection handling error: Timeout reading data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        std::optional<PhonePeer> peer;
        ConnectionId id = 0;
        if (c.paired) {
            auto [p, i] = h.pair_phone(test::known_phone());
            peer.emplace(std::move(p));
            id = i;
        } else {
            peer.emplace(h.connect());
        }
        if (!c.sent.empty()) {
            ASSERT_TRUE(peer->send_raw(c.sent));
        }
        EXPECT_TRUE(peer->wait_closed(5000ms));
        EXPECT_TRUE(test::wait_for_log(logs, c.level, c.log));
        if (c.paired) {
            auto e = h.next_event();
            ASSERT_TRUE(e && e->is_disconnected());
            EXPECT_EQ(e->connection, id);
        }
    }
    // The handshake failures reported nothing.
    expect_next_is_connected(test::known_phone());
}

TEST_F(SocketServerTest, WholeFrameWaitBoundEndsTheConnection) {
    SocketServerOptions o = test::loopback_options(30s);
    o.timeouts.message_wait = 300ms;
    start(o);
    auto [peer, id] = h.pair_phone(test::known_phone());
    ASSERT_TRUE(peer.send_raw(std::string("\x10\x00", 2)));
    EXPECT_TRUE(peer.wait_closed(5000ms));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_disconnected());
    EXPECT_EQ(e->connection, id);
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Heartbeat timeout - connection lost"));
    EXPECT_EQ(logs.count_containing(Level::error, "Error receiving data"), 0u);
}

TEST_F(SocketServerTest, APhoneLeavingBetweenFramesIsANormalEnd) {
    start();
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        logs.clear();
        auto [peer, id] = h.pair_phone(test::known_phone());
        if (reset) {
            // A close with unread data pending makes the kernel send a reset.
            linger off{1, 0};
            ASSERT_EQ(::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off), 0);
        }
        peer.close();
        auto e = h.next_event();
        ASSERT_TRUE(e && e->is_disconnected());
        EXPECT_EQ(e->connection, id);
        EXPECT_TRUE(test::wait_for_log(logs, Level::info,
                                       reset ? "Connection ended: Connection reset by peer (os error 104)"
                                             : "Connection ended: Connection closed by the phone"));
        EXPECT_EQ(logs.count_containing(Level::error, "Error receiving data"), 0u);
    }
}

TEST_F(SocketServerTest, PhoneClosingMidFrameIsAnEarlyEof) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    ASSERT_TRUE(peer.send_raw(std::string("\x10\x00\x00\x00PLAIN", 9)));
    peer.close();
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_disconnected());
    EXPECT_EQ(e->connection, id);
    EXPECT_TRUE(test::wait_for_log(logs, Level::error, "Error receiving data: early eof"));
    EXPECT_FALSE(h.server->client());
}

// ---------------------------------------------------------------------------------------------
// Start and stop

uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(SocketServerTest, StartListensOnThePortAndTwiceIsANoOp) {
    const uint16_t port = free_loopback_port();
    ASSERT_TRUE(h.start(test::loopback_options(), port));
    EXPECT_EQ(h.port, port);
    const std::string listening = "Socket server listening on port " + std::to_string(port);
    EXPECT_EQ(logs.count(Level::info, listening), 1u);
    EXPECT_TRUE(test::wait_for_log(logs, Level::info, "Waiting for connections on port " + std::to_string(port)));

    EXPECT_TRUE(h.rt.block_on(h.server->start()));
    EXPECT_EQ(logs.count(Level::info, listening), 1u);
    EXPECT_TRUE(h.server->is_running());
    expect_next_is_connected(test::known_phone());
}

TEST_F(SocketServerTest, PortTakenFailsWithTheOsCause) {
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);

    auto r = h.start(test::loopback_options(), ntohs(a.sin_port));
    ::close(taken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to bind TCP listener");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "Address already in use (os error 98)");
    EXPECT_FALSE(h.server->is_running());
    EXPECT_EQ(logs.count_containing(Level::info, "Socket server listening"), 0u);
}

TEST_F(SocketServerTest, StopDisconnectsThePhoneAndStopsAccepting) {
    start();
    auto [peer, id] = h.pair_phone(test::known_phone());
    PhonePeer waiting = h.connect();
    ASSERT_TRUE(waiting.send_raw(std::string("\x05\x00", 2)));  // in its handshake
    ASSERT_TRUE(test::wait_for_log_count(logs, Level::debug, "Starting simplified handshake...", 2));
    h.stop();
    EXPECT_TRUE(peer.wait_closed(5000ms));
    EXPECT_TRUE(waiting.wait_closed(5000ms));
    auto e = h.next_event();
    ASSERT_TRUE(e && e->is_disconnected());
    EXPECT_EQ(e->connection, id);
    EXPECT_EQ(logs.count(Level::info, "Client disconnected manually"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Socket server stopped"), 1u);
    EXPECT_FALSE(h.server->is_running());
    EXPECT_FALSE(h.server->client());
    EXPECT_FALSE(test::PhonePeer::connect(h.port)) << "still accepting after stop";
    EXPECT_FALSE(h.next_event(200ms)) << "a second Disconnected";

    // Stop without a phone, and disconnect with an empty slot, do nothing more.
    h.stop();
    EXPECT_TRUE(h.rt.block_on(h.server->disconnect_client()));
    EXPECT_EQ(logs.count(Level::info, "Client disconnected manually"), 1u);
}

}  // namespace
}  // namespace moxu
