// Loopback throughput of the phone link in both directions, and connect-handshake-disconnect
// cycles with a count of the file descriptors left behind.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;

// Frames in flight per iteration: enough to keep the pipe full, fewer than the 128 events the
// broadcast keeps, so the receiver never lags.
int64_t batch_for(int64_t size) { return size >= (1 << 20) ? 4 : 64; }

std::string payload_of(int64_t size) { return "PLAIN:" + std::string(static_cast<size_t>(size) - 6, 'a'); }

asio::awaitable<int64_t> receive_messages(BroadcastReceiver<SocketEvent>& rx, int64_t count) {
    int64_t got = 0;
    while (got < count) {
        auto r = co_await rx.recv();
        auto* e = std::get_if<SocketEvent>(&r);
        if (e == nullptr || !e->is_message()) break;
        ++got;
    }
    co_return got;
}

void BM_PhoneToProgram(benchmark::State& state) {
    const int64_t size = state.range(0);
    const int64_t batch = batch_for(size);
    test::SocketServerHarness h(static_cast<unsigned>(state.range(1)));
    if (!h.start(test::loopback_options(30s))) {
        state.SkipWithError("start failed");
        return;
    }
    auto [peer, id] = h.pair_phone(test::known_phone());
    const std::string framed = test::frame_bytes(payload_of(size));
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            if (!peer.send_raw(framed)) state.SkipWithError("send failed");
        }
        // One wait for the whole batch, so the harness's own turn-around stays out of the figure.
        if (h.rt.block_on(receive_messages(*h.events, batch)) != batch) {
            state.SkipWithError("no message event");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

void BM_ProgramToPhone(benchmark::State& state) {
    const int64_t size = state.range(0);
    const int64_t batch = batch_for(size);
    test::SocketServerHarness h(static_cast<unsigned>(state.range(1)));
    if (!h.start(test::loopback_options(30s))) {
        state.SkipWithError("start failed");
        return;
    }
    auto [peer, id] = h.pair_phone(test::known_phone());
    std::atomic<int64_t> received{0};
    std::thread reader([&peer, &received] {
        while (peer.read_frame(60000ms)) received.fetch_add(1, std::memory_order_release);
    });
    const std::string payload = payload_of(size);
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            if (!h.write(payload)) state.SkipWithError("write failed");
        }
        sent += batch;
        while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    h.stop();  // the phone sees the end of the stream and the reader returns
    reader.join();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

void BM_ConnectHandshakeDisconnect(benchmark::State& state) {
    test::SocketServerHarness h(static_cast<unsigned>(state.range(0)));
    if (!h.start(test::loopback_options(30s))) {
        state.SkipWithError("start failed");
        return;
    }
    const auto phone = test::known_phone();
    auto cycle = [&] {
        {
            auto [peer, id] = h.pair_phone(phone);
        }
        auto e = h.next_event(30000ms);
        return e && e->is_disconnected();
    };
    // One cycle first: the runtime opens its reactor descriptors lazily, on first use.
    if (!cycle()) {
        state.SkipWithError("no Disconnected event");
        return;
    }
    const size_t before = open_descriptors();
    for (auto _ : state) {
        if (!cycle()) {
            state.SkipWithError("no Disconnected event");
            return;
        }
    }
    const size_t after = open_descriptors();
    state.counters["fds_left"] = static_cast<double>(after) - static_cast<double>(before);
    state.SetItemsProcessed(state.iterations());
}

// Arguments: payload bytes, runtime worker threads. More workers mean more hand-overs between
// threads per frame; one worker shows the server's own cost.
void sizes_and_workers(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{1024}, int64_t{1} << 20}) {
        for (int64_t workers : {1, 4}) b->Args({size, workers});
    }
    b->ArgNames({"bytes", "workers"});
}

BENCHMARK(BM_PhoneToProgram)->Apply(sizes_and_workers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramToPhone)->Apply(sizes_and_workers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectHandshakeDisconnect)->Arg(4)->ArgName("workers")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace moxu

BENCHMARK_MAIN();
