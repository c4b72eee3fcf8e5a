#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "localization/language.h"

namespace moxu {

inline constexpr std::string_view kEulaMarkerName = "eula_accepted";

// "eula_accepted" in the roaming data folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> eula_marker_path();

// True when anything (file or folder) exists at the marker path. Asked anew at every call.
bool is_eula_accepted();

// "accepted=true\nversion=1.0\ntimestamp=<seconds>\n", seconds 0 before 1970.
std::string eula_marker_content(int64_t unix_seconds);
// Creates the marker's folder (with its parents) and writes the marker whole or not at all.
Status write_eula_marker(const std::filesystem::path& marker, int64_t unix_seconds);

// The licence agreement in an interface language, built into the program; English for a
// language without a text of its own.
std::string_view licence_text(Language language);

}  // namespace moxu
