#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "database/database_service.h"

namespace moxu::database {

// Usage counters and the few named values of the usage upload. Values are never logged: the
// meta table holds the upload's signing key.
class AnalyticsRepository {
public:
    explicit AnalyticsRepository(ConnectionHandle connection) : connection_(std::move(connection)) {}

    // The two usage-counter tables, made when missing.
    Status create_tables() const;
    Result<std::optional<std::string>> get_meta(std::string_view key) const;
    Status set_meta(std::string_view key, std::string_view value) const;
    Status add_to_counter(std::string_view name, int64_t delta) const;
    // The counter's value, nothing when it does not exist.
    Result<std::optional<int64_t>> counter(std::string_view name) const;
    // Every counter by name; the first row that does not read fails the whole listing.
    Result<std::map<std::string, int64_t>> get_all_counters() const;

private:
    ConnectionHandle connection_;
};

}  // namespace moxu::database
