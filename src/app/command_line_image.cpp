#include "app/command_line_image.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace moxu::app {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kImageExtensions = {"png", "jpg", "jpeg", "bmp", "gif", "webp", "tiff", "tif"};

}  // namespace

std::optional<fs::path> is_command_line_image(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    fs::path candidate = args[1];
    std::error_code ec;
    // Existence and extension decide, not the kind of entry: a folder named "x.jpg" qualifies
    // and then simply fails to decode.
    if (!fs::exists(candidate, ec) || ec) return std::nullopt;
    std::string extension = candidate.extension().string();
    if (extension.size() < 2) return std::nullopt;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) == kImageExtensions.end()) {
        return std::nullopt;
    }
    return candidate;
}

}  // namespace moxu::app
