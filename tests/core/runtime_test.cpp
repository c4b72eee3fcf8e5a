#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <future>
#include <thread>

#include "core/channels.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Runtime, MainRoutineRunsOnCallingThreadAndBlockingWorkElsewhere) {
    Runtime rt(2, 2);
    const auto main_id = std::this_thread::get_id();
    auto [on_main, blocking_elsewhere, back_on_main] = rt.block_on([&]() -> asio::awaitable<std::tuple<bool, bool, bool>> {
        bool a = std::this_thread::get_id() == main_id;
        auto id = co_await spawn_blocking([] { return std::this_thread::get_id(); });
        bool c = std::this_thread::get_id() == main_id;
        co_return std::tuple{a, id != main_id, c};
    }());
    EXPECT_TRUE(on_main);
    EXPECT_TRUE(blocking_elsewhere);
    EXPECT_TRUE(back_on_main);
}

TEST(Interval, FirstTickImmediateAndMissedTicksBurstAfterStall) {
    Runtime rt(2, 2);
    auto marks = rt.block_on([]() -> asio::awaitable<std::vector<Clock::duration>> {
        Interval interval(co_await asio::this_coro::executor, 100ms);
        const auto start = Clock::now();
        std::vector<Clock::duration> out;
        co_await interval.tick();
        out.push_back(Clock::now() - start);
        std::this_thread::sleep_for(350ms);  // the stall: ticks at 100, 200 and 300 ms are missed
        for (int i = 0; i < 4; ++i) {
            co_await interval.tick();
            out.push_back(Clock::now() - start);
        }
        co_return out;
    }());
    ASSERT_EQ(marks.size(), 5u);
    EXPECT_LT(marks[0], 50ms);
    // The three missed ticks come at once, right after the stall...
    EXPECT_LT(marks[3] - marks[1], 50ms);
    EXPECT_GE(marks[1], 350ms);
    // ...and the fourth waits for its own time.
    EXPECT_GE(marks[4], 400ms);
}

TEST(Select, ChoosesEachReadyBranchAboutEvenly) {
    Runtime rt(2, 2);
    auto wins = rt.block_on([]() -> asio::awaitable<std::array<int, 2>> {
        BroadcastSender<int> a(4), b(4);
        auto ra = a.subscribe();
        auto rb = b.subscribe();
        std::array<int, 2> count{0, 0};
        for (int turn = 0; turn < 1000; ++turn) {
            a.send(turn);
            b.send(turn);
            std::vector<asio::awaitable<void>> branches;
            branches.push_back(ra.ready());
            branches.push_back(rb.ready());
            size_t which = co_await select(std::move(branches));
            ++count[which];
            // Nothing was consumed by the wait: drain both for the next turn.
            ra.try_recv();
            rb.try_recv();
        }
        co_return count;
    }());
    EXPECT_GE(wins[0], 400);
    EXPECT_LE(wins[0], 600);
    EXPECT_EQ(wins[0] + wins[1], 1000);
}

TEST(Select, LosingWaitsAreCancelledAndLoseNothing) {
    Runtime rt(2, 2);
    auto [tx, rx] = unbounded_channel<int>();
    auto result = rt.block_on([&]() -> asio::awaitable<std::pair<size_t, std::optional<int>>> {
        std::vector<asio::awaitable<void>> branches;
        branches.push_back(rx.ready());
        branches.push_back(sleep_for(20ms));
        size_t which = co_await select(std::move(branches));
        tx.try_send(5);  // arrives after the cancelled wait: still there for the next take
        co_return std::pair{which, rx.try_recv()};
    }());
    EXPECT_EQ(result.first, 1u);
    EXPECT_EQ(result.second, 5);
}

// A signal that came while its wait lost the race to another ready branch is still there for the
// next select: the loop that owns it must never miss a SIGTERM.
TEST(Select, AShutdownSignalIsNeverLostToAnotherBranch) {
    Runtime rt(2, 2);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const auto chosen = rt.block_on([]() -> asio::awaitable<std::pair<size_t, size_t>> {
            ShutdownSignal signal(Runtime::current());
            ::raise(SIGTERM);
            // Both branches are ready: either may win.
            std::vector<asio::awaitable<void>> first;
            first.push_back(sleep_for(0ms));
            first.push_back(signal.wait());
            const size_t a = co_await select(std::move(first));
            std::vector<asio::awaitable<void>> second;
            second.push_back(sleep_for(5s));
            second.push_back(signal.wait());
            const size_t b = co_await select(std::move(second));
            co_return std::pair{a, b};
        }());
        EXPECT_EQ(chosen.second, 1u) << "the signal was lost (first select chose " << chosen.first << ")";
    }
}

// The main thread held in a nested window loop runs none of its io_context; the signal still
// reaches the program, through the arrival callback on a worker, and the wait afterwards.
TEST(ShutdownSignalTest, ArrivesWhileTheMainThreadIsHeldOutsideItsLoop) {
    Runtime rt(2, 2);
    auto arrived = std::make_shared<std::promise<std::thread::id>>();
    auto seen = arrived->get_future();
    const bool waited = rt.block_on([&]() -> asio::awaitable<bool> {
        ShutdownSignal signal(Runtime::current(), [arrived] { arrived->set_value(std::this_thread::get_id()); });
        EXPECT_FALSE(signal.received());
        ::raise(SIGTERM);
        // Held here, as inside the overlay's loop: nothing of the io_context runs.
        EXPECT_EQ(seen.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(signal.received());
        std::vector<asio::awaitable<void>> branches;
        branches.push_back(sleep_for(5s));
        branches.push_back(signal.wait());
        co_return co_await select(std::move(branches)) == 1;
    }());
    ASSERT_EQ(seen.wait_for(0s), std::future_status::ready);
    EXPECT_NE(seen.get(), std::this_thread::get_id()) << "called on a worker, not the held thread";
    EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace moxu

#include "core/result.h"

namespace moxu {
namespace {

TEST(Runtime, BlockingWorkCarriesResultsAndExceptionsBack) {
    Runtime rt(2, 2);
    auto [value, failed, thrown] = rt.block_on([]() -> asio::awaitable<std::tuple<int, std::string, std::string>> {
        Result<int> good = co_await spawn_blocking([]() -> Result<int> { return 7; });
        Result<int> bad = co_await spawn_blocking([]() -> Result<int> { return fail("no text"); });
        std::string what;
        try {
            co_await spawn_blocking([] { throw std::runtime_error("engine crashed"); });
        } catch (const std::exception& e) {
            what = e.what();
        }
        co_return std::tuple{*good, bad.error().message(), what};
    }());
    EXPECT_EQ(value, 7);
    EXPECT_EQ(failed, "no text");
    EXPECT_EQ(thrown, "engine crashed");
}

}  // namespace
}  // namespace moxu

namespace moxu {
namespace {

TEST(Runtime, BlockingWorkKeepsWhatItCaptures) {
    Runtime rt(2, 4);
    auto joined = rt.block_on([]() -> asio::awaitable<std::string> {
        std::string out;
        for (int i = 0; i < 50; ++i) {
            std::string text(100, static_cast<char>('a' + i % 26));
            auto shared = std::make_shared<std::vector<int>>(1000, i);
            // Named, not inline: see spawn_blocking on GCC 12 and lambda temporaries.
            auto job = [text, shared] { return text.substr(0, 1) + std::to_string(shared->back()); };
            std::string part = co_await spawn_blocking(job);
            out += part;
        }
        co_return out;
    }());
    EXPECT_TRUE(joined.starts_with("a0b1c2"));
    EXPECT_TRUE(joined.ends_with("x49"));
}

}  // namespace
}  // namespace moxu
