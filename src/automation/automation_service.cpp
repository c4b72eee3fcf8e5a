#include "automation/automation_service.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "core/text.h"

namespace moxu::automation_service {

namespace {

constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"};

bool is_image_name(const std::filesystem::path& name) {
    // The editor's drawing overlays and saved scripts live beside the images; they are not input.
    // A stem that is not valid text is never taken for one of them.
    const std::string stem = name.stem().native();
    if (stem.starts_with("automation_") && is_valid_utf8(stem)) return false;
    std::string ext = name.extension().native();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    // Only ASCII letters can spell one of the extensions, so ASCII lower-casing decides it.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

}  // namespace

std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> images;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return images;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path name = it->path().filename();
        if (is_image_name(name)) images.push_back(folder / name);
    }
    std::sort(images.begin(), images.end(),
              [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
    return images;
}

}  // namespace moxu::automation_service
