#pragma once

// The OCR language manager: one row per common recognition language with its flag, name, code
// and estimated size, and a download or a remove button. Transfers run on the runtime; their
// progress reaches the window through a channel that a 50 ms timer drains, so no transfer thread
// touches GTK. After a download or a removal the row is rebuilt to show what is now installed.
// Main thread only; each call opens another window.

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"

namespace moxu::ocr_language_window {

struct EssentialLanguage {
    std::string_view code;
    std::string_view name;
    std::string_view flag;
    uint64_t estimated_bytes;
};

inline constexpr std::array<EssentialLanguage, 6> ESSENTIAL_OCR_LANGUAGES{{
    {"eng", "English", "🇬🇧", 4945000},
    {"por", "Portuguese", "🇧🇷", 3100000},
    {"spa", "Spanish", "🇪🇸", 3900000},
    {"fra", "French", "🇫🇷", 3800000},
    {"rus", "Russian", "🇷🇺", 4800000},
    {"chi_sim", "Chinese Simplified", "🇨🇳", 25000000},
}};

// "4.72 MB", "1.00 KB", "512 B".
std::string format_size(uint64_t bytes);

// Builds and shows the window and returns at once. `on_closed` runs each time the user closes
// the window. Error "GTK not initialized" (the callback is dropped uncalled).
Status open(std::shared_ptr<OCRLanguageService> service, std::shared_ptr<const LocalizationManager> localization,
            std::function<void()> on_closed = {});

}  // namespace moxu::ocr_language_window
