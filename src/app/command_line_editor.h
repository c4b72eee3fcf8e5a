#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "core/result.h"

namespace moxu {
class SystemClipboard;
}

namespace moxu::app {

// Opens an image named on the command line in the capture editor and returns when the editor
// closes. A copy, and the text of an OCR choice, stay on the clipboard after this short-lived
// process ends. The editor's own outcome (saved, copied, closed) is not an error; an image that
// cannot be decoded is, so the process can say why it ends at once.
asio::awaitable<Status> run_command_line_image(const std::filesystem::path& image_path);

struct KeepClipboardLimits {
    // How long the clipboard manager may take to copy our data.
    std::chrono::milliseconds manager{2000};
    // How long the background server may take to start and own the clipboard.
    std::chrono::milliseconds server{5000};
};

// What this process put on the clipboard outlives it: the clipboard manager keeps a copy, or,
// where none runs or it would not, a background copy of the program serves it until another
// program takes the clipboard. Nothing happens when the clipboard is no longer ours.
void keep_clipboard_after_exit(SystemClipboard& clipboard, KeepClipboardLimits limits = {});

}  // namespace moxu::app
