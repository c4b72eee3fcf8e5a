#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/channels.h"
#include "core/panic.h"
#include "core/runtime.h"

namespace moxu {
namespace {

TEST(Broadcast, LateSubscriberSeesOnlyLaterValues) {
    BroadcastSender<int> tx(8);
    auto early = tx.subscribe();
    EXPECT_EQ(tx.send(1), 1u);
    auto late = tx.subscribe();
    tx.send(2);
    EXPECT_EQ(std::get<int>(early.try_recv()), 1);
    EXPECT_EQ(std::get<int>(early.try_recv()), 2);
    EXPECT_EQ(std::get<int>(late.try_recv()), 2);
    EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissedThenContinuesWithOldestKept) {
    BroadcastSender<int> tx(128);
    auto rx = tx.subscribe();
    for (int v = 1; v <= 130; ++v) tx.send(v);
    auto first = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<Lagged>(first));
    EXPECT_EQ(std::get<Lagged>(first).missed, 2u);
    for (int v = 3; v <= 130; ++v) {
        auto r = rx.try_recv();
        ASSERT_TRUE(std::holds_alternative<int>(r)) << v;
        EXPECT_EQ(std::get<int>(r), v);
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
}

// The ring's rules written out plainly, one value per position: what every receiver must see
// however it takes values out of the ring underneath.
struct RingModel {
    uint64_t capacity;
    uint64_t tail = 0;
    uint64_t next = 0;
    bool closed = false;
    BroadcastTryRecv<int> recv() {
        const uint64_t oldest = tail > capacity ? tail - capacity : 0;
        if (next < oldest) {
            const uint64_t missed = oldest - next;
            next = oldest;
            return Lagged{missed};
        }
        if (next < tail) return static_cast<int>(next++);
        if (closed) return Closed{};
        return Empty{};
    }
};

TEST(Broadcast, LagAndCloseFollowTheRingWhateverTheReceiverHoldsAlready) {
    // Bursts of sends between bursts of receives, so the sender overtakes values a receiver
    // has already taken out of the ring in a batch, by less than, exactly and more than a batch.
    for (size_t capacity : {1u, 3u, 4u, 31u, 32u, 33u, 100u}) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " seed " << seed);
            std::optional<BroadcastSender<int>> tx(std::in_place, capacity);
            std::optional<BroadcastReceiver<int>> rx(tx->subscribe());
            auto other = tx->subscribe();  // a second receiver that never reads
            RingModel model{capacity};
            uint32_t state = seed;
            auto random = [&state](uint32_t n) {
                state = state * 1664525u + 1013904223u;
                return (state >> 8) % n;
            };
            int sent = 0;
            for (int round = 0; round < 60; ++round) {
                for (uint32_t k = random(static_cast<uint32_t>(capacity) * 2 + 3); k > 0; --k) {
                    tx->send(sent++);
                    ++model.tail;
                }
                if (random(5) == 0) {  // a moved receiver keeps its place
                    BroadcastReceiver<int> moved(std::move(*rx));
                    rx.emplace(std::move(moved));
                }
                for (uint32_t k = random(static_cast<uint32_t>(capacity) + 40); k > 0; --k) {
                    ASSERT_EQ(rx->try_recv(), model.recv()) << "round " << round;
                }
            }
            tx.reset();
            model.closed = true;
            for (;;) {
                const auto expected = model.recv();
                ASSERT_EQ(rx->try_recv(), expected);
                if (std::holds_alternative<Closed>(expected)) break;
            }
            EXPECT_TRUE(std::holds_alternative<Closed>(rx->try_recv()));
        }
    }
}

TEST(Broadcast, ValueLeavesTheRingOnceEveryReceiverIsDoneWithIt) {
    // Each case: how the two receivers finish with the one value sent.
    enum class Finish { Take, Drop };
    const std::pair<Finish, Finish> cases[] = {
        {Finish::Take, Finish::Take}, {Finish::Take, Finish::Drop}, {Finish::Drop, Finish::Take}};
    for (auto [first, second] : cases) {
        BroadcastSender<std::shared_ptr<int>> tx(8);
        std::optional<BroadcastReceiver<std::shared_ptr<int>>> a(tx.subscribe()), b(tx.subscribe());
        auto value = std::make_shared<int>(42);
        tx.send(value);
        const auto finish = [](auto& rx, Finish how) {
            if (how == Finish::Take) {
                EXPECT_EQ(*std::get<std::shared_ptr<int>>(rx->try_recv()), 42);
            }
            rx.reset();
        };
        finish(a, first);
        EXPECT_EQ(value.use_count(), 2);  // ours and the ring's, for the receiver still to take it
        finish(b, second);
        EXPECT_EQ(value.use_count(), 1) << "the ring still holds a delivered value";
    }
}

TEST(Broadcast, LaggedValuesAreNotKeptForTheSlowReceiver) {
    BroadcastSender<std::shared_ptr<int>> tx(2);
    auto rx = tx.subscribe();
    std::vector<std::weak_ptr<int>> sent;
    for (int v = 0; v < 5; ++v) {
        auto p = std::make_shared<int>(v);
        sent.push_back(p);
        tx.send(std::move(p));
    }
    EXPECT_TRUE(sent[0].expired() && sent[1].expired() && sent[2].expired());
    EXPECT_TRUE(std::holds_alternative<Lagged>(rx.try_recv()));
    EXPECT_EQ(*std::get<std::shared_ptr<int>>(rx.try_recv()), 3);
    EXPECT_TRUE(sent[3].expired());
    EXPECT_EQ(*std::get<std::shared_ptr<int>>(rx.try_recv()), 4);
    EXPECT_TRUE(sent[4].expired());
}

TEST(Broadcast, SendWithoutReceiversIsIgnoredAndKeepsNothing) {
    BroadcastSender<int> tx(4);
    EXPECT_EQ(tx.send(1), 0u);
    {
        auto dropped = tx.subscribe();
    }
    EXPECT_EQ(tx.send(2), 0u);
    auto rx = tx.subscribe();
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
}

TEST(Broadcast, ClosedWhenEverySenderIsGoneAfterDraining) {
    Runtime rt(2, 2);
    std::optional<BroadcastSender<int>> tx(std::in_place, 4);
    auto copy = std::make_optional(*tx);
    auto rx = tx->subscribe();
    tx->send(7);
    tx.reset();
    EXPECT_EQ(std::get<int>(rx.try_recv()), 7);
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));  // one sender still alive
    // The last sender goes while the receiver waits. Joined, not detached: the thread is still
    // inside reset() when the receiver wakes, and `copy` lives in this frame.
    std::thread last_sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        copy.reset();
    });
    auto result = rt.block_on([&]() -> asio::awaitable<BroadcastRecv<int>> { co_return co_await rx.recv(); }());
    last_sender.join();
    EXPECT_TRUE(std::holds_alternative<Closed>(result));
}

TEST(Broadcast, EveryReceiverGetsEveryValueAcrossThreads) {
    Runtime rt(4, 2);
    BroadcastSender<int> tx(1024);
    constexpr int kCount = 1000;
    std::atomic<int> sums[3] = {0, 0, 0};
    std::vector<BroadcastReceiver<int>> receivers;
    for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        spawn([](BroadcastReceiver<int> rx, std::atomic<int>* sum, std::atomic<int>* done) -> asio::awaitable<void> {
            for (;;) {
                auto r = co_await rx.recv();
                if (std::holds_alternative<Closed>(r)) break;
                if (auto* v = std::get_if<int>(&r)) *sum += *v;
            }
            ++*done;
        }(std::move(receivers[i]), &sums[i], &finished));
    }
    std::thread producer([&, t = std::move(tx)]() mutable {
        for (int v = 1; v <= kCount; ++v) t.send(v);
    });
    producer.join();
    while (finished.load() < 3) std::this_thread::yield();
    for (auto& s : sums) EXPECT_EQ(s.load(), kCount * (kCount + 1) / 2);
}

TEST(Mpsc, NativeThreadWakesCoroutine) {
    Runtime rt(2, 2);
    auto [tx, rx] = bounded_channel<std::string>(4);
    std::thread native([t = std::move(tx)]() mutable {
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.blocking_send("v" + std::to_string(i)));
    });
    auto got = rt.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }());
    native.join();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front(), "v0");
    EXPECT_EQ(got.back(), "v9");
}

TEST(Mpsc, BoundedTrySendReportsFullAndClosed) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), SendStatus::ok);
    EXPECT_EQ(tx.try_send(2), SendStatus::ok);
    EXPECT_EQ(tx.try_send(3), SendStatus::full);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(tx.try_send(3), SendStatus::ok);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.try_send(4), SendStatus::closed);
    EXPECT_FALSE(tx.blocking_send(5));
}

TEST(Mpsc, UnboundedNeverFullAndAsyncSendWaitsForSpace) {
    Runtime rt(2, 2);
    auto [utx, urx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(utx.try_send(i), SendStatus::ok);
    auto [tx, rx] = bounded_channel<int>(1);
    auto sent = rt.block_on([&]() -> asio::awaitable<int> {
        int n = 0;
        spawn([](MpscReceiver<int> r) -> asio::awaitable<void> {
            while (co_await r.recv()) {
            }
        }(std::move(rx)));
        for (int i = 0; i < 100; ++i) n += co_await tx.send(i) ? 1 : 0;
        co_return n;
    }());
    EXPECT_EQ(sent, 100);
}

}  // namespace
}  // namespace moxu
