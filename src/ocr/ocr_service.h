#pragma once

// One image to text with Tesseract: the run's configuration, its result and the engine wrapper.
// Every run makes, uses and deletes its own engine, so a service is a cheap value any thread
// may use and two runs never share engine state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu {

struct UserSettings;

// Tesseract page segmentation and scale for a quality setting.
struct OcrQualityProfile {
    uint8_t psm = 3;
    float scale = 1.0f;
    bool operator==(const OcrQualityProfile&) const = default;
};

// 0 (fast): mode 6 at half size; 2 (accurate): mode 3 at one and a half; anything else, a
// missing value included, mode 3 at the original size.
OcrQualityProfile ocr_quality_profile(std::optional<unsigned> quality);
// The stored setting text as a quality: an unsigned 8-bit decimal, else nothing.
std::optional<unsigned> parse_ocr_quality(const std::optional<std::string>& text);

// The primary language, then the secondary one when it is set, not empty and not the same code.
std::vector<std::string> ocr_languages(const std::string& primary, const std::optional<std::string>& secondary);

// Codes that may become a file name or reach Tesseract: three lower-case letters, optionally
// "_" and three or four more ("eng", "chi_sim", "srp_latn").
bool is_valid_language_code(std::string_view code);

// Whether Tesseract starts with `code`'s data file in `tessdata`: a file that is there but cut
// short or not language data at all fails here, before any recognition relies on it. Blocking
// (a large file takes a moment to load).
Status check_language_data(const std::filesystem::path& tessdata, std::string_view code);

// The language-data folder: the local data folder's "moxu-notes-tray/tessdata", under "."
// when the local data folder is unknown.
std::filesystem::path default_tessdata_path();

// ["eng", "por"]
std::string language_list_text(const std::vector<std::string>& languages);

struct OcrConfig {
    std::vector<std::string> languages = {"eng"};
    std::optional<std::filesystem::path> tessdata_path;
    float scale = 1.0f;
    bool code_mode = false;
    uint8_t psm = 3;

    // Languages ["eng"], the default language-data folder, scale 1, mode 3, no code mode.
    static OcrConfig defaults();
    static OcrConfig from_settings(const UserSettings& settings, std::filesystem::path tessdata_path);

    bool operator==(const OcrConfig&) const = default;
};

struct OcrResult {
    std::string text;      // as Tesseract gives it: untrimmed, trailing newline kept
    std::string language;  // the run's languages joined with "+"
    float confidence = 0;  // mean text confidence, 0 to 100
    uint64_t processing_time_ms = 0;
};

// BT.709 luminance in every colour channel, alpha kept.
RgbaImage to_grey(const RgbaImage& image);

class OcrService {
public:
    explicit OcrService(OcrConfig config);
    static OcrService with_default_config();

    // Blocking; from a fraction of a second to several seconds.
    Result<OcrResult> recognize(const RgbaImage& image) const;

    const OcrConfig& config() const { return config_; }

private:
    OcrConfig config_;
};

// Tesseract keeps the dictionaries of the languages it loaded in a process-wide cache that
// outlives its engines, so a burst of runs loads them once. Once no run has started for the
// idle time (a minute unless set here) they are dropped, together with the heap pages the runs
// left free; the next run loads them again. A couple of seconds after the last run the free
// heap pages alone are handed back already.
void set_ocr_engine_idle_time(std::chrono::milliseconds idle);
// How many times the dictionaries were dropped since the process started.
uint64_t ocr_engine_releases();
// Whether a run ended since the dictionaries were last dropped.
bool ocr_engine_loaded();

// A service made from a copy of a configuration, kept together with that configuration.
struct OcrAdapter {
    explicit OcrAdapter(const OcrConfig& config) : config(config), service(config) {}
    OcrConfig config;
    OcrService service;
};

}  // namespace moxu
