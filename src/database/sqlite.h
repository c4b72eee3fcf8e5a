#pragma once

// A thin owner of the SQLCipher C API: one connection, its prepared statements and its
// transactions. Every failure is an Error whose message is SQLite's text ("file is not a
// database", "UNIQUE constraint failed: ...") and whose native code is SQLite's primary result
// code (SQLITE_NOTADB, SQLITE_CONSTRAINT, ...), so callers test codes with has_native_code().
//
// Nothing here locks: a Connection is used by one thread at a time, which the shared handle of
// database_service.h guarantees.

#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace moxu::database {

// SQL NULL as a parameter; std::nullopt and an empty std::optional bind NULL as well.
struct Null {};
inline constexpr Null null{};

// A BLOB parameter; std::vector<std::uint8_t> binds as a BLOB too.
struct Blob {
    std::span<const std::uint8_t> bytes;
};

// The error of a failed SQLite call: SQLite's message, the primary result code as native code.
Error sqlite_error(int result_code, std::string message);

class StatementCache;
struct CachedStatement;

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename>
inline constexpr bool always_false = false;
}  // namespace detail

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...). A statement must not
// outlive the Connection that prepared it.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds `value` to parameter ?index.
    template <typename T>
    Status bind(int index, const T& value);
    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status ? (status = bind(++index, args), 0) : 0), ...);
        return status;
    }

    // Runs one step: true when a row is ready to read, false when the statement is done.
    Result<bool> step();
    // Steps to the end, ignoring rows; gives the number of rows changed.
    Result<int> run();
    // Makes the statement ready to run again; the bindings stay.
    void reset();
    void clear_bindings();

    int column_count() const;
    bool column_is_null(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    std::vector<std::uint8_t> column_blob(int column) const;

    // Column `column` as T: std::int64_t, int, bool, double, std::string,
    // std::vector<std::uint8_t>, or std::optional of one of them (empty for NULL).
    template <typename T>
    T get(int column) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    // `cached` is the cache's entry the statement goes back to when released; null finalizes it.
    Statement(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* cached);

    Status bind_null(int index);
    Status bind_int64(int index, std::int64_t value);
    Status bind_double(int index, double value);
    Status bind_text(int index, std::string_view value);
    Status bind_blob(int index, std::span<const std::uint8_t> value);
    Error last_error(int rc) const;
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    CachedStatement* cached_ = nullptr;
};

class Transaction;

// One SQLite connection; closed when the object goes.
class Connection {
public:
    // sqlite3_open_v2 with `flags`; the connection is closed again when opening fails.
    static Result<Connection> open(const std::filesystem::path& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs a script of statements separated by semicolons; result rows are ignored.
    Status execute_batch(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Like prepare, but the compiled statement is kept and handed out again (reset, bindings
    // cleared) the next time the same text is asked for. For statements run often.
    Result<Statement> prepare_cached(std::string_view sql);

    // Prepares (cached), binds ?1.. and runs `sql`; gives the number of rows changed.
    template <typename... Args>
    Result<int> execute(std::string_view sql, const Args&... args);
    // The first row mapped by `map(const Statement&)`, or nothing when there is no row.
    template <typename Map, typename... Args>
    auto query_row(std::string_view sql, Map&& map, const Args&... args)
        -> Result<std::optional<std::invoke_result_t<Map&, const Statement&>>>;
    // Every row mapped by `map(const Statement&)`.
    template <typename Map, typename... Args>
    auto query_all(std::string_view sql, Map&& map, const Args&... args)
        -> Result<std::vector<std::invoke_result_t<Map&, const Statement&>>>;

    // BEGIN; the transaction rolls back when dropped without commit().
    Result<Transaction> transaction();

    std::int64_t last_insert_rowid() const;
    int changes() const;
    Status set_busy_timeout(int milliseconds);
    sqlite3* raw() const { return db_; }

private:
    explicit Connection(sqlite3* db);
    void close();

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

class Transaction {
public:
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Status commit();
    Status rollback();

private:
    friend class Connection;
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// --- templates -----------------------------------------------------------------------------

template <typename T>
Status Statement::bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, Null> || std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
        return bind_null(index);
    } else if constexpr (detail::is_optional<T>::value) {
        return value ? bind(index, *value) : bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
        return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, Blob>) {
        return bind_blob(index, value.bytes);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return bind_blob(index, value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return bind_text(index, std::string_view(value));
    } else {
        static_assert(detail::always_false<T>, "no SQLite binding for this type");
    }
}

template <typename T>
T Statement::get(int column) const {
    if constexpr (detail::is_optional<T>::value) {
        if (column_is_null(column)) return std::nullopt;
        return get<typename T::value_type>(column);
    } else if constexpr (std::is_same_v<T, bool>) {
        return column_int64(column) != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(column_int64(column));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(column_double(column));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return column_text(column);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return column_blob(column);
    } else {
        static_assert(detail::always_false<T>, "no SQLite column conversion for this type");
    }
}

template <typename... Args>
Result<int> Connection::execute(std::string_view sql, const Args&... args) {
    MOXU_TRY_ASSIGN(Statement stmt, prepare_cached(sql));
    MOXU_TRY(stmt.bind_all(args...));
    return stmt.run();
}

template <typename Map, typename... Args>
auto Connection::query_row(std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Map&, const Statement&>>> {
    using Row = std::invoke_result_t<Map&, const Statement&>;
    MOXU_TRY_ASSIGN(Statement stmt, prepare_cached(sql));
    MOXU_TRY(stmt.bind_all(args...));
    MOXU_TRY_ASSIGN(bool has_row, stmt.step());
    if (!has_row) return std::optional<Row>();
    return std::optional<Row>(map(static_cast<const Statement&>(stmt)));
}

template <typename Map, typename... Args>
auto Connection::query_all(std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::vector<std::invoke_result_t<Map&, const Statement&>>> {
    using Row = std::invoke_result_t<Map&, const Statement&>;
    MOXU_TRY_ASSIGN(Statement stmt, prepare_cached(sql));
    MOXU_TRY(stmt.bind_all(args...));
    std::vector<Row> rows;
    for (;;) {
        MOXU_TRY_ASSIGN(bool has_row, stmt.step());
        if (!has_row) break;
        rows.push_back(map(static_cast<const Statement&>(stmt)));
    }
    return rows;
}

}  // namespace moxu::database
