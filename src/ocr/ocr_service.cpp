#include "ocr/ocr_service.h"

#include <tesseract/capi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "core/heap_trim.h"
#include "core/log.h"
#include "core/text.h"
#include "database/user_settings.h"
#include "platform/known_folders.h"
#include "image/image_io.h"
#include "image/image_resample.h"

namespace moxu {
namespace {

struct TessDeleter {
    void operator()(TessBaseAPI* api) const { TessBaseAPIDelete(api); }
};
using TessPtr = std::unique_ptr<TessBaseAPI, TessDeleter>;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kDefaultEngineIdle = std::chrono::minutes(1);
// Runs that follow each other within this pause are one burst; after it, the arenas of the
// threads that ran them hold pages nobody uses any more.
constexpr std::chrono::milliseconds kTrimPause = std::chrono::seconds(2);

// Watches the runs: hands the heap back a moment after a burst of runs and drops Tesseract's
// dictionary cache after the idle time. Its thread starts with the first run and sleeps until
// something is due.
class EngineKeeper {
public:
    static EngineKeeper& instance() {
        static EngineKeeper keeper;
        return keeper;
    }

    void run_started() {
        {
            std::lock_guard lock(mutex_);
            ++running_;
            ++changes_;
        }
        wake_.notify_all();
    }

    void run_ended() {
        {
            std::lock_guard lock(mutex_);
            --running_;
            ++changes_;
            ++ends_;
            loaded_ = trim_due_ = true;
            last_end_ = Clock::now();
            if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
        }
        wake_.notify_all();
    }

    void set_idle(std::chrono::milliseconds idle) {
        {
            std::lock_guard lock(mutex_);
            idle_ = idle;
            ++changes_;
        }
        wake_.notify_all();
    }

    uint64_t releases() const {
        std::lock_guard lock(mutex_);
        return releases_;
    }
    bool loaded() const {
        std::lock_guard lock(mutex_);
        return loaded_;
    }

private:
    void watch(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            const uint64_t seen = changes_;
            const auto changed = [&] { return changes_ != seen; };
            if (running_ > 0 || (!loaded_ && !trim_due_)) {
                wake_.wait(lock, stop, changed);
                continue;
            }
            const auto now = Clock::now();
            const auto release_at = last_end_ + idle_;
            const auto trim_at = last_end_ + std::min(kTrimPause, idle_);
            if (loaded_ && now >= release_at) {
                const uint64_t ends = ends_;
                const auto idle = idle_;
                lock.unlock();
                release(idle);
                lock.lock();
                ++releases_;
                // A run that ended meanwhile may have loaded them again.
                if (ends_ == ends) loaded_ = trim_due_ = false;
            } else if (trim_due_ && now >= trim_at) {
                trim_due_ = false;
                lock.unlock();
                trim_heap("OCR runs ended");
                lock.lock();
            } else {
                wake_.wait_until(lock, stop, trim_due_ ? std::min(trim_at, release_at) : release_at, changed);
            }
        }
    }

    // Only dictionaries no engine holds go: a run that started meanwhile keeps its own.
    static void release(std::chrono::milliseconds idle) {
        if (TessBaseAPI* api = TessBaseAPICreate()) {
            TessBaseAPIClearPersistentCache(api);
            TessBaseAPIDelete(api);
        }
        trim_heap("OCR engine idle");
        LOG_INFO("OCR engine released after {} ms without OCR", idle.count());
    }

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;
    int running_ = 0;
    uint64_t changes_ = 0;
    uint64_t ends_ = 0;
    bool loaded_ = false;    // a run ended after the last finished release began
    bool trim_due_ = false;  // a run ended since the last trim
    Clock::time_point last_end_;
    std::chrono::milliseconds idle_ = kDefaultEngineIdle;
    uint64_t releases_ = 0;
    std::jthread thread_;  // last: joined before the state it reads goes
};

// One engine's life, from its creation to its deletion, as the keeper counts it.
class EngineRun {
public:
    EngineRun() { EngineKeeper::instance().run_started(); }
    ~EngineRun() { EngineKeeper::instance().run_ended(); }
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

OcrQualityProfile ocr_quality_profile(std::optional<unsigned> quality) {
    if (quality == 0u) return {6, 0.5f};
    if (quality == 2u) return {3, 1.5f};
    return {3, 1.0f};
}

std::optional<unsigned> parse_ocr_quality(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    return v;
}

std::vector<std::string> ocr_languages(const std::string& primary, const std::optional<std::string>& secondary) {
    std::vector<std::string> out{primary};
    if (secondary && !secondary->empty() && *secondary != primary) out.push_back(*secondary);
    return out;
}

bool is_valid_language_code(std::string_view code) {
    if (code.size() != 3 && code.size() != 7 && code.size() != 8) return false;
    for (size_t i = 0; i < 3; ++i)
        if (!is_lower(code[i])) return false;
    if (code.size() == 3) return true;
    if (code[3] != '_') return false;
    for (size_t i = 4; i < code.size(); ++i)
        if (!is_lower(code[i])) return false;
    return true;
}

std::filesystem::path default_tessdata_path() {
    const auto base = platform::known_folder(platform::KnownFolder::local_app_data).value_or(".");
    return base / "moxu-notes-tray" / "tessdata";
}

std::string language_list_text(const std::vector<std::string>& languages) {
    std::string out = "[";
    for (size_t i = 0; i < languages.size(); ++i) {
        if (i) out += ", ";
        out += '"' + languages[i] + '"';
    }
    return out + "]";
}

OcrConfig OcrConfig::defaults() {
    OcrConfig c;
    c.tessdata_path = default_tessdata_path();
    return c;
}

OcrConfig OcrConfig::from_settings(const UserSettings& s, std::filesystem::path tessdata_path) {
    OcrConfig c;
    c.languages = ocr_languages(s.ocr_default_language, s.ocr_secondary_language);
    c.tessdata_path = std::move(tessdata_path);
    const auto profile = ocr_quality_profile(s.ocr_quality);
    c.psm = profile.psm;
    c.scale = profile.scale;
    c.code_mode = s.ocr_code_mode;
    return c;
}

RgbaImage to_grey(const RgbaImage& image) {
    RgbaImage out = image;
    for (size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
        uint8_t* p = out.pixels.data() + i;
        const uint8_t g = uint8_t((2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u);
        p[0] = p[1] = p[2] = g;
    }
    return out;
}

Status check_language_data(const std::filesystem::path& tessdata, std::string_view code) {
    if (!is_valid_language_code(code)) return fail(fmt::format("Invalid language code: {}", code));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tessdata / (std::string(code) + ".traineddata"), ec))
        return fail(fmt::format("Language data not found: {}", code));
    const EngineRun run;
    TessPtr api(TessBaseAPICreate());
    if (!api || TessBaseAPIInit3(api.get(), tessdata.string().c_str(), std::string(code).c_str()) != 0)
        return fail(fmt::format("Tesseract cannot load the language data of {}", code));
    return ok();
}

void set_ocr_engine_idle_time(std::chrono::milliseconds idle) { EngineKeeper::instance().set_idle(idle); }

uint64_t ocr_engine_releases() { return EngineKeeper::instance().releases(); }

bool ocr_engine_loaded() { return EngineKeeper::instance().loaded(); }

OcrService::OcrService(OcrConfig config) : config_(std::move(config)) {
    LOG_INFO("Initializing OCR service...");
    if (config_.tessdata_path) {
        std::error_code ec;
        if (std::filesystem::exists(*config_.tessdata_path, ec))
            LOG_DEBUG("Tessdata path: {}", config_.tessdata_path->string());
        else
            LOG_WARN("Tessdata path does not exist: {}", config_.tessdata_path->string());
    }
    LOG_INFO("OCR service initialized (languages: {})", language_list_text(config_.languages));
}

OcrService OcrService::with_default_config() { return OcrService(OcrConfig::defaults()); }

Result<OcrResult> OcrService::recognize(const RgbaImage& image) const {
    const auto started = std::chrono::steady_clock::now();
    LOG_INFO("Starting OCR on {}x{} image...", image.width, image.height);
    LOG_INFO("Initializing Tesseract OCR...");
    if (!config_.tessdata_path) return fail("Tessdata path not configured");
    const std::string folder = config_.tessdata_path->string();
    LOG_DEBUG("Tessdata path: {}", folder);
    LOG_INFO("OCR config — PSM: {}, scale: {:.2f}x", config_.psm, config_.scale);

    // A code becomes a file name inside the data folder, so only plain codes get that far.
    if (config_.languages.empty()) return Error("No OCR language configured").context("Failed to initialize Tesseract");
    for (const auto& code : config_.languages)
        if (!is_valid_language_code(code))
            return Error(fmt::format("Invalid language code: {}", code)).context("Failed to initialize Tesseract");
    // Tesseract goes on with the languages it could load and drops the rest silently; a run
    // asked for a language it cannot have fails instead.
    for (const auto& code : config_.languages) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*config_.tessdata_path / (code + ".traineddata"), ec))
            return Error(fmt::format("Language data not found: {}", code)).context("Failed to initialize Tesseract");
    }
    const std::string joined = join(config_.languages, "+");

    const EngineRun run;  // declared before the engine, so it counts the engine's deletion too
    TessPtr api(TessBaseAPICreate());
    if (!api) return fail("Failed to initialize Tesseract");
    if (TessBaseAPIInit3(api.get(), folder.c_str(), joined.c_str()) != 0) return fail("Failed to initialize Tesseract");
    LOG_INFO("Tesseract initialized with languages: {}", joined);

    const int mode = config_.code_mode ? 6 : config_.psm;
    if (!TessBaseAPISetVariable(api.get(), "tessedit_pageseg_mode", std::to_string(mode).c_str()))
        return fail("Failed to set PSM mode");
    if (config_.code_mode) {
        if (!TessBaseAPISetVariable(api.get(), "preserve_interword_spaces", "1"))
            return fail("Failed to set preserve_interword_spaces");
        LOG_INFO("Code mode: PSM=6, preserve_interword_spaces=1");
    }

    RgbaImage grey;
    if (auto size = image_resample::ocr_scaled_size(image.width, image.height, config_.scale)) {
        const auto filter = config_.scale >= 1.0f ? image_resample::Filter::lanczos3 : image_resample::Filter::triangle;
        grey = to_grey(image_resample::resize(image, size->width, size->height, filter));
    } else {
        grey = to_grey(image);
    }

    // Handed over in memory: a file in the shared temporary folder could be swapped by another
    // user, and two runs in one second would collide.
    auto pix = image_io::to_pix(grey);
    if (!pix) return std::move(pix).error().context("Failed to prepare image for OCR");
    TessBaseAPISetImage2(api.get(), pix->get());
    pix->reset();
    LOG_INFO("Performing OCR...");

    char* raw = TessBaseAPIGetUTF8Text(api.get());
    if (!raw) return fail("Failed to extract text from image");
    std::string text(raw);
    TessDeleteText(raw);
    if (!is_valid_utf8(text)) return Error("Text is not valid UTF-8").context("Failed to extract text from image");

    const float confidence = float(TessBaseAPIMeanTextConf(api.get()));
    LOG_INFO("OCR text extracted: {} chars, {:.1f}% confidence", text.size(), confidence);
    api.reset();
    const auto ms = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    LOG_INFO("OCR completed: {} chars in {}ms (confidence: {:.1f}%)", text.size(), ms, confidence);
    return OcrResult{std::move(text), joined, confidence, ms};
}

}  // namespace moxu
