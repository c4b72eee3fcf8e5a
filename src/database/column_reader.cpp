#include "database/column_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace moxu::database {
namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

Status expect(const Statement& row, int column, int wanted) {
    if (sqlite3_column_type(row.raw(), column) == wanted) return ok();
    return fail(detail::column_type_error(row, column));
}

}  // namespace

Error detail::column_type_error(const Statement& row, int column) {
    const int type = sqlite3_column_type(row.raw(), column);
    const char* name = sqlite3_column_name(row.raw(), column);
    return Error(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), column,
                             name ? name : "?"),
                 SQLITE_MISMATCH);
}

Result<int32_t> read_int32(const Statement& row, int column) {
    MOXU_TRY_ASSIGN(int64_t v, read_int64(row, column));
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return fail(Error(fmt::format("Integral value out of range at index {}: {}", column, v), SQLITE_MISMATCH));
    }
    return static_cast<int32_t>(v);
}

Result<std::vector<uint8_t>> read_blob(const Statement& row, int column) {
    MOXU_TRY(expect(row, column, SQLITE_BLOB));
    return row.column_blob(column);
}

Result<std::optional<std::string>> read_optional_text(const Statement& row, int column) {
    if (row.column_is_null(column)) return std::optional<std::string>();
    MOXU_TRY_ASSIGN(std::string text, read_text(row, column));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::vector<uint8_t>>> read_optional_blob(const Statement& row, int column) {
    if (row.column_is_null(column)) return std::optional<std::vector<uint8_t>>();
    MOXU_TRY_ASSIGN(auto bytes, read_blob(row, column));
    return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

std::string read_text_or(const Statement& row, int column, std::string_view fallback) {
    if (sqlite3_column_type(row.raw(), column) == SQLITE_TEXT) return row.column_text(column);
    return std::string(fallback);
}

std::optional<uint64_t> read_count_setting(Connection& conn, std::string_view key) {
    auto value = conn.query_row("SELECT value FROM settings WHERE key = ?1",
                                [](const Statement& s) { return s.column_text(0); }, key);
    if (!value || !*value) return std::nullopt;
    std::string_view v = **value;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

}  // namespace moxu::database
