#include "capture/capture_output.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/time_util.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "platform/notifications.h"
#include "platform/system_clipboard.h"

namespace moxu::capture {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<image_io::ImageFormat> format_of_extension(std::string_view ext) {
    const std::string e = lower(ext);
    if (e == "png") return image_io::ImageFormat::png;
    if (e == "jpg" || e == "jpeg") return image_io::ImageFormat::jpeg;
    if (e == "bmp") return image_io::ImageFormat::bmp;
    if (e == "gif") return image_io::ImageFormat::gif;
    if (e == "webp") return image_io::ImageFormat::webp;
    return std::nullopt;
}

void notify_saved(const database::SettingsRepository* settings, const std::filesystem::path& path,
                  const SavedNotifier& notify) {
    if (!notify_image_saved_enabled(settings)) return;
    const std::string name = path.has_filename() ? path.filename().string() : path.string();
    if (notify)
        notify(name);
    else
        show_saved_notification(name);
}

}  // namespace

void show_saved_notification(std::string_view file_name) { (void)show_notification("Imagem salva", file_name); }

bool notify_image_saved_enabled(const database::SettingsRepository* settings) {
    if (!settings) return true;
    auto value = settings->get("confirm.notify_image_saved");
    return !(value && *value && **value == "false");
}

std::string default_save_name(int64_t now_unix) {
    return "Screenshot_" + format_local_time("%Y-%m-%d_%H-%M-%S", now_unix) + ".png";
}

Result<std::filesystem::path> resolve_save_path(const std::filesystem::path& chosen, std::string_view filter_extension) {
    if (chosen.empty() || !chosen.has_filename()) return fail("Save dialog cancelled");
    std::filesystem::path path = chosen;
    std::string ext = path.extension().string();
    if (ext.size() <= 1) {
        if (filter_extension.empty()) return fail("The file name needs an extension: .png, .jpg or .bmp");
        path += "." + std::string(filter_extension);
        ext = "." + std::string(filter_extension);
    }
    if (!format_of_extension(std::string_view(ext).substr(1)))
        return fail("Unsupported image format: " + ext.substr(1));
    return path;
}

Status save_image_to(const RgbaImage& image, const std::filesystem::path& path,
                     const database::SettingsRepository* settings, const SavedNotifier& notify) {
    const auto format = format_of_extension(path.extension().string().substr(std::min<size_t>(1, path.extension().string().size())));
    if (!format) return fail("Unsupported image format: " + path.extension().string());
    MOXU_TRY_ASSIGN(std::vector<uint8_t> bytes, image_io::encode(image, *format));
    // Written beside and renamed over: a failed write never leaves half an image behind.
    AtomicWriteOptions options;
    options.mode = 0644;
    MOXU_TRY(write_file_atomically(path, bytes, options));
    LOG_INFO("Screenshot saved: {}", path.string());
    notify_saved(settings, path, notify);
    return ok();
}

Status auto_save_screenshot(const RgbaImage& image, const database::SettingsRepository* settings, int64_t now_unix,
                            const SavedNotifier& notify) {
    if (!settings) return fail("Settings are not available");
    MOXU_TRY_ASSIGN(UserSettings user, settings->load_user_settings());
    if (!user.capture_auto_save_screenshots) {
        LOG_DEBUG("Auto-save disabled in settings");
        return ok();
    }
    const std::filesystem::path& folder = user.capture_screenshots_folder;
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(os_error(ec.value()));
        LOG_INFO("Created screenshots folder: {}", folder.string());
    }
    MOXU_TRY_ASSIGN(std::vector<uint8_t> png, image_io::encode_png(image));
    const std::string stem = "screenshot_" + format_local_time("%Y-%m-%d_%H-%M-%S", now_unix);
    MOXU_TRY_ASSIGN(std::filesystem::path path, write_new_file(folder, stem, ".png", png));
    LOG_INFO("Auto-saved screenshot: {}", path.string());
    notify_saved(settings, path, notify);
    return ok();
}

Status copy_image_to_clipboard(SystemClipboard& clipboard, const RgbaImage& image) {
    LOG_INFO("📋 copy_to_clipboard X11: {}x{}", image.width, image.height);
    Status written = clipboard.write_image(image);
    if (!written) {
        LOG_ERROR("❌ Clipboard image write failed: {}", written.error().render());
        return fail(std::move(written).error().context("Failed to set clipboard data"));
    }
    LOG_INFO("✅ Clipboard image set as image/png and image/bmp ({}x{})", image.width, image.height);
    return ok();
}

}  // namespace moxu::capture
