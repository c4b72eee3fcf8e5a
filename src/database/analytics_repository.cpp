#include "database/analytics_repository.h"

#include "database/column_reader.h"
#include "database/schema.h"

namespace moxu::database {
namespace {
constexpr std::string_view kGetMeta = "SELECT value FROM analytics_meta WHERE key = ?1";
constexpr std::string_view kSetMeta =
    "INSERT INTO analytics_meta (key, value, updated_at) VALUES (?1, ?2, strftime('%s','now')) ON CONFLICT(key) DO "
    "UPDATE SET value = excluded.value, updated_at = strftime('%s','now')";
constexpr std::string_view kAdd =
    "INSERT INTO analytics_counters (key, value, updated_at) VALUES (?1, ?2, strftime('%s','now')) ON "
    "CONFLICT(key) DO UPDATE SET value = value + excluded.value, updated_at = strftime('%s','now')";
constexpr std::string_view kCounter = "SELECT value FROM analytics_counters WHERE key = ?1";
constexpr std::string_view kAllCounters = "SELECT key, value FROM analytics_counters";
}  // namespace

Status AnalyticsRepository::create_tables() const {
    auto conn = connection_->lock();
    return create_analytics_tables(*conn);
}

Result<std::optional<std::string>> AnalyticsRepository::get_meta(std::string_view key) const {
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(Statement stmt, conn->prepare_cached(kGetMeta));
    MOXU_TRY(stmt.bind_all(key));
    MOXU_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<std::string>();
    MOXU_TRY_ASSIGN(std::string value, read_text(stmt, 0));  // a stored NULL is an error
    return std::optional<std::string>(std::move(value));
}

Status AnalyticsRepository::set_meta(std::string_view key, std::string_view value) const {
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kSetMeta, key, value));
    return ok();
}

Status AnalyticsRepository::add_to_counter(std::string_view name, int64_t delta) const {
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kAdd, name, delta));
    return ok();
}

Result<std::optional<int64_t>> AnalyticsRepository::counter(std::string_view name) const {
    auto conn = connection_->lock();
    return conn->query_row(kCounter, [](const Statement& s) { return s.column_int64(0); }, name);
}

Result<std::map<std::string, int64_t>> AnalyticsRepository::get_all_counters() const {
    using Row = std::pair<std::string, int64_t>;
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(Statement stmt, conn->prepare_cached(kAllCounters));
    MOXU_TRY_ASSIGN(std::vector<Row> rows, collect_rows<Row>(stmt, [](const Statement& row) -> Result<Row> {
                        MOXU_TRY_ASSIGN(std::string key, read_text(row, 0));
                        MOXU_TRY_ASSIGN(int64_t value, read_int64(row, 1));
                        return Row(std::move(key), value);
                    }));
    return std::map<std::string, int64_t>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

}  // namespace moxu::database
