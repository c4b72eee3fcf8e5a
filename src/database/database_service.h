#pragma once

// The one encrypted database of the program and the one connection every repository shares.
//
// How a repository uses it:
//   - Construct the repository with a copy of `service.connection()` (a ConnectionHandle, a
//     shared_ptr); the connection lives as long as any holder does, so the DatabaseService
//     itself may be dropped after start-up.
//   - For each operation take the lock, run the statements, and let the guard go before
//     returning; never keep a guard, a Statement or a Transaction across operations:
//
//       Result<std::optional<std::string>> SettingsRepository::get(std::string_view key) {
//           auto conn = connection_->lock();
//           return conn->query_row("SELECT value FROM settings WHERE key = ?1",
//                                  [](const Statement& row) { return row.get<std::string>(0); }, key);
//       }
//
//       Status ...::save_all(...) {
//           auto conn = connection_->lock();
//           MOXU_TRY_ASSIGN(Transaction tx, conn->transaction());
//           for (...) MOXU_TRY(conn->execute("INSERT OR REPLACE INTO settings (key, value, updated_at)"
//                                            " VALUES (?1, ?2, ?3)", k, v, now));
//           return tx.commit();          // dropped without commit() = rolled back
//       }
//
//   - Parameters are numbered (?1, ?2, ...) and bound from C++ values (integers, bool, double,
//     text, Blob / std::vector<std::uint8_t>, std::optional, database::null). Outside input
//     goes in parameters, never into the SQL text.
//   - Errors are returned as they come (no logging): Error::message() is SQLite's text and the
//     native code SQLite's primary result code, e.g. has_native_code(SQLITE_CONSTRAINT).
//   - Statements run often can use conn->prepare_cached(sql); execute/query_row/query_all
//     already do.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "database/sqlite.h"
#include "platform/data_protection.h"
#include "security/key_manager.h"

namespace moxu::database {

inline constexpr std::string_view kDatabaseFileName = "moxu.db";

// The connection behind its one lock. Every statement of every repository runs while holding it.
class SharedConnection {
public:
    explicit SharedConnection(Connection connection) : connection_(std::move(connection)) {}
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_at_entry_(other.exceptions_at_entry_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();
        Connection& operator*() const { return owner_->connection_; }
        Connection* operator->() const { return &owner_->connection_; }

    private:
        friend class SharedConnection;
        explicit Guard(SharedConnection& owner);
        SharedConnection* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    // Waits for the connection. When an earlier holder was unwound by an exception while holding
    // it, the connection's state is unknown and this ends the program (a bug, not a condition).
    [[nodiscard]] Guard lock() { return Guard(*this); }

    // Runs `f(Connection&)` under the lock and gives its result.
    template <typename F>
    auto with(F&& f) {
        auto guard = lock();
        return std::forward<F>(f)(*guard);
    }

private:
    std::mutex mutex_;
    Connection connection_;
    bool poisoned_ = false;
};

using ConnectionHandle = std::shared_ptr<SharedConnection>;

struct DatabaseOptions {
    // The product data folder that holds ".dbkey" (and "moxu.db" unless db_path says otherwise);
    // nothing when the user's data folder is unknown.
    std::optional<std::filesystem::path> data_folder;
    // The database file; default data_folder/"moxu.db", else "moxu.db" in the current folder.
    std::optional<std::filesystem::path> db_path;
    // Protects the key file; default the current user's protector with its fallback key in
    // data_folder.
    std::shared_ptr<platform::DataProtection> protector;
    security::KeyManagerOptions key_options;
};

class DatabaseService {
public:
    // Opens (creating, completing and if need be recovering) the database. With no path the
    // default one in the user's data folder.
    static Result<DatabaseService> open(std::optional<std::filesystem::path> path = std::nullopt);
    static Result<DatabaseService> open_with(DatabaseOptions options);

    // Opens, keys, checks and configures one connection with the raw key (64 hex digits).
    static Result<Connection> open_encrypted_connection(const std::filesystem::path& path, std::string_view key);

    // The per-user product data folder ("moxu-notes-tray"), nothing when it cannot be had.
    static std::optional<std::filesystem::path> default_data_folder();

    const std::filesystem::path& db_path() const { return db_path_; }
    const ConnectionHandle& connection() const { return connection_; }
    const std::shared_ptr<security::KeyManager>& key_manager() const { return key_manager_; }
    // Where a database that no longer opened with the key was moved before a fresh one was made.
    const std::optional<std::filesystem::path>& unreadable_backup() const { return unreadable_backup_; }

private:
    DatabaseService(std::filesystem::path db_path, ConnectionHandle connection,
                    std::shared_ptr<security::KeyManager> key_manager)
        : db_path_(std::move(db_path)), connection_(std::move(connection)), key_manager_(std::move(key_manager)) {}

    std::filesystem::path db_path_;
    ConnectionHandle connection_;
    std::shared_ptr<security::KeyManager> key_manager_;
    std::optional<std::filesystem::path> unreadable_backup_;
};

}  // namespace moxu::database
