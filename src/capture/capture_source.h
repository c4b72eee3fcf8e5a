#pragma once

#include <cstdint>
#include <string_view>

namespace moxu::capture {

// Who asked for a capture: decides whether a capture confirmed without a mode is copied and
// whether the user is told about copies and OCR results.
enum class CaptureSource : uint8_t { TrayMenu = 0, Hotkey = 1, Console = 2 };

// "tray menu", "hotkey", "console"
constexpr std::string_view capture_source_name(CaptureSource source) {
    switch (source) {
        case CaptureSource::TrayMenu: return "tray menu";
        case CaptureSource::Hotkey: return "hotkey";
        case CaptureSource::Console: return "console";
    }
    return "tray menu";
}

}  // namespace moxu::capture
