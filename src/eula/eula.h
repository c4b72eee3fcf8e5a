#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace moxu {

inline constexpr std::string_view kEulaMarkerName = "eula_accepted";

// "eula_accepted" in the roaming data folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> eula_marker_path();

// True when anything (file or folder) exists at the marker path. Asked anew at every call.
bool is_eula_accepted();

}  // namespace moxu
