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

// A compiled statement the cache keeps, and whether a Statement holds it now.
struct CachedStatement {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
};

// Compiled statements by their SQL text, owned by the connection. An entry stays in place while
// it is lent out, so handing it out and back allocates nothing; the lookup takes the text as a
// view for the same reason.
class StatementCache {
public:
    ~StatementCache() { clear(); }

    // The idle entry for `sql`, now lent out; null when there is none or it is lent out already.
    CachedStatement* lend(std::string_view sql) {
        auto it = entries_.find(sql);
        if (it == entries_.end() || it->second.in_use) return nullptr;
        it->second.in_use = true;
        return &it->second;
    }

    // Keeps a newly compiled statement, lent out; null (the caller finalizes it after use) when
    // the cache is full or already holds this text.
    CachedStatement* add(std::string_view sql, sqlite3_stmt* stmt) {
        if (entries_.size() >= kStatementCacheCapacity || entries_.find(sql) != entries_.end()) return nullptr;
        CachedStatement& entry = entries_[std::string(sql)];
        entry = {stmt, true};
        return &entry;
    }

    static void give_back(CachedStatement& entry) {
        sqlite3_reset(entry.stmt);
        sqlite3_clear_bindings(entry.stmt);
        entry.in_use = false;
    }

    void clear() {
        for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
        entries_.clear();
    }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> entries_;
};

// --- Statement ---------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, CachedStatement* cached)
    : db_(db), stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::exchange(other.cached_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cached_ = std::exchange(other.cached_, nullptr);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    if (cached_) StatementCache::give_back(*std::exchange(cached_, nullptr));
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
    return Statement(db_, stmt, nullptr);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
    if (CachedStatement* cached = cache_->lend(sql)) return Statement(db_, cached->stmt, cached);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return connection_error(db_, rc);
    if (stmt == nullptr) return sqlite_error(SQLITE_MISUSE, "The statement text holds no statement");
    return Statement(db_, stmt, cache_->add(sql, stmt));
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
