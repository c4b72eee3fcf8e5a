#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "database/database_service.h"

namespace moxu::database {

// What the phone says of itself in its handshake.
struct DeviceRecord {
    std::string device_id;
    std::string device_name;
    std::string android_version;
    std::string app_version;
};

// Known phones and one row per connection.
class DevicesRepository {
public:
    explicit DevicesRepository(ConnectionHandle connection) : connection_(std::move(connection)) {}

    Status upsert_device(const DeviceRecord& device) const;
    Result<int64_t> start_connection_log(const std::string& device_id) const;
    Status end_connection_log(int64_t log_id, uint64_t messages_sent, uint64_t messages_received) const;

private:
    ConnectionHandle connection_;
};

}  // namespace moxu::database
