#include "database/devices_repository.h"

#include <limits>

#include "core/log.h"
#include "database/column_reader.h"

namespace moxu::database {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO known_devices (device_id, device_name, android_version, app_version, first_connected_at, "
    "last_connected_at, connection_count, is_trusted) VALUES (?1, ?2, ?3, ?4, strftime('%s', 'now'), "
    "strftime('%s', 'now'), 1, 0) ON CONFLICT(device_id) DO UPDATE SET device_name = ?2, android_version = ?3, "
    "app_version = ?4, last_connected_at = strftime('%s', 'now'), connection_count = connection_count + 1";
constexpr std::string_view kStartLog =
    "INSERT INTO connection_log (device_id, connected_at) VALUES (?1, strftime('%s', 'now'))";
constexpr std::string_view kEndLog =
    "UPDATE connection_log SET disconnected_at = strftime('%s', 'now'), duration = strftime('%s', 'now') - "
    "connected_at, messages_sent = ?2, messages_received = ?3 WHERE id = ?1";

constexpr std::string_view kMarkTrusted = "UPDATE known_devices SET is_trusted = 1 WHERE device_id = ?1";
constexpr std::string_view kIsTrusted = "SELECT is_trusted FROM known_devices WHERE device_id = ?1";

}  // namespace

Status DevicesRepository::upsert_device(const DeviceRecord& d) const {
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kUpsert, d.device_id, d.device_name, d.android_version, d.app_version));
    }
    LOG_DEBUG("💾 Device saved: {} ({})", d.device_name, d.device_id);
    return ok();
}

Result<int64_t> DevicesRepository::start_connection_log(const std::string& device_id) const {
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kStartLog, device_id));
    return conn->last_insert_rowid();
}

Status DevicesRepository::end_connection_log(int64_t log_id, uint64_t sent, uint64_t received) const {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (sent > kMax || received > kMax) return fail("Message count too large to store");
    {
        auto conn = connection_->lock();
        MOXU_TRY(conn->execute(kEndLog, log_id, static_cast<int64_t>(sent), static_cast<int64_t>(received)));
    }
    LOG_DEBUG("📊 Connection log updated: {}", log_id);
    return ok();
}

Status DevicesRepository::mark_trusted(const std::string& device_id) const {
    auto conn = connection_->lock();
    MOXU_TRY(conn->execute(kMarkTrusted, device_id));
    return ok();
}

Result<bool> DevicesRepository::is_trusted(const std::string& device_id) const {
    auto conn = connection_->lock();
    MOXU_TRY_ASSIGN(auto trusted, read_first_row(*conn, kIsTrusted, [](const Statement& row) { return read_bool(row, 0); },
                                                  device_id));
    return trusted.value_or(false);
}

}  // namespace moxu::database
