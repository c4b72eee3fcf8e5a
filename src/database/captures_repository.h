#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/capture_area.h"
#include "core/result.h"
#include "database/database_service.h"

namespace moxu::database {

// One stored screen capture.
struct CaptureRecord {
    std::string id;  // random UUID, hyphenated lower case
    int64_t timestamp = 0;
    std::vector<uint8_t> image_data;  // PNG
    std::optional<std::vector<uint8_t>> thumbnail_data;
    int32_t width = 0;
    int32_t height = 0;
    int64_t size_bytes = 0;
    std::optional<std::string> file_path;
    std::optional<std::string> extracted_text;
    std::string source = "screenshot";
    CaptureArea capture_area;
    bool operator==(const CaptureRecord&) const = default;
};

struct CaptureThumbnailRow {
    std::string id;
    int64_t timestamp = 0;
    std::optional<std::vector<uint8_t>> thumbnail_data;
    int32_t width = 0;
    int32_t height = 0;
};

// The statements the tray menu and the captures window run with the mappers below.
extern const std::string_view kRecentCapturesSql;
extern const std::string_view kCaptureThumbnailsSql;
Result<CaptureRecord> map_capture_row(const Statement& row);
Result<CaptureThumbnailRow> map_capture_thumbnail_row(const Statement& row);

class CapturesRepository {
public:
    using Clock = std::function<int64_t()>;
    explicit CapturesRepository(ConnectionHandle connection, Clock clock = nullptr);

    // Inserts the capture, then removes the oldest captures beyond `capture_max_history_size`.
    Status save(const CaptureRecord& record) const;
    Result<std::optional<CaptureRecord>> get_by_id(const std::string& id) const;
    Result<bool> touch(const std::string& id) const;
    Status remove(const std::string& id) const;  // `delete` is a C++ keyword

    Result<std::vector<CaptureRecord>> list_recent(uint64_t max) const;
    Result<std::vector<CaptureThumbnailRow>> list_thumbnails(uint64_t max) const;

private:
    int64_t now() const;
    ConnectionHandle connection_;
    Clock clock_;
};

}  // namespace moxu::database
