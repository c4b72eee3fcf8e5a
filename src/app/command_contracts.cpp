#include "app/command_contracts.h"

namespace moxu::app {

std::string_view capture_mode_name(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::None: return "None";
        case CaptureMode::Save: return "Save";
        case CaptureMode::Copy: return "Copy";
        case CaptureMode::Ocr: return "OCR";
    }
    return "None";
}

}  // namespace moxu::app
