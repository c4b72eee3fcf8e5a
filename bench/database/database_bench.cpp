// The encrypted database's costs: a cold open (key file unwrap, keying, schema) and, through
// the shared connection, inserts and point reads on a 100,000-row table.
//
// Without a Secret Service the protector's wrapping key comes from its 0600 file, which is
// what a headless machine measures; with one, the D-Bus round trips add to the cold open.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "database/database_service.h"

namespace {
namespace fs = std::filesystem;
using namespace moxu::database;

constexpr std::int64_t kRows = 100'000;

struct BenchHome {
    fs::path root;
    BenchHome() {
        std::string templ = (fs::temp_directory_path() / "moxu-db-bench.XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        root = templ;
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }
    ~BenchHome() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    DatabaseOptions options(const std::string& name) const {
        DatabaseOptions o;
        o.data_folder = root / name;
        return o;
    }
};

BenchHome& home() {
    static BenchHome h;
    return h;
}

// One database with kRows clipboard rows, opened once and shared like the program shares it.
ConnectionHandle& filled_database() {
    static ConnectionHandle handle = [] {
        auto db = DatabaseService::open_with(home().options("filled"));
        if (!db) std::abort();
        auto conn = db->connection()->lock();
        auto tx = conn->transaction();
        if (!tx) std::abort();
        for (std::int64_t i = 1; i <= kRows; ++i) {
            std::string content = "clipboard entry number " + std::to_string(i);
            if (!conn->execute("INSERT INTO clipboard_history (content, created_at, size) VALUES (?1, ?2, ?3)",
                               content, i, content.size())) {
                std::abort();
            }
        }
        if (!tx->commit()) std::abort();
        return db->connection();
    }();
    return handle;
}

void BM_ColdOpen(benchmark::State& state) {
    {
        auto first = DatabaseService::open_with(home().options("cold"));
        if (!first) {
            state.SkipWithError(first.error().render().c_str());
            return;
        }
    }
    for (auto _ : state) {
        auto db = DatabaseService::open_with(home().options("cold"));
        if (!db) {
            state.SkipWithError(db.error().render().c_str());
            return;
        }
        benchmark::DoNotOptimize(db->connection().get());
    }
}
BENCHMARK(BM_ColdOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// One row per lock and statement, committed on its own: how a repository stores an entry.
void BM_InsertAutocommit(benchmark::State& state) {
    auto& handle = filled_database();
    static std::int64_t n = kRows;  // the runner calls this more than once
    for (auto _ : state) {
        ++n;
        auto conn = handle->lock();
        auto r = conn->execute("INSERT INTO clipboard_history (content, created_at, size) VALUES (?1, ?2, ?3)",
                               "new entry " + std::to_string(n), n, 16);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutocommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1000 rows per transaction: a batch such as an import.
void BM_InsertBatched(benchmark::State& state) {
    auto& handle = filled_database();
    static std::int64_t n = 10 * kRows;
    for (auto _ : state) {
        auto conn = handle->lock();
        auto tx = conn->transaction();
        for (int i = 0; i < 1000; ++i) {
            ++n;
            auto r = conn->execute("INSERT INTO clipboard_history (content, created_at, size) VALUES (?1, ?2, ?3)",
                                   "batched entry " + std::to_string(n), n, 16);
            if (!r) state.SkipWithError(r.error().message().c_str());
        }
        if (!tx->commit()) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InsertBatched)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PointRead(benchmark::State& state) {
    auto& handle = filled_database();
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::int64_t> pick(1, kRows);
    for (auto _ : state) {
        auto conn = handle->lock();
        auto row = conn->query_row("SELECT content, created_at FROM clipboard_history WHERE id = ?1",
                                   [](const Statement& r) { return r.column_text(0).size() + r.column_int64(1); },
                                   pick(rng));
        if (!row || !*row) state.SkipWithError("row missing");
        benchmark::DoNotOptimize(row);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
