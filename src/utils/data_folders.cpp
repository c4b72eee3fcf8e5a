#include "utils/data_folders.h"

#include "core/diagnostic_files.h"
#include "platform/known_folders.h"

namespace moxu {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> product_folder_in(platform::KnownFolder which) {
    auto base = platform::known_folder(which);
    if (!base) return std::nullopt;
    return *base / kProductFolder;
}

}  // namespace

std::optional<fs::path> roaming_data_folder() { return product_folder_in(platform::KnownFolder::roaming_app_data); }

std::optional<fs::path> local_data_folder() { return product_folder_in(platform::KnownFolder::local_app_data); }

fs::path join_product_folder(const fs::path& base) { return base / kCapturesFolder; }

fs::path captures_folder() {
    auto pictures = platform::known_folder(platform::KnownFolder::pictures);
    return join_product_folder(pictures ? *pictures : fs::path("."));
}

}  // namespace moxu
