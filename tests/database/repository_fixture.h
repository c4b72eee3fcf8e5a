#pragma once

#include <gtest/gtest.h>

#include "database/database_service.h"
#include "support/temp_home.h"

namespace moxu::test {

// A real encrypted database in a temporary home.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("DBUS_SESSION_BUS_ADDRESS");  // the key protector falls back to its key file
        database::DatabaseOptions options;
        options.data_folder = home_.data_home() / "moxu-notes-tray";
        auto service = database::DatabaseService::open_with(options);
        ASSERT_TRUE(service) << service.error().render();
        connection_ = service->connection();
    }

    // Runs raw SQL, for arranging rows the repositories would never write.
    void exec(const std::string& sql) {
        auto conn = connection_->lock();
        auto st = conn->execute_batch(sql);
        ASSERT_TRUE(st) << st.error().render();
    }
    int64_t scalar(const std::string& sql) {
        auto conn = connection_->lock();
        auto v = conn->query_row(sql, [](const database::Statement& s) { return s.column_int64(0); });
        EXPECT_TRUE(v && *v) << sql;
        return v && *v ? **v : -1;
    }

    TempHome home_;
    ScopedEnv env_;
    database::ConnectionHandle connection_;
};

}  // namespace moxu::test
