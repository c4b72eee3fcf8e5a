#pragma once

// Strict reading of result columns: a column whose storage type is not the one asked for is an
// error naming the column, never a silent conversion or a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "database/sqlite.h"

namespace moxu::database {

namespace detail {
// The error for a column holding another storage type than the one asked for, naming the column
// and what it holds.
Error column_type_error(const Statement& row, int column);
}  // namespace detail

// The readers that run for every column of every listed row check the type inline and leave
// only the error out of line: a row of well-typed columns costs the SQLite calls and nothing else.
inline Result<int64_t> read_int64(const Statement& row, int column) {
    if (sqlite3_column_type(row.raw(), column) != SQLITE_INTEGER) {
        return detail::column_type_error(row, column);
    }
    return sqlite3_column_int64(row.raw(), column);
}
// An integer that must also fit in 32 bits.
Result<int32_t> read_int32(const Statement& row, int column);
inline Result<bool> read_bool(const Statement& row, int column) {
    if (sqlite3_column_type(row.raw(), column) != SQLITE_INTEGER) {
        return detail::column_type_error(row, column);
    }
    return sqlite3_column_int64(row.raw(), column) != 0;
}
inline Result<std::string> read_text(const Statement& row, int column) {
    if (sqlite3_column_type(row.raw(), column) != SQLITE_TEXT) {
        return detail::column_type_error(row, column);
    }
    return row.column_text(column);
}
Result<std::vector<uint8_t>> read_blob(const Statement& row, int column);
// NULL gives nothing; any other storage type than the one asked for is an error.
Result<std::optional<std::string>> read_optional_text(const Statement& row, int column);
Result<std::optional<std::vector<uint8_t>>> read_optional_blob(const Statement& row, int column);
// Text, or `fallback` when the column holds anything else: for a column older databases may
// have left empty or filled otherwise, where any value but text means the default.
std::string read_text_or(const Statement& row, int column, std::string_view fallback);

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};

// The first row of a query, mapped by `map(const Statement&)`, which gives a Result; nothing
// when the query gives no row.
template <typename Map, typename... Args>
auto read_first_row(Connection& conn, std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::optional<typename ResultValue<std::invoke_result_t<Map&, const Statement&>>::type>> {
    using Row = typename ResultValue<std::invoke_result_t<Map&, const Statement&>>::type;
    MOXU_TRY_ASSIGN(Statement stmt, conn.prepare_cached(sql));
    MOXU_TRY(stmt.bind_all(args...));
    MOXU_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<Row>();
    MOXU_TRY_ASSIGN(Row row, map(static_cast<const Statement&>(stmt)));
    return std::optional<Row>(std::move(row));
}

// Steps through every row of a bound statement and maps each with `map(const Statement&)`,
// which gives a Result, or fills a default-made row in place with `map(const Statement&, Row&)`,
// which gives a Status: the first failing row fails the whole listing. `expected_rows` is room
// made up front, for a listing whose LIMIT says how many rows to expect at most.
template <typename Row, typename Map>
Result<std::vector<Row>> collect_rows(Statement& stmt, Map&& map, size_t expected_rows = 0) {
    std::vector<Row> out;
    out.reserve(expected_rows);
    for (;;) {
        MOXU_TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) break;
        if constexpr (std::is_invocable_v<Map&, const Statement&, Row&>) {
            MOXU_TRY(map(static_cast<const Statement&>(stmt), out.emplace_back()));
        } else {
            MOXU_TRY_ASSIGN(Row row, map(static_cast<const Statement&>(stmt)));
            out.push_back(std::move(row));
        }
    }
    return out;
}

// A count setting read straight from the settings table ("+5" allowed); nothing when the row is
// absent or does not hold an unsigned decimal number.
std::optional<uint64_t> read_count_setting(Connection& conn, std::string_view key);

}  // namespace moxu::database
