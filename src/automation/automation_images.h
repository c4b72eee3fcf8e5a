#pragma once

// What the image built-ins and the replay share: the drawing-layer composite, the automation's
// OCR service, the clipboard it writes to, its clock, and the rule that keeps every file it
// writes inside the image's "output" folder.

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/rgba_image.h"
#include "ocr/ocr_service.h"
#include "platform/system_clipboard.h"

namespace moxu::automation_service {

// Where the automation reaches outside itself. Tests put a fake clipboard, a fixed clock and a
// language-data folder of their own here; the program keeps the defaults.
struct Environment {
    // Null: the desktop clipboard, opened on first use.
    std::shared_ptr<SystemClipboard> clipboard;
    // Null: the system clock.
    std::function<std::time_t()> now;
    // None: the folder the OCR language service manages.
    std::optional<std::filesystem::path> tessdata;
};
void set_environment(Environment env);
std::time_t now();

// The overlay laid over the base (scaled to the base's size with Lanczos-3 first when the sizes
// differ): every overlay pixel with alpha above 0 blends its colour over the base and leaves an
// opaque pixel; the base keeps its pixels under fully transparent ones.
RgbaImage composite_overlay(const RgbaImage& base, const RgbaImage& overlay);

// The automation's OCR: English, scale 1, page segmentation mode 3, no code mode, with the
// program's language-data folder.
OcrService make_ocr_service();

// Replaces the clipboard's content with the text; failures are silent.
void set_clipboard_text(const std::string& text);
// Puts the image on the clipboard.
Status copy_image_to_clipboard(const RgbaImage& image);

// The first `max_bytes` bytes of a text, cut back to the last whole character.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// A file name part (a time stamp, a stem) that may go into a name inside the output folder: no
// "/", no NUL, and not a whole "." or ".." (other dots and backslashes are ordinary characters).
bool is_safe_name_part(std::string_view part);
// `output_folder` / `name` when it lies directly inside that folder; the error says why not.
Result<std::filesystem::path> output_path(const std::filesystem::path& output_folder, const std::string& name);

// The file stem as text, or "output" when there is none or it is not valid UTF-8.
std::string output_stem(const std::filesystem::path& source);

}  // namespace moxu::automation_service
