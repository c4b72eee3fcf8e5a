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

    // A phone that presented a valid pairing session id is trusted: it may come back without a
    // new QR code. Only known devices can be marked; an unknown id changes nothing.
    Status mark_trusted(const std::string& device_id) const;
    // False for an unknown device.
    Result<bool> is_trusted(const std::string& device_id) const;

private:
    ConnectionHandle connection_;
};

}  // namespace moxu::database
