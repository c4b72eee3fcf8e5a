#include "eula/eula.h"

#include <system_error>

#include "core/atomic_file.h"
#include "moxu_embedded/licence_texts.h"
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

std::string eula_marker_content(int64_t unix_seconds) {
    return "accepted=true\nversion=1.0\ntimestamp=" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "\n";
}

Status write_eula_marker(const std::filesystem::path& marker, int64_t unix_seconds) {
    std::error_code ec;
    std::filesystem::create_directories(marker.parent_path(), ec);
    if (ec) return fail(Error(ec.message(), ec.value()).context("Failed to create " + marker.parent_path().string()));
    AtomicWriteOptions options;
    options.mode = 0644;
    return write_file_atomically(marker, eula_marker_content(unix_seconds), options);
}

std::string_view licence_text(Language language) {
    const std::string name = std::string(language_code(language)) + ".txt";
    if (const auto* found = embedded::find_licence_texts(name)) return found->text();
    if (const auto* english = embedded::find_licence_texts("en.txt")) return english->text();
    return {};
}

}  // namespace moxu
