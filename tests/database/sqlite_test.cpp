// The SQLite wrapper the repositories build on: numbered parameters, value conversions, cached
// statements, transactions and result codes.

#include "database/sqlite.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace moxu::database {
namespace {

// Gives each test one open connection to a new database file with a single empty table. Its
// columns cover the integer, real, text and blob types, with a second integer column for NULL.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file does not exist yet, so opening would fail without the create flag.
        auto opened = Connection::open(dir_ / "plain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().render();
        conn_.emplace(std::move(*opened));
        ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER);"));
    }
    test::TempDir dir_;
    // Declared after the folder and therefore destroyed before it, which closes the database while
    // its folder is still there. It is optional because a connection comes out of open, which can
    // fail.
    std::optional<Connection> conn_;
};

TEST_F(SqliteTest, ValuesRoundTripThroughNumberedParameters) {
    const std::vector<std::uint8_t> blob = {0, 1, 2, 255};
    std::optional<std::int64_t> absent;
    // The text has an embedded zero byte, so its length of 13 is given explicitly: seven bytes up
    // to the zero (ï takes two), the zero, and five more. Code relying on a terminator would store
    // seven. The integer 2^40 would likewise be cut by a 32-bit binding.
    ASSERT_TRUE(conn_->execute("INSERT INTO t (i, r, s, b, n) VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{1} << 40, 2.5,
                               std::string("naïve \0 text", 13), blob, absent));
    // The same parameter used twice, NULL markers and empty values.
    ASSERT_TRUE(conn_->execute("INSERT INTO t (i, r, s, b, n) VALUES (?1, ?4, ?2, ?3, ?1)", true, "", Blob{}, null));
    EXPECT_EQ(conn_->last_insert_rowid(), 2);

    auto rows = conn_->query_all("SELECT i, r, s, b, n FROM t ORDER BY rowid", [](const Statement& r) {
        // Columns are counted from 0 here, while the SQL parameters above are counted from 1.
        return std::tuple(r.get<std::int64_t>(0), r.get<std::optional<double>>(1), r.get<std::string>(2),
                          r.get<std::vector<std::uint8_t>>(3), r.get<std::optional<std::int64_t>>(4));
    });
    ASSERT_TRUE(rows) << rows.error().render();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], std::tuple(std::int64_t{1} << 40, std::optional(2.5), std::string("naïve \0 text", 13), blob,
                                     std::optional<std::int64_t>()));
    EXPECT_EQ((*rows)[1], std::tuple(std::int64_t{1}, std::optional<double>(), std::string(),
                                     std::vector<std::uint8_t>(), std::optional<std::int64_t>(1)));
    // A vector that comes back empty does not prove that an empty blob was stored, so SQL itself
    // is asked whether the column is NULL.
    auto empty_blob_is_not_null =
        conn_->query_row("SELECT b IS NOT NULL FROM t WHERE rowid = 2", [](const Statement& r) { return r.get<bool>(0); });
    ASSERT_TRUE(empty_blob_is_not_null);
    EXPECT_EQ(*empty_blob_is_not_null, std::optional(true));
}

TEST_F(SqliteTest, CachedStatementsComeBackClean) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_->execute("INSERT INTO t (i) VALUES (?1)", i));
    // A cached statement handed out again has no leftover bindings or half-read rows.
    for (int round = 0; round < 2; ++round) {
        // The second parameter stays unbound and thus NULL, so the first one decides: of 0, 1 and
        // 2, two are at least 1. Each round drops the statement after a single step, before it has
        // reported its end, and the next round asks for the same text.
        auto stmt = conn_->prepare_cached("SELECT count(*) FROM t WHERE i >= ?1 OR ?2 IS NOT NULL");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, 1));
        ASSERT_TRUE(stmt->step().value());
        EXPECT_EQ(stmt->column_int64(0), 2);
    }
    // Finding no row is not an error: the result succeeds and holds an empty optional. Parameters
    // follow the row callback.
    auto none = conn_->query_row("SELECT i FROM t WHERE i = ?1", [](const Statement& r) { return r.get<int>(0); }, 99);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST_F(SqliteTest, CachedTextInUseTwiceAndAFullCacheStillRun) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn_->execute("INSERT INTO t (i) VALUES (?1)", i));
    const std::string sql = "SELECT i FROM t WHERE i >= ?1 ORDER BY i";
    // A nested read of the same text while the first is halfway through gets its own statement.
    for (int round = 0; round < 2; ++round) {
        auto outer = conn_->prepare_cached(sql);
        ASSERT_TRUE(outer);
        ASSERT_TRUE(outer->bind(1, 0));
        ASSERT_TRUE(outer->step().value());
        EXPECT_EQ(outer->column_int64(0), 0);
        {
            // Sharing the outer statement would rebind or restart it. The outer read must instead
            // carry on from 0 to 1 after the inner one has read 2.
            auto inner = conn_->prepare_cached(sql);
            ASSERT_TRUE(inner);
            ASSERT_TRUE(inner->bind(1, 2));
            ASSERT_TRUE(inner->step().value());
            EXPECT_EQ(inner->column_int64(0), 2);
        }
        ASSERT_TRUE(outer->step().value());
        EXPECT_EQ(outer->column_int64(0), 1);
    }
    // Far more texts than the cache keeps: those past its room are compiled for each use.
    for (int round = 0; round < 2; ++round) {
        // The number is part of the text, so each k makes a distinct statement. The second round
        // repeats them all, and the sum 1 + k shows that no text was answered by another's
        // statement.
        for (int k = 0; k < 100; ++k) {
            auto value = conn_->query_row("SELECT ?1 + " + std::to_string(k),
                                          [](const Statement& r) { return r.get<int>(0); }, 1);
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, std::optional(1 + k));
        }
    }
}

TEST_F(SqliteTest, FailuresCarrySqliteTextAndCode) {
    auto syntax = conn_->prepare("SELEC nonsense");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().has_native_code(SQLITE_ERROR));
    // The wording comes from SQLite itself and is expected to pass through unchanged.
    EXPECT_EQ(syntax.error().message(), "near \"SELEC\": syntax error");

    auto batch = conn_->execute_batch("INSERT INTO t (i) VALUES (1); INSERT INTO missing VALUES (1);");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), "no such table: missing");

    // Two values for one parameter: the second has index 2, which SQLite rejects as out of range.
    auto range = conn_->execute("INSERT INTO t (i) VALUES (?1)", 1, 2);
    ASSERT_FALSE(range);
    EXPECT_TRUE(range.error().has_native_code(SQLITE_RANGE));
}

TEST_F(SqliteTest, TransactionsCommitOrRollBackWhenDropped) {
    {
        auto tx = conn_->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn_->execute("INSERT INTO t (i) VALUES (1)"));
    }
    {
        auto tx = conn_->transaction();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(conn_->execute("INSERT INTO t (i) VALUES (2)"));
        ASSERT_TRUE(tx->commit());
        // A transaction can be committed once; a second attempt returns an error.
        EXPECT_FALSE(tx->commit());
    }
    auto values = conn_->query_all("SELECT i FROM t", [](const Statement& r) { return r.get<int>(0); });
    ASSERT_TRUE(values);
    // The 1 was inserted under a transaction that went out of scope uncommitted, so only the 2
    // remains.
    EXPECT_EQ(*values, std::vector<int>{2});
}

}  // namespace
}  // namespace moxu::database
