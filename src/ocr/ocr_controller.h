#pragma once

// The program's one entry point to OCR: holds the running configuration, applies the code-mode
// switch to each run, recognises on the blocking pool and records every successful run in the
// OCR history.

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/channels.h"
#include "core/result.h"
#include "core/rgba_image.h"
#include "database/ocr_history_repo.h"
#include "database/settings_repository.h"
#include "ocr/ocr_service.h"

namespace moxu {

// Set at start-up from `ocr_code_mode` and by the settings window's switch; read once per run.
// Plain loads and stores: no other data is published through it.
inline std::atomic<bool> OCR_CODE_MODE{false};

// Who asked for a run; stored with its history row.
enum class OcrSource { capture, clipboard, edited_capture, automation };
std::string_view ocr_source_name(OcrSource source);

// What the controller tells listeners about each run. The recognised text itself stays with the
// caller; listeners learn only how a run went.
struct OcrEvent {
    enum class Kind { completed, failed };
    Kind kind = Kind::completed;
    OcrSource source = OcrSource::capture;
    size_t chars = 0;
    float confidence = 0;
    uint64_t processing_time_ms = 0;
    std::string error;  // the outermost message of a failed run
};

inline constexpr size_t kOcrEventCapacity = 64;

class OcrController : public std::enable_shared_from_this<OcrController> {
public:
    // Builds and drops one adapter so the service's start-up lines (and a missing-folder warning)
    // appear once in the log.
    static std::shared_ptr<OcrController> create(OcrConfig config);

    void attach_repository(std::shared_ptr<database::OcrRepository> repository);

    OcrConfig config() const;
    // Each call is one hold of the configuration lock.
    void update_config(const std::function<void(OcrConfig&)>& change);
    void apply_quality(OcrQualityProfile profile);
    void set_languages(std::vector<std::string> languages);
    // Reads `ocr_quality`, `ocr_default_language` and `ocr_secondary_language` one at a time
    // (a failed read counts as missing) and applies them: page segmentation and scale under one
    // hold of the lock, the languages under a second. Code mode and the data folder stay.
    void refresh_from_settings(const database::SettingsRepository& settings);
    // From now on every run first refreshes the configuration from these settings, so a quality
    // or language changed in the settings window counts from the next run on, whoever asks.
    void follow_settings(std::shared_ptr<const database::SettingsRepository> settings);

    // Recognises a copy of `image` on the blocking pool with a copy of the configuration. Code
    // mode (OCR_CODE_MODE) runs at a scale of 2 whatever the quality. A failed history insert is
    // logged and the run still succeeds.
    asio::awaitable<Result<OcrResult>> perform_ocr(RgbaImage image, OcrSource source);

    // Sees the events of runs that finish after it subscribed; nothing subscribes at start-up.
    BroadcastReceiver<OcrEvent> subscribe() const { return events_.subscribe(); }

private:
    explicit OcrController(OcrConfig config) : config_(std::move(config)) {}

    mutable std::mutex config_mutex_;
    OcrConfig config_;
    // Attached once at start-up, before the controller is shared.
    std::shared_ptr<database::OcrRepository> repository_;
    std::shared_ptr<const database::SettingsRepository> settings_;
    BroadcastSender<OcrEvent> events_{kOcrEventCapacity};
};

}  // namespace moxu
