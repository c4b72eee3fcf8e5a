#pragma once

// Grabs of the primary display, saving an image in the format its file name asks for, and the
// device-independent bitmap block that carries an image on a Windows-style clipboard.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {

class SystemClipboard;

class ScreenCaptureService {
public:
    virtual ~ScreenCaptureService() = default;

    // The first monitor in the system's order, at its physical size.
    virtual Result<RgbaImage> capture_primary_screen();

    // Writes `image` to `path` (created or emptied) in the format of the path's extension (see
    // image_io::format_for_path). Failures carry the context "Failed to save image".
    static Status save_screenshot(const RgbaImage& image, const std::filesystem::path& path);

    // Like save_screenshot, but never replaces a file: `file_name` in `folder`, or when that is
    // taken the same name with "_1", "_2", ... before its extension. Gives the path written.
    static Result<std::filesystem::path> save_new_screenshot(const RgbaImage& image,
                                                             const std::filesystem::path& folder,
                                                             const std::filesystem::path& file_name);

    // Puts the image on the clipboard (served as image/png and image/bmp). Failures carry the
    // context "Failed to copy image to clipboard".
    static Status copy_to_clipboard(SystemClipboard& clipboard, const RgbaImage& image);
};

// The CF_DIB layout: a 40-byte BITMAPINFOHEADER (height negative: rows top to bottom, 32 bits
// per pixel, uncompressed) followed by blue, green, red, alpha pixels, alpha not premultiplied.
std::vector<uint8_t> clipboard_dib_block(const RgbaImage& image);

}  // namespace moxu
