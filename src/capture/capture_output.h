#pragma once

// Where a finished capture goes besides the caller: the file the user names in the save dialog,
// the automatic save into the capture folder, the clipboard, and the "image saved" notification.
// The dialogs themselves are in capture/ui; everything here runs without a window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {
class SystemClipboard;
namespace database {
class SettingsRepository;
}
}  // namespace moxu

namespace moxu::capture {

// Shows the "image saved" notification; by default a desktop notification "Imagem salva".
using SavedNotifier = std::function<void(std::string_view file_name)>;
void show_saved_notification(std::string_view file_name);

// False only when `confirm.notify_image_saved` is stored as exactly "false"; a missing key, a
// failed read or no settings at all count as notifying.
bool notify_image_saved_enabled(const database::SettingsRepository* settings);

// "Screenshot_<%Y-%m-%d_%H-%M-%S>.png" in local time.
std::string default_save_name(int64_t now_unix);

// The save dialog's filters: name, pattern and the extension given to a name without one.
struct SaveFilter {
    std::string_view name;
    std::string_view pattern;
    std::string_view extension;  // empty for "All Files"
};
inline constexpr SaveFilter kSaveFilters[] = {
    {"PNG Image", "*.png", "png"},
    {"JPEG Image", "*.jpg", "jpg"},
    {"Bitmap", "*.bmp", "bmp"},
    {"All Files", "*", ""},
};

// The path the image is written to: the chosen one, with the filter's extension appended when
// it has none. An extension no encoder writes is an error ("Unsupported image format: txt"),
// as is a name without any extension under "All Files". Extensions compare in any case.
Result<std::filesystem::path> resolve_save_path(const std::filesystem::path& chosen, std::string_view filter_extension);

// Writes the image to the resolved path in its extension's format (replacing the file the user
// confirmed), logs "Screenshot saved: {path}" and notifies when the setting allows it.
Status save_image_to(const RgbaImage& image, const std::filesystem::path& path,
                     const database::SettingsRepository* settings, const SavedNotifier& notify = nullptr);

// Saves every finished capture into `capture_screenshots_folder` when the settings ask for it,
// as "screenshot_<%Y-%m-%d_%H-%M-%S>.png"; a taken name gets "_1", "_2", ...
Status auto_save_screenshot(const RgbaImage& image, const database::SettingsRepository* settings, int64_t now_unix,
                            const SavedNotifier& notify = nullptr);

// Puts the image on the clipboard (served as image/png and image/bmp).
Status copy_image_to_clipboard(SystemClipboard& clipboard, const RgbaImage& image);

}  // namespace moxu::capture
