#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/database_service.h"
#include "database/user_settings.h"

namespace moxu::database {

// The settings table: single keys for every subsystem, and the whole UserSettings record.
class SettingsRepository {
public:
    explicit SettingsRepository(ConnectionHandle connection) : connection_(std::move(connection)) {}

    Result<std::optional<std::string>> get(std::string_view key) const;
    Status set(std::string_view key, std::string_view value) const;
    Status remove(std::string_view key) const;  // (`delete` is a C++ keyword); a missing row is success

    Result<UserSettings> load_user_settings() const;
    // Every key in one transaction: either the whole record is written or none of it.
    Status save_user_settings(const UserSettings& settings) const;
    // Writes only the keys whose stored text differs between `before` (the record as it was
    // read) and `after` (the edited record), in one transaction, so that a key another window
    // stored meanwhile is not written back stale. Gives the record as stored afterwards.
    Result<UserSettings> save_user_settings_changes(const UserSettings& before, const UserSettings& after) const;

private:
    ConnectionHandle connection_;
};

}  // namespace moxu::database
