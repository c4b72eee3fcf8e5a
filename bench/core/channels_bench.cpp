// Channel throughput and the latency of waking a coroutine from a native thread. The broadcast's
// anchor is a mutex and condition-variable queue of the same capacity between two threads; only
// values a receiver got count (a lagged receiver's missed values do not).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ratio_reporter.h"

#include "core/channels.h"
#include "core/runtime.h"

namespace {

using namespace moxu;

// One producer sends N values; `receivers` coroutines on the worker pool each receive what
// they can. Items are the values delivered, summed over receivers and divided by their number.
void BM_BroadcastSendRecv(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    constexpr int kValues = 100000;
    Runtime rt(4, 1);
    int64_t delivered = 0;
    int64_t lagged = 0;
    for (auto _ : state) {
        BroadcastSender<int> tx(128);
        std::atomic<int> done{0};
        std::atomic<int64_t> got{0}, missed{0};
        for (int r = 0; r < receivers; ++r) {
            spawn([](BroadcastReceiver<int> rx, std::atomic<int>* finished, std::atomic<int64_t>* values,
                     std::atomic<int64_t>* lag) -> asio::awaitable<void> {
                int64_t n = 0, l = 0;
                for (;;) {
                    auto v = co_await rx.recv();
                    if (std::holds_alternative<Closed>(v)) break;
                    if (auto* m = std::get_if<Lagged>(&v)) l += static_cast<int64_t>(m->missed);
                    else ++n;
                }
                *values += n;
                *lag += l;
                ++*finished;
            }(tx.subscribe(), &done, &got, &missed));
        }
        for (int i = 0; i < kValues; ++i) {
            tx.send(i);
            if (i % 64 == 63) std::this_thread::yield();
        }
        { auto gone = std::move(tx); }
        while (done.load() < receivers) std::this_thread::yield();
        delivered += got.load() / receivers;
        lagged += missed.load() / receivers;
    }
    state.SetItemsProcessed(delivered);
    state.counters["lagged_share"] =
        static_cast<double>(lagged) / static_cast<double>(std::max<int64_t>(1, lagged + delivered));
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
