#pragma once

// The phone's handshake record and its strict reader.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu {

struct DeviceConnection {
    std::string device_id;
    std::string device_name;
    std::string android_version;
    std::string app_version;
    std::optional<std::string> model;
    std::optional<std::string> manufacturer;
    std::optional<std::string> session_id;
    std::optional<std::string> public_key;  // carried, never used

    bool operator==(const DeviceConnection&) const = default;
};

// Reads one JSON object (white space around it allowed, nothing else). Required keys must be
// strings; optional ones a string, null or missing. Unknown keys are skipped whatever they hold;
// a known key given twice is an error. Error texts never quote the input.
Result<DeviceConnection> parse_device_connection(std::string_view json_text);

}  // namespace moxu
