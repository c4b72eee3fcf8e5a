#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "database/database_service.h"

namespace moxu::database {

// One recognised text as the OCR history keeps it.
struct OcrHistoryEntry {
    std::string source_type;  // where the image came from: "capture", "clipboard", ...
    std::string extracted_text;
    double confidence = 0;
    std::string language;
    std::optional<std::string> image_path;
    uint64_t processing_time_ms = 0;
};

// The OCR history (table `ocr_history`) over the shared connection.
class OcrRepository {
public:
    using Clock = std::function<int64_t()>;
    explicit OcrRepository(ConnectionHandle connection, Clock clock = nullptr)
        : connection_(std::move(connection)), clock_(std::move(clock)) {}

    // Inserts the entry with the current time and gives the new row's id.
    Result<int64_t> insert(const OcrHistoryEntry& entry) const;

private:
    ConnectionHandle connection_;
    Clock clock_;
};

}  // namespace moxu::database
