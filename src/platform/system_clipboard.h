#pragma once

// The system clipboard: reading and writing text and images, emptying it, a counter that moves
// whenever its owner changes, and the name of the program that owns it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {

// An image read from the clipboard with the format it came in ("image/png", "image/bmp",
// "image/jpeg").
struct ClipboardImage {
    RgbaImage image;
    std::string mime;
};

// What became of the data this program put on the clipboard when it asked a clipboard manager
// to keep it.
enum class ClipboardHandover {
    not_ours,           // the clipboard holds another program's data, or nothing: nothing to keep
    manager_saved,      // the clipboard manager took a copy and serves it from now on
    no_manager,         // no clipboard manager runs in this session
    manager_refused,    // the manager said no
    manager_timed_out,  // the manager did not answer in time
};

constexpr std::string_view clipboard_handover_name(ClipboardHandover handover) {
    switch (handover) {
        case ClipboardHandover::not_ours: return "not ours";
        case ClipboardHandover::manager_saved: return "saved by the clipboard manager";
        case ClipboardHandover::no_manager: return "no clipboard manager";
        case ClipboardHandover::manager_refused: return "refused by the clipboard manager";
        case ClipboardHandover::manager_timed_out: return "no answer from the clipboard manager";
    }
    return "unknown";
}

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

    // Whether the owner marks what it offers as a secret that no history should keep: the target
    // "x-kde-passwordManagerHint" with the value "secret", which password managers (KeePassXC and
    // others) set. False when the owner offers no such target or does not answer in time.
    virtual bool marked_secret(std::chrono::milliseconds /*timeout*/ = kDefaultTimeout) { return false; }

    // What this program put on the clipboard is served by this program alone and goes when it
    // ends. These two keep it: the session's clipboard manager takes a copy (it keeps serving
    // other programs' requests while it waits at most `timeout` for the manager's answer), or a
    // background copy of this program serves it until another program takes the clipboard, as
    // command-line clipboard tools do. The latter returns once that copy owns the clipboard and
    // fails when the clipboard holds nothing of ours. Backends without either keep nothing.
    virtual Result<ClipboardHandover> hand_over_to_manager(std::chrono::milliseconds timeout);
    virtual Result<void> serve_in_background(std::chrono::milliseconds timeout);
};

inline Result<ClipboardHandover> SystemClipboard::hand_over_to_manager(std::chrono::milliseconds) {
    return ClipboardHandover::not_ours;
}

inline Result<void> SystemClipboard::serve_in_background(std::chrono::milliseconds) {
    return fail("This clipboard cannot be served in the background");
}

// The clipboard of the desktop session this process runs in (the X11 CLIPBOARD selection).
Result<std::unique_ptr<SystemClipboard>> open_system_clipboard();

// The program started with this one argument is the background server of serve_in_background:
// it reads what to serve from its standard input, answers there once it owns the clipboard, and
// ends when another program takes the clipboard. Its exit code: 0, or 1 when it could not start.
inline constexpr std::string_view kClipboardServerArgument = "--serve-clipboard";
int run_clipboard_server();

}  // namespace moxu
