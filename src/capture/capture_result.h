#pragma once

// What the selection overlay hands back: the composed capture and the user's choice.

#include <cstdint>
#include <string_view>

#include "core/rgba_image.h"

namespace moxu::capture {

enum class CaptureMode : uint8_t { None = 0, Save = 1, Copy = 2, Ocr = 3 };

// The mode's name as log lines show it.
constexpr std::string_view capture_mode_name(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::None: return "None";
        case CaptureMode::Save: return "Save";
        case CaptureMode::Copy: return "Copy";
        case CaptureMode::Ocr: return "OCR";
    }
    return "None";
}

struct CaptureResult {
    RgbaImage image;  // cut to the selection and composed with the drawings
    CaptureMode mode = CaptureMode::None;
};

}  // namespace moxu::capture
