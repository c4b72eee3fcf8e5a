#include "eula/eula.h"

#include <system_error>

#include "utils/data_folders.h"

namespace moxu {

std::optional<std::filesystem::path> eula_marker_path() {
    auto folder = roaming_data_folder();
    if (!folder) return std::nullopt;
    return *folder / kEulaMarkerName;
}

bool is_eula_accepted() {
    auto marker = eula_marker_path();
    if (!marker) return false;
    std::error_code ec;
    return std::filesystem::exists(*marker, ec) && !ec;
}

}  // namespace moxu
