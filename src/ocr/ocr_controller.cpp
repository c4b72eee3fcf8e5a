#include "ocr/ocr_controller.h"

#include <exception>

#include "core/log.h"
#include "core/runtime.h"

namespace moxu {

std::string_view ocr_source_name(OcrSource source) {
    switch (source) {
        case OcrSource::capture: return "capture";
        case OcrSource::clipboard: return "clipboard";
        case OcrSource::edited_capture: return "edited_capture";
        case OcrSource::automation: return "automation";
    }
    return "clipboard";
}

std::shared_ptr<OcrController> OcrController::create(OcrConfig config) {
    LOG_INFO("🔧 Creating OCR Controller...");
    { OcrAdapter check(config); }
    return std::shared_ptr<OcrController>(new OcrController(std::move(config)));
}

void OcrController::attach_repository(std::shared_ptr<database::OcrRepository> repository) {
    repository_ = std::move(repository);
    LOG_INFO("💾 OCR Controller: Database repository attached");
}

OcrConfig OcrController::config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

void OcrController::update_config(const std::function<void(OcrConfig&)>& change) {
    std::lock_guard lock(config_mutex_);
    change(config_);
}

void OcrController::apply_quality(OcrQualityProfile profile) {
    update_config([&](OcrConfig& c) {
        c.psm = profile.psm;
        c.scale = profile.scale;
    });
}

void OcrController::set_languages(std::vector<std::string> languages) {
    update_config([&](OcrConfig& c) { c.languages = std::move(languages); });
}

namespace {

std::optional<std::string> setting(const database::SettingsRepository& settings, std::string_view key) {
    auto value = settings.get(key);
    return value ? std::move(*value) : std::nullopt;
}

}  // namespace

void OcrController::refresh_from_settings(const database::SettingsRepository& settings) {
    // Read before locking: the configuration lock is never held while the database's is taken.
    const OcrQualityProfile profile = ocr_quality_profile(parse_ocr_quality(setting(settings, "ocr_quality")));
    const std::string primary = setting(settings, "ocr_default_language").value_or("eng");
    std::vector<std::string> languages = ocr_languages(primary, setting(settings, "ocr_secondary_language"));
    apply_quality(profile);
    set_languages(std::move(languages));
}

void OcrController::follow_settings(std::shared_ptr<const database::SettingsRepository> settings) {
    std::lock_guard lock(config_mutex_);
    settings_ = std::move(settings);
}

asio::awaitable<Result<OcrResult>> OcrController::perform_ocr(RgbaImage image, OcrSource source) {
    auto self = shared_from_this();
    LOG_INFO("🔍 Performing OCR on image: {}x{}", image.width, image.height);
    std::shared_ptr<const database::SettingsRepository> settings;
    {
        std::lock_guard lock(config_mutex_);
        settings = settings_;
    }
    if (settings) refresh_from_settings(*settings);
    OcrConfig run = config();
    // Code mode has one scale, whether it was on at start-up or switched on since; off, the
    // quality's scale applies.
    run.code_mode = OCR_CODE_MODE.load(std::memory_order_relaxed);
    if (run.code_mode) run.scale = 2.0f;
    LOG_INFO("OCR config — PSM: {}, scale: {:.2f}x, langs: {}, code_mode: {}", run.psm, run.scale,
             language_list_text(run.languages), run.code_mode);
    const OcrAdapter adapter(run);

    // The pool's lambda holds only pointers into this frame, which outlives the awaited call:
    // GCC 12 relocates the captures of a callable handed through spawn_blocking bytewise.
    const OcrAdapter* adapter_ptr = &adapter;
    const RgbaImage* image_ptr = &image;
    Result<OcrResult> result = co_await spawn_blocking([adapter_ptr, image_ptr]() -> Result<OcrResult> {
        // A run that ends abnormally is reported like any other failure, with what ended it.
        try {
            return adapter_ptr->service.recognize(*image_ptr);
        } catch (const std::exception& e) {
            return Error(e.what()).context("OCR task failed");
        }
    });
    if (!result) {
        events_.send(OcrEvent{OcrEvent::Kind::failed, source, 0, 0, 0, result.error().message()});
        co_return result;
    }
    LOG_INFO("✅ OCR completed: {} chars, {:.1f}% confidence", result->text.size(), result->confidence);

    if (repository_) {
        database::OcrHistoryEntry entry{std::string(ocr_source_name(source)), result->text, double(result->confidence),
                                        result->language, std::nullopt, result->processing_time_ms};
        if (auto id = repository_->insert(entry))
            LOG_INFO("💾 OCR entry saved: {} ({}ms, {:.1f}% confidence)", *id, result->processing_time_ms,
                     result->confidence);
        else
            LOG_WARN("⚠️ Failed to save OCR to database: {}", id.error().render());
    }
    events_.send(OcrEvent{OcrEvent::Kind::completed, source, result->text.size(), result->confidence,
                          result->processing_time_ms, {}});
    co_return result;
}

}  // namespace moxu
