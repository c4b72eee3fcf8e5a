#include "automation/automation_images.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "image/image_resample.h"

namespace moxu::automation_service {

namespace {

std::mutex g_env_mutex;
Environment g_env;

std::shared_ptr<SystemClipboard> clipboard() {
    std::lock_guard lock(g_env_mutex);
    if (!g_env.clipboard) {
        auto opened = open_system_clipboard();
        if (!opened) return nullptr;
        g_env.clipboard = std::shared_ptr<SystemClipboard>(std::move(opened).value());
    }
    return g_env.clipboard;
}

}  // namespace

void set_environment(Environment env) {
    std::lock_guard lock(g_env_mutex);
    g_env = std::move(env);
}

std::time_t now() {
    std::function<std::time_t()> clock;
    {
        std::lock_guard lock(g_env_mutex);
        clock = g_env.now;
    }
    return clock ? clock() : std::time(nullptr);
}

RgbaImage composite_overlay(const RgbaImage& base, const RgbaImage& overlay) {
    RgbaImage out = base;
    if (out.empty() || overlay.empty()) return out;
    const RgbaImage* layer = &overlay;
    RgbaImage scaled;
    if (overlay.width != base.width || overlay.height != base.height) {
        scaled = image_resample::resize(overlay, base.width, base.height, image_resample::Filter::lanczos3);
        layer = &scaled;
    }
    const size_t n = size_t(out.width) * out.height;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* o = layer->pixels.data() + i * 4;
        if (o[3] == 0) continue;
        uint8_t* b = out.pixels.data() + i * 4;
        const float a = float(o[3]) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            const float v = a * float(o[c]) + (1.0f - a) * float(b[c]);
            b[c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
        b[3] = 255;
    }
    return out;
}

OcrService make_ocr_service() {
    OcrConfig config;  // "eng", scale 1, mode 3, no code mode
    std::optional<std::filesystem::path> tessdata;
    {
        std::lock_guard lock(g_env_mutex);
        tessdata = g_env.tessdata;
    }
    config.tessdata_path = tessdata ? *tessdata : default_tessdata_path();
    return OcrService(std::move(config));
}

void set_clipboard_text(const std::string& text) {
    if (auto cb = clipboard()) (void)cb->write_text(text);
}

Status copy_image_to_clipboard(const RgbaImage& image) {
    auto cb = clipboard();
    if (!cb) return fail("Failed to open clipboard: no display");
    LOG_INFO("📋 copy_to_clipboard: {}x{}", image.width, image.height);
    return cb->write_image(image);
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    size_t end = 0;
    while (end < max_bytes) {
        const Utf8Char c = decode_utf8_at(text, end);
        if (end + c.length > max_bytes) break;
        end += c.length;
    }
    return text.substr(0, end);
}

bool is_safe_name_part(std::string_view part) {
    // Only a separator or a whole "." or ".." step can lead elsewhere; "scan..1", "report.." and
    // a backslash are ordinary characters of a Linux file name.
    return part.find('/') == std::string_view::npos && part.find('\0') == std::string_view::npos && part != "." &&
           part != "..";
}

Result<std::filesystem::path> output_path(const std::filesystem::path& output_folder, const std::string& name) {
    if (name.empty() || !is_safe_name_part(name)) return fail("refused file name outside the output folder");
    std::filesystem::path target = output_folder / name;
    std::error_code ec;
    const auto folder = std::filesystem::weakly_canonical(output_folder, ec);
    if (ec) return fail(Error(ec.message(), ec.value()));
    const auto parent = std::filesystem::weakly_canonical(target.parent_path(), ec);
    if (ec) return fail(Error(ec.message(), ec.value()));
    if (parent != folder) return fail("refused file name outside the output folder");
    return target;
}

std::string output_stem(const std::filesystem::path& source) {
    std::string stem = source.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return "output";
    return stem;
}

}  // namespace moxu::automation_service
