#pragma once

// The system clipboard: reading and writing text and images, emptying it, a counter that moves
// whenever its owner changes, and the name of the program that owns it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {

// An image read from the clipboard with the format it came in ("image/png", "image/bmp",
// "image/jpeg").
struct ClipboardImage {
    RgbaImage image;
    std::string mime;
};

// Safe to call from any thread. No call blocks longer than its time-out: a call that runs out
// of time fails with "Clipboard timed out".
class SystemClipboard {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{1000};

    virtual ~SystemClipboard() = default;

    // The clipboard's text as UTF-8; none when nobody owns the clipboard or its owner offers no
    // text.
    virtual Result<std::optional<std::string>> read_text(std::chrono::milliseconds timeout = kDefaultTimeout) = 0;
    // The clipboard's image; none when nobody owns the clipboard or its owner offers no image
    // in a format we read. Data that does not decode is an error.
    virtual Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds timeout = kDefaultTimeout) = 0;

    // Replaces everything the clipboard holds. The data is served to other programs until some
    // other program takes the clipboard or this object ends. The time-out bounds the wait for
    // the display server; encoding an image (PNG and BMP) comes before it and is not counted.
    virtual Result<void> write_text(std::string text, std::chrono::milliseconds timeout = kDefaultTimeout) = 0;
    virtual Result<void> write_image(const RgbaImage& image, std::chrono::milliseconds timeout = kDefaultTimeout) = 0;
    // Leaves the clipboard without an owner, so it holds nothing.
    virtual Result<void> clear(std::chrono::milliseconds timeout = kDefaultTimeout) = 0;

    // Moves on every change of the clipboard's owner, ours included; reading never moves it.
    virtual uint64_t change_count() const = 0;

    // The executable name of the program that owns the clipboard ("xclip"); none when nobody
    // owns it or the program cannot be found.
    virtual std::optional<std::string> owner_process_name(std::chrono::milliseconds timeout = kDefaultTimeout) = 0;
};

// The clipboard of the desktop session this process runs in (the X11 CLIPBOARD selection).
Result<std::unique_ptr<SystemClipboard>> open_system_clipboard();

}  // namespace moxu
