#include "automation/automation_service.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.h"
#include "core/atomic_file.h"
#include "core/text.h"
#include "core/time_util.h"

namespace moxu::automation_service {

namespace {

constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "jpeg", "bmp", "tif", "tiff", "webp"};

bool is_image_name(const std::filesystem::path& name) {
    // The editor's drawing overlays and saved scripts live beside the images; they are not input.
    // A stem that is not valid text is never taken for one of them.
    const std::string stem = name.stem().native();
    if (stem.starts_with("automation_") && is_valid_utf8(stem)) return false;
    std::string ext = name.extension().native();
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    // Only ASCII letters can spell one of the extensions, so ASCII lower-casing decides it.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

}  // namespace

std::vector<std::filesystem::path> list_images(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> images;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return images;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path name = it->path().filename();
        if (is_image_name(name)) images.push_back(folder / name);
    }
    std::sort(images.begin(), images.end(),
              [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });
    return images;
}

std::string action_to_script_line(const AutomationAction& a, std::string_view indent) {
    std::string line(indent);
    switch (a.kind) {
        case AutomationActionKind::CaptureArea:
            line += fmt::format("img = crop_area(img, {}, {}, {}, {});", a.area.x, a.area.y, a.area.width, a.area.height);
            break;
        case AutomationActionKind::ApplyPerspective:
            line += fmt::format("img = apply_perspective(img, [{}]);", fmt::join(a.corners, ","));
            break;
        case AutomationActionKind::ApplyCurve:
            line += fmt::format("img = apply_curve(img, {:.4f}, {:.4f});", a.top, a.side);
            break;
        case AutomationActionKind::ApplyDrawings:
            line += "img = apply_drawings(img, " + script_string_literal(a.overlay.value_or("")) + ");";
            break;
        case AutomationActionKind::OcrAndCopy:
            line += "text = ocr_and_copy(img);  // returns OCR text; also copies to clipboard";
            break;
        case AutomationActionKind::SaveOcrToText:
            line += "save_ocr_to_text(text, image_path);  // writes {stem}.txt to output/";
            break;
        case AutomationActionKind::CopyToClipboard: line += "copy_to_clipboard(img);"; break;
        case AutomationActionKind::SaveToFolder:
            line += "save_to_folder(img, batch_timestamp);  // {stem}_{timestamp}_processed.png";
            break;
    }
    return line;
}

std::string script_string_literal(std::string_view text) {
    // The lexer reads a backslash and the character after it as that character, except t, r and
    // n; so these five are all a path needs to come back unchanged, whatever its folder names.
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string generate_script(const std::vector<AutomationAction>& actions, const std::optional<std::string>& folder,
                            int64_t created_unix) {
    std::string rule = "// ";
    for (int i = 0; i < 57; ++i) rule += "\u2500";
    std::vector<std::string> lines;
    lines.push_back(rule);
    lines.push_back("//  Moxu Notes \u2014 Automation Script");
    lines.push_back("//  Created : " + format_local_time("%Y-%m-%d %H:%M:%S", created_unix));
    std::string names;
    for (const AutomationAction& a : actions) {
        if (!names.empty()) names += ", ";
        names += step_name(a.kind);
    }
    lines.push_back("//  Actions : " + (names.empty() ? std::string("(empty)") : names));
    lines.push_back(rule);
    lines.emplace_back();
    lines.push_back("let batch_timestamp = current_timestamp();  // fresh stamp each run");
    if (folder) {
        lines.push_back("let folder = " + script_string_literal(*folder) + ";");
        lines.emplace_back();
        lines.push_back("for image_path in images_in_folder(folder) {");
        lines.push_back("    let img  = load_image(image_path);");
        lines.push_back("    let text = \"\";  // populated by ocr_and_copy()");
        for (const AutomationAction& a : actions) lines.push_back(action_to_script_line(a, "    "));
        lines.push_back("}");
    } else {
        lines.emplace_back();
        lines.push_back("let img  = load_image(image_path);");
        lines.push_back("let text = \"\";  // populated by ocr_and_copy()");
        for (const AutomationAction& a : actions) lines.push_back(action_to_script_line(a, ""));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string generate_script(const std::vector<AutomationAction>& actions, const std::optional<std::string>& folder) {
    return generate_script(actions, folder, unix_now());
}

Result<std::filesystem::path> save_script(const std::filesystem::path& folder, std::string_view script,
                                          int64_t now_unix) {
    const std::string stem = "automation_" + format_local_time("%Y%m%d_%H%M%S", now_unix);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(script.data()), script.size());
    MOXU_TRY_ASSIGN(std::filesystem::path path, write_new_file(folder, stem, ".rhai", bytes));
    LOG_INFO("✅ Automation script saved: {}", path.string());
    return path;
}

Result<std::filesystem::path> save_script(const std::filesystem::path& folder, std::string_view script) {
    return save_script(folder, script, unix_now());
}

}  // namespace moxu::automation_service

namespace moxu {

std::string_view step_name(AutomationActionKind kind) {
    switch (kind) {
        case AutomationActionKind::CaptureArea: return "crop";
        case AutomationActionKind::ApplyPerspective: return "perspective";
        case AutomationActionKind::ApplyCurve: return "curve";
        case AutomationActionKind::ApplyDrawings: return "drawings";
        case AutomationActionKind::OcrAndCopy: return "ocr";
        case AutomationActionKind::SaveOcrToText: return "save-text";
        case AutomationActionKind::CopyToClipboard: return "clipboard";
        case AutomationActionKind::SaveToFolder: return "save-image";
    }
    return "";
}

bool is_output_step(AutomationActionKind kind) {
    return kind == AutomationActionKind::OcrAndCopy || kind == AutomationActionKind::CopyToClipboard ||
           kind == AutomationActionKind::SaveToFolder;
}

}  // namespace moxu
