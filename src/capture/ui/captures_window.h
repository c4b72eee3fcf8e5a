#pragma once

// The captures history window: the stored captures as a grid of thumbnails, newest first, a
// preview of the selected one, and copy / delete / close. One window at a time; asking for it
// while it is open closes it. Main thread only.

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "database/captures_repository.h"
#include "localization/localization_manager.h"
#include "platform/system_clipboard.h"
#include "themes/themes.h"

namespace moxu {

class ClipboardImagesWindow {
public:
    // Opens the window with at most `limit` captures, or closes it when it is open. Calls within
    // 400 ms of the last accepted one are ignored.
    static void toggle(std::shared_ptr<database::CapturesRepository> captures, std::shared_ptr<ThemeManager> themes,
                       uint64_t limit, std::shared_ptr<LocalizationManager> localization,
                       std::shared_ptr<SystemClipboard> clipboard);

    // Image file bytes as a picture whose longer side is at most `max_side` (owned by the caller).
    static Result<GdkPixbuf*> load_pixbuf(std::span<const uint8_t> bytes, uint32_t max_side);
    // load_pixbuf with 150, as an image widget.
    static Result<GtkWidget*> thumbnail_image(std::span<const uint8_t> bytes);
    // Decodes the bytes and puts the image on the clipboard (served as PNG and BMP).
    static Status copy_capture_image(SystemClipboard& clipboard, std::span<const uint8_t> bytes);

    static bool is_open();
    // The open window, or null.
    static GtkWidget* widget();
};

}  // namespace moxu
