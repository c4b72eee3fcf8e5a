#include "database/sqlite.h"

#include <unordered_map>

namespace moxu::database {

namespace {
// Enough for every statement the repositories run often; beyond it statements are finalized.
constexpr std::size_t kStatementCacheCapacity = 64;
}  // namespace

Error sqlite_error(int result_code, std::string message) { return Error(std::move(message), result_code & 0xff); }

namespace {
Error connection_error(sqlite3* db, int rc) {
    const char* text = db ? sqlite3_errmsg(db) : nullptr;
    // errmsg describes the connection's last call; when it says nothing useful, the code does.
    if (text == nullptr || std::string_view(text) == "not an error") text = sqlite3_errstr(rc);
    return sqlite_error(rc, text);
}
}  // namespace

// Idle compiled statements by their SQL text, owned by the connection.
class StatementCache {
public:
    ~StatementCache() { clear(); }

    sqlite3_stmt* take(const std::string& sql) {
        auto it = idle_.find(sql);
        if (it == idle_.end()) return nullptr;
        sqlite3_stmt* stmt = it->second;
        idle_.erase(it);
        return stmt;
    }

    void give_back(std::string sql, sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (idle_.size() >= kStatementCacheCapacity || idle_.count(sql)) {
            sqlite3_finalize(stmt);
            return;
        }
        idle_.emplace(std::move(sql), stmt);
    }

    void clear() {
        for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
        idle_.clear();
    }

private:
    std::unordered_map<std::string, sqlite3_stmt*> idle_;
};

// --- Statement ---------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache, std::string cache_key)
    : db_(db), stmt_(stmt), cache_(cache), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::exchange(other.cache_, nullptr);
        cache_key_ = std::move(other.cache_key_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    if (cache_) cache_->give_back(std::move(cache_key_), stmt_);
    else sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

Error Statement::last_error(int rc) const { return connection_error(db_, rc); }

Status Statement::bind_null(int index) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return last_error(rc);
    return ok();
}

Status Statement::bind_int64(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return last_error(rc);
    return ok();
}

Status Statement::bind_double(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return last_error(rc);
    return ok();
}

Status Statement::bind_text(int index, std::string_view value) {
    int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return last_error(rc);
    return ok();
}

Status Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length span may carry a null pointer, which SQLite would bind as NULL.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return last_error(rc);
    return ok();
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error error = last_error(rc);
    sqlite3_reset(stmt_);
    return error;
}

Result<int> Statement::run() {
    for (;;) {
        MOXU_TRY_ASSIGN(bool has_row, step());
        if (!has_row) break;
    }
    return sqlite3_changes(db_);
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

// --- Connection --------------------------------------------------------------------------

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (cache_) cache_->clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error error = connection_error(db, rc);
        sqlite3_close_v2(db);
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Status Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return ok();
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return sqlite_error(rc, std::move(what));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return connection_error(db_, rc);
    if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "The statement text holds no statement");
    return Statement(db_, stmt, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    std::string key(sql);
    if (sqlite3_stmt* stmt = cache_->take(key)) return Statement(db_, stmt, cache_.get(), std::move(key));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return connection_error(db_, rc);
    if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "The statement text holds no statement");
    return Statement(db_, stmt, cache_.get(), std::move(key));
}

Result<Transaction> Connection::transaction() {
    MOXU_TRY(execute_batch("BEGIN"));
    return Transaction(this);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }

Status Connection::set_busy_timeout(int milliseconds) {
    int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return connection_error(db_, rc);
    return ok();
}

// --- Transaction -------------------------------------------------------------------------

Transaction::~Transaction() {
    if (conn_) (void)rollback();
}

Status Transaction::commit() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn) return sqlite_error(SQLITE_MISUSE, "The transaction has already ended");
    if (auto st = conn->execute_batch("COMMIT"); !st) {
        // A failed COMMIT may leave the transaction open; end it so the connection is usable.
        if (!sqlite3_get_autocommit(conn->raw())) (void)conn->execute_batch("ROLLBACK");
        return st;
    }
    return ok();
}

Status Transaction::rollback() {
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn) return sqlite_error(SQLITE_MISUSE, "The transaction has already ended");
    if (sqlite3_get_autocommit(conn->raw())) return ok();  // SQLite already rolled it back
    return conn->execute_batch("ROLLBACK");
}

}  // namespace moxu::database
