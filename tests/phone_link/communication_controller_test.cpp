// The phone link's controller against the real server on 127.0.0.1, the stand-in phone and a
// real encrypted database in a temporary home.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>

#include "phone_link/communication_controller.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/devices_repository.h"
#include "database/repository_fixture.h"
#include "phone_link/qr_code_service.h"
#include "support/broadcast_wait.h"
#include "support/phone_peer/phone_peer.h"
#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using test::PhoneIdentity;
using test::PhonePeer;
using Level = log::Level;

constexpr auto kNoEvent = 300ms;

std::string clip(std::string_view type, std::string_view payload_json) {
    return fmt::format(R"({{"type":"{}","payload":{},"timestamp":"2026-03-01T10:20:30Z"}})", type, payload_json);
}

class CommunicationControllerTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        repository = std::make_shared<database::DevicesRepository>(connection_);
        controller = std::make_unique<CommunicationController>(0, test::loopback_options());
    }
    void TearDown() override {
        if (controller) rt.block_on(controller->stop());
        events.reset();
        controller.reset();
    }

    void start(bool with_repository = true) {
        if (with_repository) controller->set_repository(repository);
        events.emplace(controller->subscribe_device_events());
        auto started = rt.block_on(controller->start());
        ASSERT_TRUE(started) << started.error().render();
        port = controller->local_port().value_or(0);
        ASSERT_NE(port, 0);
    }

    // The next device event; nullopt when none comes in time.
    std::optional<DeviceEvent> next_event(std::chrono::milliseconds timeout = 10000ms) {
        return test::next_broadcast(rt, *events, timeout);
    }

    template <typename E>
    E expect_event() {
        auto e = next_event();
        if (!e) {
            ADD_FAILURE() << "no device event";
            return E{};
        }
        auto* v = std::get_if<E>(&e->kind);
        if (!v) {
            ADD_FAILURE() << "another device event, index " << e->kind.index();
            return E{};
        }
        return *v;
    }

    // A fresh QR code's session id, pending in the server.
    std::string new_code() {
        const std::string id = qr_code_service::new_session_id();
        controller->pending_session_id()->store(id);
        return id;
    }

    PhonePeer connect() {
        auto peer = PhonePeer::connect(port);
        if (!peer) throw std::runtime_error(peer.error().render());
        return std::move(peer).value();
    }

    // Pairs `phone` with a new code and takes its Connected event.
    PhonePeer pair(PhoneIdentity phone) {
        phone.session_id = new_code();
        PhonePeer peer = connect();
        EXPECT_EQ(peer.pair(phone).value_or(false), true);
        auto connected = expect_event<DeviceEvent::Connected>();
        EXPECT_EQ(connected.device.device_id, phone.device_id);
        return peer;
    }

    Status send(std::string text) { return rt.block_on(controller->send_clipboard(std::move(text))); }

    int64_t count(const std::string& sql) { return scalar("SELECT COUNT(*) FROM (" + sql + ")"); }

    log::Capture logs;
    Runtime rt{4, 2};
    std::shared_ptr<database::DevicesRepository> repository;
    std::unique_ptr<CommunicationController> controller;
    std::optional<BroadcastReceiver<DeviceEvent>> events;
    uint16_t port = 0;
};

PhoneIdentity phone(std::string id, std::string name = "Pixel 8") {
    PhoneIdentity p;
    p.device_id = std::move(id);
    p.device_name = std::move(name);
    p.android_version = "14";
    p.app_version = "2.3.0";
    return p;
}

TEST_F(CommunicationControllerTest, ConnectAndDisconnectAreRecorded) {
    start();
    EXPECT_FALSE(controller->is_connected());
    PhoneIdentity p = phone("phone-a");
    p.session_id = new_code();
    PhonePeer peer = connect();
    ASSERT_EQ(peer.pair(p).value_or(false), true);

    auto connected = expect_event<DeviceEvent::Connected>();
    EXPECT_EQ(connected.device.device_id, "phone-a");
    EXPECT_EQ(connected.device.device_name, "Pixel 8");
    EXPECT_EQ(connected.device.session_id, std::nullopt);  // spent, and not handed on
    EXPECT_TRUE(controller->is_connected());
    EXPECT_EQ(logs.count(Level::info, "Device connected: Pixel 8"), 2u);  // the server's line and ours
    EXPECT_EQ(count("SELECT * FROM known_devices WHERE device_id = 'phone-a' AND device_name = 'Pixel 8' AND "
                    "android_version = '14' AND app_version = '2.3.0' AND connection_count = 1 AND is_trusted = 1"),
              1);
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-a' AND disconnected_at IS NULL"), 1);

    peer.close();
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_FALSE(controller->is_connected());
    EXPECT_TRUE(test::wait_for_log(logs, Level::info, "Device disconnected"));
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-a' AND disconnected_at IS NOT NULL AND "
                    "duration >= 0 AND messages_sent = 0 AND messages_received = 0"),
              1);

    // The same phone again: one device row, a second log row, the loop still running.
    PhonePeer again = pair(phone("phone-a", "Pixel 8 Pro"));
    EXPECT_EQ(count("SELECT * FROM known_devices WHERE connection_count = 2 AND device_name = 'Pixel 8 Pro'"), 1);
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-a'"), 2);
    again.close();
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE disconnected_at IS NULL"), 0);
}

TEST_F(CommunicationControllerTest, ReactionsToThePhonesMessages) {
    start();
    PhonePeer peer = pair(phone("phone-a"));

    ASSERT_TRUE(peer.send_text(clip("clipboard_sync", R"("s3cret clip")")));
    EXPECT_EQ(expect_event<DeviceEvent::ClipboardText>().text, "s3cret clip");
    EXPECT_EQ(logs.count(Level::info, "Clipboard: 11 chars"), 1u);

    ASSERT_TRUE(peer.send_text(clip("note_sync", R"("s3cret note")")));
    EXPECT_EQ(expect_event<DeviceEvent::NoteText>().text, "s3cret note");
    EXPECT_EQ(logs.count(Level::info, "Note: 11 chars"), 1u);

    ASSERT_TRUE(peer.send_text(clip("error", R"("disk full")")));
    EXPECT_EQ(expect_event<DeviceEvent::Error>().text, "disk full");
    EXPECT_EQ(logs.count(Level::warn, "Error from device: disk full"), 1u);

    const std::pair<const char*, const char*> unreadable[] = {
        {"not json", "not json"},
        {"unknown type", R"({"type":"ping","payload":"x","timestamp":"2026-03-01T10:20:30Z"})"},
        {"no time stamp", R"({"type":"clipboard_sync","payload":"x"})"},
    };
    for (const auto& [name, text] : unreadable) {
        SCOPED_TRACE(name);
        logs.clear();
        ASSERT_TRUE(peer.send_text(text));
        EXPECT_EQ(expect_event<DeviceEvent::Error>().text, "Message parse error: Failed to deserialize Message");
        EXPECT_EQ(logs.count(Level::error, "Failed to parse message: Failed to deserialize Message"), 1u);
    }

    // Messages that reach nobody: the next event is the marker sent after them.
    const std::pair<std::string, const char*> silent[] = {
        {clip("clipboard_sync", R"({"text":"hello"})"), "Invalid message: ClipboardSync message should have text payload"},
        {clip("note_sync", "null"), "Invalid message: NoteSync message should have text payload"},
        {clip("heartbeat", "null"), nullptr},
        {clip("status_update", "null"), nullptr},
        {clip("handshake", R"("x")"), nullptr},
        {clip("handshake_ack", "1"), nullptr},
        {clip("disconnect", "null"), nullptr},
    };
    for (const auto& [text, warning] : silent) {
        SCOPED_TRACE(text);
        logs.clear();
        ASSERT_TRUE(peer.send_text(text));
        ASSERT_TRUE(peer.send_text(clip("clipboard_sync", R"("marker")")));
        EXPECT_EQ(expect_event<DeviceEvent::ClipboardText>().text, "marker");
        if (warning) {
            EXPECT_EQ(logs.count(Level::warn, warning), 1u);
        }
    }
    // "disconnect" does not end the connection.
    EXPECT_TRUE(controller->is_connected());
    EXPECT_TRUE(peer.stays_quiet(kNoEvent));

    // The phone's texts are never logged.
    EXPECT_FALSE(logs.contains("s3cret"));
}

TEST_F(CommunicationControllerTest, SendClipboardWritesOneMessageFrame) {
    start();
    auto refused = send("abc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "No device connected");

    PhonePeer peer = pair(phone("phone-a"));
    ASSERT_TRUE(send("abc"));
    auto frame = peer.read_frame(5000ms);
    ASSERT_TRUE(frame) << frame.error().render();
    const std::regex shape(
        R"(^PLAIN:\{"type":"clipboard_sync","payload":"abc","timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z",)"
        R"("message_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","device_id":null\}$)");
    EXPECT_TRUE(std::regex_match(*frame, shape)) << *frame;
    EXPECT_EQ(logs.count(Level::debug, "Message sent: ClipboardSync"), 1u);

    // Every message gets its own id; escapes as the writer makes them.
    ASSERT_TRUE(send("a\nb\"c"));
    auto second = peer.read_frame(5000ms);
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(R"("payload":"a\nb\"c")"), std::string::npos) << *second;
    EXPECT_NE(second->substr(second->find("message_id")), frame->substr(frame->find("message_id")));

    // A send while the phone says nothing completes at once (it never waits for the phone).
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("x"));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    ASSERT_TRUE(peer.read_frame(5000ms));

    // Counts of this connection go into its log row.
    ASSERT_TRUE(peer.send_text(clip("clipboard_sync", R"("1")")));
    ASSERT_TRUE(peer.send_text("garbage"));
    expect_event<DeviceEvent::ClipboardText>();
    expect_event<DeviceEvent::Error>();
    peer.close();
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE messages_sent = 3 AND messages_received = 2"), 1);

    auto after = send("abc");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "No device connected");
}

// The app loop hands each clipboard change over and goes on: a phone that stops reading holds
// neither the caller nor the order of what it is sent, and what waits for it is bounded.
TEST_F(CommunicationControllerTest, PostedTextsNeverWaitForAPhoneThatStopsReading) {
    SocketServerOptions o = test::loopback_options();
    o.timeouts.write_step = 60s;
    controller = std::make_unique<CommunicationController>(0, o);
    start();

    std::mutex mutex;
    std::vector<std::optional<std::string>> outcomes(25);
    const auto record = [&](size_t i) {
        return [&, i](Status sent) {
            std::lock_guard lock(mutex);
            outcomes[i] = sent ? std::string("ok") : sent.error().one_line();
        };
    };
    const auto outcome = [&](size_t i) {
        std::lock_guard lock(mutex);
        return outcomes[i];
    };

    // Without a phone the answer comes before the call returns.
    controller->post_clipboard("abc", record(24));
    EXPECT_EQ(outcome(24), "No device connected");

    PhonePeer peer = pair(phone("phone-a"));
    // The phone reads nothing while 24 texts of 1 MiB are handed over one after the other.
    constexpr size_t kTexts = 24;
    for (size_t i = 0; i < kTexts; ++i) {
        controller->post_clipboard(fmt::format("{:04}:", i) + std::string(1 << 20, static_cast<char>('a' + i)),
                                   record(i));
    }
    // Every call returned while frames were still unwritten; those beyond the queue's bound were
    // refused at once.
    size_t waiting = 0, refused = 0;
    for (size_t i = 0; i < kTexts; ++i) {
        const auto o = outcome(i);
        if (!o) ++waiting;
        if (o && *o == "Failed to send message: Too many frames waiting to be sent") ++refused;
    }
    EXPECT_GT(waiting, 0u);
    EXPECT_GT(refused, 0u);

    // Once the phone reads, what was taken arrives whole and in the order it was handed over.
    std::vector<size_t> order;
    for (size_t n = 0; n < kTexts - refused; ++n) {
        auto frame = peer.read_frame(10000ms);
        ASSERT_TRUE(frame) << frame.error().render();
        const size_t at = frame->find(R"("payload":")");
        ASSERT_NE(at, std::string::npos);
        order.push_back(std::stoul(frame->substr(at + 11, 4)));
        EXPECT_EQ(frame->find_first_not_of(static_cast<char>('a' + order.back()), at + 16), frame->find('"', at + 16));
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (size_t i = 0; i < kTexts; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!outcome(i) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(outcome(i)) << i;
        const bool taken = std::find(order.begin(), order.end(), i) != order.end();
        EXPECT_EQ(*outcome(i), taken ? "ok" : "Failed to send message: Too many frames waiting to be sent") << i;
    }
}

TEST_F(CommunicationControllerTest, OnlyPhonesThatPairedMayComeBackWithoutACode) {
    start();
    PhonePeer first = pair(phone("phone-a"));
    first.close();
    expect_event<DeviceEvent::Disconnected>();

    // No code pending: the paired phone is let in without one; a stranger is not.
    PhonePeer back = connect();
    EXPECT_EQ(back.pair(phone("phone-a")).value_or(false), true);
    expect_event<DeviceEvent::Connected>();
    back.close();
    expect_event<DeviceEvent::Disconnected>();

    PhonePeer stranger = connect();
    EXPECT_EQ(stranger.pair(phone("phone-b")).value_or(true), false);
    // A stranger claiming an id it does not have a code for, with a wrong code pending.
    new_code();
    PhoneIdentity wrong = phone("phone-c");
    wrong.session_id = "00000000-0000-4000-8000-000000000000";
    PhonePeer guesser = connect();
    EXPECT_EQ(guesser.pair(wrong).value_or(true), false);
    EXPECT_FALSE(next_event(kNoEvent).has_value());
    EXPECT_FALSE(controller->is_connected());
    EXPECT_EQ(count("SELECT * FROM known_devices WHERE device_id IN ('phone-b', 'phone-c')"), 0);

    // Coming back without a code neither adds nor removes trust.
    EXPECT_EQ(count("SELECT * FROM known_devices WHERE device_id = 'phone-a' AND is_trusted = 1 AND connection_count = 2"), 1);
    EXPECT_EQ(repository->is_trusted("phone-a").value_or(false), true);
    EXPECT_EQ(repository->is_trusted("phone-b").value_or(true), false);
}

TEST_F(CommunicationControllerTest, UpsertKeepsTrustAndMarkingUnknownChangesNothing) {
    start();
    ASSERT_TRUE(repository->upsert_device({"d", "n", "14", "1"}));
    EXPECT_EQ(repository->is_trusted("d").value_or(true), false);
    ASSERT_TRUE(repository->mark_trusted("d"));
    ASSERT_TRUE(repository->upsert_device({"d", "n2", "15", "2"}));
    EXPECT_EQ(repository->is_trusted("d").value_or(false), true);
    ASSERT_TRUE(repository->mark_trusted("nobody"));
    EXPECT_EQ(count("SELECT * FROM known_devices"), 1);
}

TEST_F(CommunicationControllerTest, ASecondPhoneReplacesTheFirst) {
    start();
    PhonePeer a = pair(phone("phone-a", "Phone A"));
    ASSERT_TRUE(a.send_text(clip("clipboard_sync", R"("from a")")));
    expect_event<DeviceEvent::ClipboardText>();

    PhonePeer b = pair(phone("phone-b", "Phone B"));
    EXPECT_TRUE(a.wait_closed(5000ms));
    // A's end is not B's: no Disconnected, B stays connected, A's row is ended with its counts.
    EXPECT_FALSE(next_event(kNoEvent).has_value());
    EXPECT_TRUE(controller->is_connected());
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-a' AND disconnected_at IS NOT NULL AND "
                    "messages_received = 1"),
              1);
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-b' AND disconnected_at IS NULL"), 1);

    // Sends go to B.
    ASSERT_TRUE(send("to b"));
    auto frame = b.read_frame(5000ms);
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find(R"("payload":"to b")"), std::string::npos);

    b.close();
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_FALSE(controller->is_connected());
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE disconnected_at IS NULL"), 0);
}

TEST_F(CommunicationControllerTest, StopDisconnectsThePhoneAndEndsItsRow) {
    start();
    EXPECT_EQ(logs.count(Level::info, "Starting CommunicationController..."), 1u);
    EXPECT_EQ(logs.count(Level::info, "CommunicationController started"), 1u);
    ASSERT_TRUE(rt.block_on(controller->start()));  // a second start does nothing
    EXPECT_EQ(logs.count(Level::info, "Starting CommunicationController..."), 1u);

    PhonePeer peer = pair(phone("phone-a"));
    rt.block_on(controller->stop());
    EXPECT_TRUE(peer.wait_closed(5000ms));
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_FALSE(controller->is_connected());
    EXPECT_EQ(logs.count(Level::info, "CommunicationController stopped"), 1u);
    EXPECT_TRUE(test::wait_for_log(logs, Level::debug, "Connection log ended: 1") || !log::enabled(Level::debug));
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE disconnected_at IS NOT NULL"), 1);
    EXPECT_FALSE(PhonePeer::connect(port).has_value());
}

TEST_F(CommunicationControllerTest, DisconnectEndsThePhoneAndItsRowWhileTheServerKeepsListening) {
    start();
    auto none = rt.block_on(controller->disconnect());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "No device connected");

    PhonePeer peer = pair(phone("phone-a"));
    ASSERT_TRUE(rt.block_on(controller->disconnect()));
    EXPECT_TRUE(peer.wait_closed(5000ms));
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_FALSE(controller->is_connected());
    EXPECT_EQ(count("SELECT * FROM connection_log WHERE device_id = 'phone-a' AND disconnected_at IS NOT NULL"), 1);

    // Trusted now, the phone may come back without a new code.
    PhonePeer again = connect();
    EXPECT_EQ(again.pair(phone("phone-a")).value_or(false), true);
    expect_event<DeviceEvent::Connected>();
}

TEST_F(CommunicationControllerTest, PortTakenFailsTheStart) {
    start();
    CommunicationController second(port, test::loopback_options());
    auto started = rt.block_on(second.start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "Failed to bind TCP listener");
    EXPECT_TRUE(started.error().native_code().has_value());
    EXPECT_EQ(logs.count(Level::info, "CommunicationController started"), 1u);
}

TEST_F(CommunicationControllerTest, WithoutRepositoryNothingIsStoredOrWarned) {
    start(/*with_repository=*/false);
    logs.clear();
    PhonePeer peer = pair(phone("phone-a"));
    EXPECT_TRUE(controller->is_connected());
    peer.close();
    expect_event<DeviceEvent::Disconnected>();
    EXPECT_EQ(count("SELECT * FROM known_devices"), 0);
    EXPECT_EQ(count("SELECT * FROM connection_log"), 0);
    for (const auto& r : logs.records()) EXPECT_NE(r.level, Level::warn) << r.message;
    // Nobody is trusted, so the phone needs a new code to come back.
    PhonePeer back = connect();
    EXPECT_EQ(back.pair(phone("phone-a")).value_or(true), false);
}

TEST_F(CommunicationControllerTest, DatabaseFailuresAreWarningsOnly) {
    start();
    exec("DROP TABLE connection_log");
    PhonePeer peer = pair(phone("phone-a"));
    EXPECT_TRUE(controller->is_connected());
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Failed to log connection start: no such table: connection_log"));
    exec("DROP TABLE known_devices");
    peer.close();
    expect_event<DeviceEvent::Disconnected>();

    PhonePeer other = pair(phone("phone-b"));
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Failed to save device to database: no such table: known_devices"));
    EXPECT_TRUE(controller->is_connected());
}

TEST_F(CommunicationControllerTest, TheLoopSurvivesALag) {
    start();
    std::optional<PhonePeer> holder;
    {
        // The loop stalls on the database while it records the phone; the server goes on.
        auto held = connection_->lock();
        PhoneIdentity p = phone("phone-a");
        p.session_id = new_code();
        auto connected = PhonePeer::connect(port);
        ASSERT_TRUE(connected);
        holder.emplace(std::move(connected).value());
        ASSERT_EQ(holder->pair(p).value_or(false), true);
        // The flood starts once the loop has taken the phone's arrival and waits for the
        // database: the server reads on a thread of its own and could otherwise push the arrival
        // itself out of the channel before the loop got to it.
        ASSERT_TRUE(test::wait_for_log(logs, Level::debug, "Saving device " + p.device_name));
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(holder->send_text(clip("clipboard_sync", R"("flood")")));
        // Once the heartbeat is answered the server has read, and announced, every frame before it.
        ASSERT_TRUE(holder->send_heartbeat());
        ASSERT_TRUE(holder->read_frame(5000ms));
    }
    PhonePeer& peer = *holder;
    EXPECT_TRUE(test::wait_for_log(logs, Level::warn, "Event receive error: channel lagged by 172"));
    ASSERT_TRUE(peer.send_text(clip("clipboard_sync", R"("after the lag")")));
    std::optional<DeviceEvent> e;
    do {
        e = next_event();
        ASSERT_TRUE(e);
    } while (!std::holds_alternative<DeviceEvent::ClipboardText>(e->kind) ||
             std::get<DeviceEvent::ClipboardText>(e->kind).text != "after the lag");
    EXPECT_TRUE(controller->is_connected());
    EXPECT_EQ(logs.count(Level::info, "Message processing loop ended"), 0u);
}

TEST_F(CommunicationControllerTest, TheLoopEndsWhenTheControllerGoes) {
    start();
    rt.block_on(controller->stop());
    controller.reset();
    EXPECT_TRUE(test::wait_for_log(logs, Level::info, "Message processing loop ended"));
}

TEST(LocalAddress, RouteToLoopbackGivesLoopback) {
    auto ip = get_local_ip("127.0.0.1");
    ASSERT_TRUE(ip) << ip.error().render();
    EXPECT_EQ(*ip, "127.0.0.1");
    EXPECT_FALSE(get_local_ip("not an address"));
}

}  // namespace
}  // namespace moxu
