#include "capture/persist_capture.h"

#include <fmt/format.h>

#include <system_error>

#include "capture/screen_capture_service.h"
#include "core/time_util.h"
#include "utils/data_folders.h"

namespace moxu::capture::persist_capture {

std::string screenshot_file_name(int64_t unix_seconds) {
    int64_t days = unix_seconds / 86400;
    int64_t rest = unix_seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    return fmt::format("screenshot_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.png", year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::filesystem::path captures_folder(const std::optional<std::filesystem::path>& pictures) {
    return join_product_folder(pictures.value_or(std::filesystem::path(".")));
}

Result<SavedScreenshot> save_to_pictures(const RgbaImage& image, int64_t unix_seconds,
                                         const std::optional<std::filesystem::path>& pictures) {
    std::error_code ec;
    // The row keeps the full path, also when the folder is the current one.
    std::filesystem::path folder = captures_folder(pictures);
    if (auto absolute = std::filesystem::absolute(folder, ec); !ec) folder = absolute.lexically_normal();
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(fmt::format("Failed to create {}: {}", folder.string(), ec.message()), ec.value()));
    MOXU_TRY_ASSIGN(std::filesystem::path path,
                    ScreenCaptureService::save_new_screenshot(image, folder, screenshot_file_name(unix_seconds)));
    return SavedScreenshot{path.filename().string(), std::move(path)};
}

}  // namespace moxu::capture::persist_capture
