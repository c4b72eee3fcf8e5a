#pragma once

// The Tesseract language-data files: the folder, which languages are installed, download with
// progress, removal, and the `ocr_languages` rows kept in step with the files.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "database/ocr_language_repo.h"
#include "net/http_client.h"

namespace moxu {

// Raw files on the main branch of the public trained-data repository. MOXU_TESSDATA_BASE_URL in
// the environment replaces it (a mirror, or a local server in tests).
inline constexpr const char* kDefaultTessdataBaseUrl = "https://github.com/tesseract-ocr/tessdata/raw/main/";
inline constexpr const char* kTessdataBaseUrlVariable = "MOXU_TESSDATA_BASE_URL";

// A download without a length from the server must reach this size to count as complete.
inline constexpr uint64_t kMinimumTraineddataBytes = 524288;
// The size assumed for a language the catalogue gives no size for.
inline constexpr uint64_t kUnlistedTraineddataBytes = 40000000;

struct OcrLanguage {
    std::string code;
    std::string name;
    std::string file_name;     // code + ".traineddata"
    std::string download_url;  // empty: the base address followed by file_name
    uint64_t file_size = 0;    // the caller's estimate, 0 when unknown
    bool installed = false;
};

namespace ocr_language_service {
// The catalogue's English name (the code itself for unknown codes), the file name, the given
// address and size; never installed.
OcrLanguage language_info(const std::string& code, std::string download_url, uint64_t file_size);
// The size of the language's file in the public repository, as the catalogue knows it
// (kUnlistedTraineddataBytes when it knows none).
uint64_t catalogue_size(const std::string& code);
// The most a download of `language` may bring: twice the larger of the catalogue's size and the
// caller's estimate, room for the file to grow without letting a server fill the disk.
uint64_t download_limit(const OcrLanguage& language);
}  // namespace ocr_language_service

class OCRLanguageService : public std::enable_shared_from_this<OCRLanguageService> {
public:
    struct Options {
        std::optional<std::filesystem::path> tessdata_path;  // default: default_tessdata_path()
        std::optional<std::string> base_url;                  // default: environment, else the public one
        // Default: http_client()'s; given ones are held to https as well.
        std::optional<HttpClientOptions> http;
        // The most any one download may bring; default: download_limit() of its language.
        std::optional<uint64_t> max_download_bytes;
    };
    using Progress = std::function<void(uint64_t downloaded, uint64_t total)>;

    static Result<std::shared_ptr<OCRLanguageService>> create(Options options = {});
    // User-Agent "moxu-notes-tray/2.0", redirects followed (at most 10), https only (also after a
    // redirect): language data is code Tesseract parses, so it comes only from a checked server.
    static Result<HttpClient> http_client();

    void set_repository(std::shared_ptr<database::OcrLanguageRepo> repository);

    const std::filesystem::path& tessdata_path() const { return tessdata_path_; }
    const std::string& base_url() const { return base_url_; }

    asio::awaitable<Status> ensure_tessdata_dir() const;
    asio::awaitable<bool> is_language_installed(std::string code) const;
    asio::awaitable<std::vector<std::string>> list_installed_languages() const;
    // `progress` runs on the thread of the transfer after every chunk written. The file arrives
    // beside the folder's files and takes its name only once it is complete, no larger than
    // download_limit() and loadable by Tesseract; a failed or cancelled download leaves nothing.
    asio::awaitable<Status> download_language(OcrLanguage language, Progress progress) const;
    asio::awaitable<Status> download_language_silent(std::string code) const;
    asio::awaitable<Status> remove_language(std::string code) const;

    // The same, blocking the calling thread (for the blocking pool and plain threads).
    Status ensure_tessdata_dir_blocking() const;
    bool is_language_installed_blocking(const std::string& code) const;
    std::vector<std::string> list_installed_languages_blocking() const;
    Status download_language_blocking(const OcrLanguage& language, const Progress& progress) const;
    Status remove_language_blocking(const std::string& code) const;

private:
    OCRLanguageService(std::filesystem::path tessdata_path, std::string base_url, HttpClient client,
                       std::optional<uint64_t> max_download_bytes)
        : tessdata_path_(std::move(tessdata_path)),
          base_url_(std::move(base_url)),
          client_(std::move(client)),
          max_download_bytes_(max_download_bytes) {}

    Status transfer(const OcrLanguage& language, const std::filesystem::path& target, const Progress& progress) const;

    std::filesystem::path tessdata_path_;
    std::string base_url_;
    HttpClient client_;
    std::optional<uint64_t> max_download_bytes_;
    std::shared_ptr<database::OcrLanguageRepo> repository_;
};

}  // namespace moxu
