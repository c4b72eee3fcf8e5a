// Channel throughput and the latency of waking a coroutine from a native thread. The broadcast's
// anchor is a mutex and condition-variable queue of the same capacity between two threads; every
// value is delivered on both sides.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ratio_reporter.h"

#include "core/channels.h"
#include "core/runtime.h"

namespace {

using namespace moxu;

// One producer sends N values; `receivers` coroutines on the worker pool each receive them all.
// The broadcast itself never makes a sender wait (a slow receiver lags instead), so the
// producer keeps at most `kWindow` values ahead of the slowest receiver, as the anchor's
// producer waits for room in its queue: every value is delivered and counted once per receiver.
void BM_BroadcastSendRecv(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    constexpr int kValues = 100000;
    // The ring's size, as the anchor's queue holds as many: a value is written over only once
    // `capacity` newer ones were sent, and the slowest receiver never has that many waiting.
    constexpr int64_t kWindow = 128;
    Runtime rt(4, 1);
    int64_t lagged = 0;
    for (auto _ : state) {
        BroadcastSender<int> tx(kWindow);
        std::atomic<int> done{0};
        std::atomic<int64_t> missed{0};
        std::vector<std::atomic<int64_t>> progress(static_cast<size_t>(receivers));
        for (auto& p : progress) p = 0;
        for (int r = 0; r < receivers; ++r) {
            spawn([](BroadcastReceiver<int> rx, std::atomic<int>* finished, std::atomic<int64_t>* got,
                     std::atomic<int64_t>* lag) -> asio::awaitable<void> {
                for (;;) {
                    auto v = co_await rx.recv();
                    if (std::holds_alternative<Closed>(v)) break;
                    if (auto* m = std::get_if<Lagged>(&v)) *lag += static_cast<int64_t>(m->missed);
                    else got->fetch_add(1, std::memory_order_release);
                }
                ++*finished;
            }(tx.subscribe(), &done, &progress[static_cast<size_t>(r)], &missed));
        }
        const auto slowest = [&] {
            int64_t least = kValues;
            for (const auto& p : progress) least = std::min(least, p.load(std::memory_order_acquire));
            return least;
        };
        for (int i = 0; i < kValues; ++i) {
            while (i - slowest() >= kWindow) std::this_thread::yield();
            tx.send(i);
        }
        { auto gone = std::move(tx); }
        while (done.load() < receivers) std::this_thread::yield();
        lagged += missed.load();
    }
    if (lagged != 0) state.SkipWithError("a receiver lagged: values were lost");
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_BroadcastSendRecv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: a bounded queue under one mutex with two condition variables; the producer waits
// for room, so every value is delivered.
void BM_MutexCondvarQueue(benchmark::State& state) {
    constexpr int kValues = 100000;
    constexpr size_t kCapacity = 128;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable not_empty, not_full;
        std::deque<int> queue;
        bool closed = false;
        int64_t got = 0;
        std::thread consumer([&] {
            std::unique_lock lock(mutex);
            for (;;) {
                not_empty.wait(lock, [&] { return !queue.empty() || closed; });
                if (queue.empty()) return;
                benchmark::DoNotOptimize(queue.front());
                queue.pop_front();
                ++got;
                not_full.notify_one();
            }
        });
        for (int i = 0; i < kValues; ++i) {
            std::unique_lock lock(mutex);
            not_full.wait(lock, [&] { return queue.size() < kCapacity; });
            queue.push_back(i);
            lock.unlock();
            not_empty.notify_one();
        }
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        not_empty.notify_one();
        consumer.join();
        if (got != kValues) state.SkipWithError("values lost");
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_MutexCondvarQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trip: a native thread sends, a coroutine receives and answers on a second channel.
// Half the round trip is the wake latency.
void BM_NativeThreadWakesCoroutine(benchmark::State& state) {
    Runtime rt(2, 1);
    auto [ping_tx, ping_rx] = unbounded_channel<int>();
    auto [pong_tx, pong_rx] = unbounded_channel<int>();
    spawn([](MpscReceiver<int> in, MpscSender<int> out) -> asio::awaitable<void> {
        while (auto v = co_await in.recv()) out.try_send(*v);
    }(std::move(ping_rx), std::move(pong_tx)));
    int i = 0;
    for (auto _ : state) {
        ping_tx.try_send(i++);
        std::optional<int> back;
        while (!(back = pong_rx.try_recv())) {
        }
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_NativeThreadWakesCoroutine)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return moxu::bench::run_with_ratios(argc, argv, {{"BM_BroadcastSendRecv/1", "BM_MutexCondvarQueue", 1.5}});
}
