#pragma once

// Strict reading of result columns: a column whose storage type is not the one asked for is an
// error naming the column, never a silent conversion or a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "database/sqlite.h"

namespace moxu::database {

Result<int64_t> read_int64(const Statement& row, int column);
Result<bool> read_bool(const Statement& row, int column);
Result<std::string> read_text(const Statement& row, int column);
Result<std::vector<uint8_t>> read_blob(const Statement& row, int column);
// NULL gives nothing; any other storage type than the one asked for is an error.
Result<std::optional<std::string>> read_optional_text(const Statement& row, int column);
Result<std::optional<std::vector<uint8_t>>> read_optional_blob(const Statement& row, int column);

// Steps through every row of a bound statement and maps each with `map(const Statement&)`,
// which gives a Result: the first failing row fails the whole listing.
template <typename Row, typename Map>
Result<std::vector<Row>> collect_rows(Statement& stmt, Map&& map) {
    std::vector<Row> out;
    for (;;) {
        MOXU_TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) break;
        MOXU_TRY_ASSIGN(Row row, map(static_cast<const Statement&>(stmt)));
        out.push_back(std::move(row));
    }
    return out;
}

// A count setting read straight from the settings table ("+5" allowed); nothing when the row is
// absent or does not hold an unsigned decimal number.
std::optional<uint64_t> read_count_setting(Connection& conn, std::string_view key);

}  // namespace moxu::database
