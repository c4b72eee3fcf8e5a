// Loopback throughput of the phone link in both directions, and connect-handshake-disconnect
// cycles with a count of the file descriptors left behind. The anchor is a plain blocking socket
// pair on the same loopback with TCP_NODELAY and one writev per frame: what moving the same
// frames costs without a server around them.
//
// Also the paired phone's way in while a stranger floods the port with silent connections from
// 40 addresses, against the same on a quiet network, and what that flood costs over a minute.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "ratio_reporter.h"
#include "support/phone_peer/connection_flood.h"
#include "support/phone_peer/socket_server_harness.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;

// Frames in flight per iteration: enough to keep the pipe full, fewer than the 128 events the
// broadcast keeps, so the receiver never lags.
int64_t batch_for(int64_t size) { return size >= (1 << 20) ? 4 : 64; }

std::string payload_of(int64_t size) { return "PLAIN:" + std::string(static_cast<size_t>(size) - 6, 'a'); }

bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Reads frames from a blocking socket until it ends, counting each whole one: length, then
// payload into a buffer that is reused.
void count_frames(int fd, std::atomic<int64_t>& received) {
    std::string buffer;
    for (;;) {
        unsigned char length_bytes[4];
        if (!read_exact(fd, reinterpret_cast<char*>(length_bytes), 4)) return;
        const uint32_t length =
            length_bytes[0] | (length_bytes[1] << 8) | (length_bytes[2] << 16) | (uint32_t(length_bytes[3]) << 24);
        if (buffer.size() < length) buffer.resize(length);
        if (!read_exact(fd, buffer.data(), length)) return;
        received.fetch_add(1, std::memory_order_release);
    }
}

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
    // The phone reads as the anchor's reader does, so only the program's side differs.
    std::thread reader([fd = peer.fd(), &received] { count_frames(fd, received); });
    const std::string payload = payload_of(size);
    // The frames of a batch are written one after the other by one task on the runtime's
    // workers, as the program's own senders do; one wait for the whole batch keeps the
    // harness's turn-around from a foreign thread out of the figure, as on the receiving side.
    // Senders hand over texts they built, so the texts are made outside the timing, as the
    // anchor's payload is.
    auto write_batch = [](SocketServer& server, std::vector<std::string>& texts) -> asio::awaitable<bool> {
        for (auto& text : texts) {
            if (!co_await server.write_frame(std::move(text))) co_return false;
        }
        co_return true;
    };
    int64_t sent = 0;
    std::vector<std::string> texts;
    for (auto _ : state) {
        state.PauseTiming();
        texts.assign(static_cast<size_t>(batch), payload);
        state.ResumeTiming();
        const bool written = h.rt.block_on(
            asio::co_spawn(h.rt.worker_executor(), write_batch(*h.server, texts), asio::use_awaitable));
        if (!written) state.SkipWithError("write failed");
        sent += batch;
        while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    h.stop();  // the phone sees the end of the stream and the reader returns
    reader.join();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * size);
}

// A connected pair of blocking TCP sockets on 127.0.0.1, Nagle off on both ends.
struct PlainPair {
    int writer = -1;
    int reader = -1;
    PlainPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            close(listener);
            return;
        }
        writer = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(writer, reinterpret_cast<sockaddr*>(&addr), len) == 0) reader = accept(listener, nullptr, nullptr);
        close(listener);
        const int one = 1;
        setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (reader >= 0) setsockopt(reader, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainPair() {
        if (writer >= 0) close(writer);
        if (reader >= 0) close(reader);
    }
    bool ok() const { return writer >= 0 && reader >= 0; }
};

bool writev_exact(int fd, iovec* iov, int count) {
    while (count > 0) {
        ssize_t put = writev(fd, iov, count);
        if (put < 0) return false;
        while (count > 0 && static_cast<size_t>(put) >= iov->iov_len) {
            put -= static_cast<ssize_t>(iov->iov_len);
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + put;
            iov->iov_len -= static_cast<size_t>(put);
        }
    }
    return true;
}

// The anchor for both directions: the same frames through a plain pair, read back by length
// and payload into a buffer that is reused.
void BM_PlainSocketPair(benchmark::State& state) {
    const int64_t size = state.range(0);
    const int64_t batch = batch_for(size);
    PlainPair pair;
    if (!pair.ok()) {
        state.SkipWithError("socket pair failed");
        return;
    }
    std::atomic<int64_t> received{0};
    std::thread reader([fd = pair.reader, &received] { count_frames(fd, received); });
    const std::string payload = payload_of(size);
    const auto length = static_cast<uint32_t>(payload.size());
    unsigned char length_bytes[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                     static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    int64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            iovec iov[2] = {{length_bytes, 4}, {const_cast<char*>(payload.data()), payload.size()}};
            if (!writev_exact(pair.writer, iov, 2)) state.SkipWithError("writev failed");
        }
        sent += batch;
        while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    }
    shutdown(pair.writer, SHUT_WR);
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

// The paired phone connecting, from its connect to the program's confirmation, while a stranger
// holds one silent connection from each of 40 addresses and opens it again as soon as it is
// closed (range 0 = 1), or on a quiet network (anchor, range 0 = 0). A phone the program closed
// tries again at once; those tries count in the time and in `retries`.
void BM_PhoneConnect(benchmark::State& state) {
    const bool flooded = state.range(0) != 0;
    test::SocketServerHarness h(4);
    if (!h.start(test::loopback_options(30s))) {
        state.SkipWithError("start failed");
        return;
    }
    std::optional<test::ConnectionFlood> flood;
    if (flooded) {
        flood.emplace(h.port, 40);
        // Until the stranger's connections have reached the program and are being closed.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (flood->closed_by_program() < 40 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    }
    const auto phone = test::known_phone();
    int64_t retries = 0;
    for (auto _ : state) {
        for (;;) {
            auto peer = test::PhonePeer::connect(h.port, "127.0.0.1");
            if (!peer) {
                state.SkipWithError("connect failed");
                return;
            }
            auto paired = peer->pair(phone, 10000ms);
            if (paired && *paired) {
                state.PauseTiming();
                peer->close();
                state.ResumeTiming();
                break;
            }
            ++retries;
            if (retries > 1000) {
                state.SkipWithError("the phone never got in");
                return;
            }
        }
    }
    state.counters["retries"] = static_cast<double>(retries);
    state.SetItemsProcessed(state.iterations());
}

size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// What the same flood costs over a minute: descriptors and resident memory after 10 s and after
// 60 s (both sides live in this process), and how many connections the program closed.
void BM_FloodCostOverAMinute(benchmark::State& state) {
    for (auto _ : state) {
        test::SocketServerHarness h(4);
        if (!h.start(test::loopback_options(30s))) {
            state.SkipWithError("start failed");
            return;
        }
        test::ConnectionFlood flood(h.port, 40);
        std::this_thread::sleep_for(10s);
        const double fds_early = static_cast<double>(open_descriptors());
        const double kib_early = static_cast<double>(resident_kib());
        const auto closed_early = flood.closed_by_program();
        std::this_thread::sleep_for(50s);
        state.counters["fds_growth"] = static_cast<double>(open_descriptors()) - fds_early;
        state.counters["rss_growth_kib"] = static_cast<double>(resident_kib()) - kib_early;
        state.counters["closed_per_s"] = static_cast<double>(flood.closed_by_program() - closed_early) / 50.0;
    }
}

// Arguments: payload bytes, runtime worker threads. The connections run on the runtime's socket
// thread whatever the count; the workers run the tasks that send and the app's side.
void sizes_and_workers(benchmark::internal::Benchmark* b) {
    for (int64_t size : {int64_t{1024}, int64_t{1} << 20}) {
        for (int64_t workers : {1, 4}) b->Args({size, workers});
    }
    b->ArgNames({"bytes", "workers"});
}

BENCHMARK(BM_PhoneToProgram)->Apply(sizes_and_workers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramToPhone)->Apply(sizes_and_workers)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainSocketPair)->Arg(1024)->Arg(1 << 20)->ArgName("bytes")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhoneConnect)->Arg(0)->Arg(1)->ArgName("flood")->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloodCostOverAMinute)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ConnectHandshakeDisconnect)->Arg(4)->ArgName("workers")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace moxu

int main(int argc, char** argv) {
    std::vector<moxu::bench::RatioPair> pairs;
    for (const char* direction : {"BM_PhoneToProgram", "BM_ProgramToPhone"}) {
        for (const char* workers : {"1", "4"}) {
            pairs.push_back({std::string(direction) + "/bytes:1024/workers:" + workers, "BM_PlainSocketPair/bytes:1024", 2.0});
            pairs.push_back(
                {std::string(direction) + "/bytes:1048576/workers:" + workers, "BM_PlainSocketPair/bytes:1048576", 1.3});
        }
    }
    pairs.push_back({"BM_PhoneConnect/flood:1/iterations:100", "BM_PhoneConnect/flood:0/iterations:100"});
    return moxu::bench::run_with_ratios(argc, argv, std::move(pairs));
}
