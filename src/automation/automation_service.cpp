#include "automation/automation_service.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

namespace moxu::automation_service {

namespace {

constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"};

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t need = b < 0x80 ? 0 : (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 4;
        if (need == 4 || i + need >= s.size()) return false;
        for (size_t k = 1; k <= need; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            if (k == 1 && b == 0xE0) lo = 0xA0;
            if (k == 1 && b == 0xED) hi = 0x9F;
            if (k == 1 && b == 0xF0) lo = 0x90;
            if (k == 1 && b == 0xF4) hi = 0x8F;
            if (c < lo || c > hi) return false;
        }
        i += need + 1;
    }
    return true;
}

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
