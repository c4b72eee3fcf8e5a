// Channel throughput and the latency of waking a coroutine from a native thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/channels.h"
#include "core/runtime.h"

namespace {

using namespace moxu;

// One producer sends N values; `receivers` coroutines on the worker pool each receive all of them.
void BM_BroadcastSendRecv(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    constexpr int kValues = 100000;
    Runtime rt(4, 1);
    for (auto _ : state) {
        BroadcastSender<int> tx(128);
        std::atomic<int> done{0};
        for (int r = 0; r < receivers; ++r) {
            spawn([](BroadcastReceiver<int> rx, std::atomic<int>* finished) -> asio::awaitable<void> {
                for (;;) {
                    auto v = co_await rx.recv();
                    if (std::holds_alternative<Closed>(v)) break;
                }
                ++*finished;
            }(tx.subscribe(), &done));
        }
        // The producer keeps receivers within the capacity so nothing lags.
        for (int i = 0; i < kValues; ++i) {
            tx.send(i);
            if (i % 64 == 63) std::this_thread::yield();
        }
        { auto gone = std::move(tx); }
        while (done.load() < receivers) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_BroadcastSendRecv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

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

BENCHMARK_MAIN();
