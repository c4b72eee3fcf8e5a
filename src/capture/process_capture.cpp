#include "capture/process_capture.h"

#include <fmt/format.h>

#include <system_error>

#include "capture/capture_image.h"
#include "capture/persist_capture.h"
#include "core/log.h"
#include "core/random.h"
#include "database/captures_repository.h"
#include "database/settings_repository.h"
#include "image/image_resample.h"
#include "ocr/ocr_controller.h"

namespace moxu::capture::process_capture {
namespace {

// A setting that cannot be read counts as missing.
std::optional<std::string> setting(const CaptureServices& s, std::string_view key) {
    auto value = s.settings->get(key);
    return value ? std::move(*value) : std::nullopt;
}

void notify(const CaptureServices& s, std::string_view title, std::string_view body) {
    if (s.env.notify) s.env.notify(title, body);
}

std::optional<std::vector<uint8_t>> thumbnail_png(const RgbaImage& image) {
    auto png = capture_image::encode_png(image_resample::thumbnail(image));
    if (png) return std::move(*png);
    LOG_WARN("Failed to generate thumbnail: {}", png.error().one_line());
    return std::nullopt;
}

// The file, then its row, the menu rebuild and the notice.
void save_with_row(const CaptureServices& s, const RgbaImage& image, int64_t now, bool notify_saved) {
    auto saved = persist_capture::save_to_pictures(image, now, s.env.pictures_folder());
    if (!saved) {
        LOG_WARN("Failed to save screenshot: {}", saved.error().one_line());
        return;
    }
    auto png = capture_image::encode_png(image);
    if (!png) LOG_WARN("Failed to convert image to PNG: {}", png.error().one_line());

    database::CaptureRecord record;
    record.id = uuid_v4();
    record.timestamp = now;
    record.image_data = png ? std::move(*png) : std::vector<uint8_t>{};
    record.thumbnail_data = thumbnail_png(image);
    record.width = int32_t(image.width);
    record.height = int32_t(image.height);
    std::error_code ec;
    const auto size = std::filesystem::file_size(saved->path, ec);
    record.size_bytes = ec ? 0 : int64_t(size);
    record.file_path = saved->path.string();
    record.source = "Screenshot";
    record.capture_area = CaptureArea{0, 0, record.width, record.height};

    // A row that cannot be stored leaves the file without its history entry; the user hears so.
    const Status stored = s.captures->save(record);
    if (!stored) LOG_WARN("Failed to save capture to history: {}", stored.error().one_line());
    LOG_INFO("Screenshot saved: {}", saved->path.string());
    if (stored) {
        RebuildSender rebuild = s.rebuild;
        request_rebuild(rebuild);
    }
    if (notify_saved) {
        std::string body = "Saved to: " + saved->file_name;
        if (!stored) body += " (not added to the capture history)";
        notify(s, "Screenshot Saved", body);
    }
}

}  // namespace

void run(const CaptureServices& s, const RgbaImage& image, CaptureMode mode, CaptureSource source) {
    const bool notify_saved = setting(s, "confirm.notify_image_saved") != "false";
    const int64_t now = s.env.now();

    if (s.captures) {
        save_with_row(s, image, now, notify_saved);
    } else if (auto saved = persist_capture::save_to_pictures(image, now, s.env.pictures_folder()); !saved) {
        LOG_WARN("Failed to save screenshot: {}", saved.error().one_line());
    }

    // Every capture brings the OCR configuration up to date, whatever its mode.
    s.ocr->refresh_from_settings(*s.settings);
    const bool add_to_history = setting(s, "ocr_add_to_history") != "false";
    const bool sync_phone = setting(s, "ocr_sync_android") == "true" && s.communication;

    switch (mode) {
        case CaptureMode::None:
            if (source == CaptureSource::TrayMenu) {
                LOG_INFO("Action mode: {}", capture_mode_name(mode));
                break;
            }
            capture_image::copy_to_clipboard(source, image, s.system_clipboard.get(), s.env);
            break;
        case CaptureMode::Save:
            LOG_INFO("Save handled inside overlay dialog");
            break;
        case CaptureMode::Copy:
            capture_image::copy_to_clipboard(source, image, s.system_clipboard.get(), s.env);
            break;
        case CaptureMode::Ocr: {
            LOG_INFO("Processing OCR from {} (background task)...", capture_source_name(source));
            capture_image::OcrCaptureTask task{.image = image,
                                               .ocr = s.ocr,
                                               .clipboard = s.clipboard,
                                               .communication = sync_phone ? s.communication : nullptr,
                                               .add_to_history = add_to_history,
                                               .source = source,
                                               .env = s.env};
            s.env.spawn(capture_image::ocr_capture_task(std::move(task)));
            break;
        }
    }
}

}  // namespace moxu::capture::process_capture
