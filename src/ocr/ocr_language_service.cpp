#include "ocr/ocr_language_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/runtime.h"
#include "ocr/ocr_service.h"

namespace moxu {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".traineddata";

struct CatalogueEntry {
    const char* code;
    const char* name;
};
// Sizes of the public repository's files where the program offers the language with one.
struct CatalogueSize {
    const char* code;
    uint64_t bytes;
};
constexpr CatalogueSize kCatalogueSizes[] = {
    {"eng", 23000000}, {"por", 15000000}, {"spa", 18000000},     {"fra", 14000000},
    {"deu", 15000000}, {"rus", 19000000}, {"chi_sim", 43000000}, {"jpn", 35000000},
};
constexpr CatalogueEntry kCatalogue[] = {
    {"eng", "English"},  {"por", "Portuguese"}, {"spa", "Spanish"},   {"fra", "French"},
    {"deu", "German"},   {"ita", "Italian"},    {"rus", "Russian"},   {"chi_sim", "Chinese Simplified"},
    {"chi_tra", "Chinese Traditional"},         {"jpn", "Japanese"},  {"kor", "Korean"},
    {"ara", "Arabic"},   {"hin", "Hindi"},      {"nld", "Dutch"},     {"pol", "Polish"},
    {"ukr", "Ukrainian"}, {"ces", "Czech"},     {"dan", "Danish"},    {"fin", "Finnish"},
    {"ell", "Greek"},    {"hun", "Hungarian"},  {"nor", "Norwegian"}, {"ron", "Romanian"},
    {"slk", "Slovak"},   {"slv", "Slovenian"},  {"swe", "Swedish"},   {"tur", "Turkish"},
    {"afr", "Afrikaans"}, {"bul", "Bulgarian"}, {"cat", "Catalan"},   {"hrv", "Croatian"},
    {"est", "Estonian"}, {"heb", "Hebrew"},     {"ind", "Indonesian"}, {"lav", "Latvian"},
    {"lit", "Lithuanian"}, {"msa", "Malay"},    {"tha", "Thai"},      {"vie", "Vietnamese"},
};

// One transfer per language file at a time, across every service in the process (the start-up
// English download and the language window may ask for the same file together).
class InFlight {
public:
    explicit InFlight(std::string key) : key_(std::move(key)) {
        std::unique_lock lock(mutex());
        cv().wait(lock, [&] { return !active().count(key_); });
        active().insert(key_);
    }
    ~InFlight() {
        {
            std::lock_guard lock(mutex());
            active().erase(key_);
        }
        cv().notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static std::set<std::string>& active() {
        static std::set<std::string> s;
        return s;
    }
    std::string key_;
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

std::string resolve_base_url(const std::optional<std::string>& given) {
    std::string url;
    if (given) {
        url = *given;
    } else if (const char* env = std::getenv(kTessdataBaseUrlVariable); env && *env) {
        url = env;
    } else {
        url = kDefaultTessdataBaseUrl;
    }
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

Error invalid_code(const std::string& code) { return Error(fmt::format("Invalid language code: {}", code)); }

}  // namespace

OcrLanguage ocr_language_service::language_info(const std::string& code, std::string download_url,
                                                uint64_t file_size) {
    std::string name = code;
    for (const auto& e : kCatalogue)
        if (code == e.code) name = e.name;
    return OcrLanguage{code, std::move(name), code + std::string(kSuffix), std::move(download_url), file_size, false};
}

uint64_t ocr_language_service::catalogue_size(const std::string& code) {
    for (const auto& e : kCatalogueSizes)
        if (code == e.code) return e.bytes;
    return kUnlistedTraineddataBytes;
}

uint64_t ocr_language_service::download_limit(const OcrLanguage& language) {
    return 2 * std::max(catalogue_size(language.code), language.file_size);
}

namespace {

HttpClientOptions language_data_http(HttpClientOptions options) {
    if (options.user_agent.empty()) options.user_agent = "moxu-notes-tray/2.0";
    options.https_only = true;
    return options;
}

}  // namespace

Result<HttpClient> OCRLanguageService::http_client() {
    HttpClientOptions options;
    options.max_redirects = 10;
    return HttpClient::create(language_data_http(std::move(options)));
}

Result<std::shared_ptr<OCRLanguageService>> OCRLanguageService::create(Options options) {
    fs::path folder = options.tessdata_path.value_or(default_tessdata_path());
    LOG_INFO("OCR Language Service: tessdata path = {}", folder.string());
    Result<HttpClient> client =
        options.http ? HttpClient::create(language_data_http(std::move(*options.http))) : http_client();
    if (!client) return std::move(client).error();
    return std::shared_ptr<OCRLanguageService>(
        new OCRLanguageService(std::move(folder), resolve_base_url(options.base_url), std::move(*client),
                               options.max_download_bytes));
}

void OCRLanguageService::set_repository(std::shared_ptr<database::OcrLanguageRepo> repository) {
    repository_ = std::move(repository);
    LOG_INFO("OCR Language Service: Database repository attached");
}

Status OCRLanguageService::ensure_tessdata_dir_blocking() const {
    if (auto made = create_private_folders(tessdata_path_); !made)
        return std::move(made).error().context("Failed to create tessdata directory");
    return ok();
}

bool OCRLanguageService::is_language_installed_blocking(const std::string& code) const {
    if (!is_valid_language_code(code)) return false;
    std::error_code ec;
    if (!fs::exists(tessdata_path_ / (code + std::string(kSuffix)), ec)) return false;
    if (!repository_) return true;
    auto installed = repository_->is_installed(code);
    return installed ? *installed : true;
}

std::vector<std::string> OCRLanguageService::list_installed_languages_blocking() const {
    std::vector<std::string> codes;
    std::error_code ec;
    fs::directory_iterator it(tessdata_path_, ec);
    if (ec) return codes;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        // Only the name Tesseract would load for the code counts, so "x.traineddata.traineddata"
        // is not taken for "x".
        std::string code = name.substr(0, name.size() - kSuffix.size());
        if (is_valid_language_code(code)) codes.push_back(std::move(code));
    }
    std::sort(codes.begin(), codes.end());
    return codes;
}

Status OCRLanguageService::download_language_blocking(const OcrLanguage& language, const Progress& progress) const {
    LOG_INFO("Downloading OCR language: {} ({})", language.name, language.code);
    if (!is_valid_language_code(language.code)) return fail(invalid_code(language.code));
    MOXU_TRY(ensure_tessdata_dir_blocking());

    // The file name always comes from the code, whatever the record says.
    const fs::path target = tessdata_path_ / (language.code + std::string(kSuffix));
    InFlight one_at_a_time(target.string());

    std::error_code ec;
    if (fs::exists(target, ec)) {
        if (repository_) {
            auto has_row = repository_->is_installed(language.code);
            if (has_row && !*has_row) {
                const uint64_t size = fs::file_size(target, ec);
                database::InstalledLanguage row{language.code, language.name, language.code + std::string(kSuffix),
                                                language.download_url, ec ? 0 : size};
                if (auto st = repository_->mark_installed(row); !st) {
                    LOG_WARN("Failed to mark as installed in database: {}", st.error().render());
                } else {
                    LOG_INFO("Language {} found on disk ({} bytes), recorded as installed", language.name, row.file_size);
                }
                return ok();
            }
        }
        LOG_WARN("Language {} already installed, skipping", language.name);
        return ok();
    }

    return transfer(language, target, progress);
}

Status OCRLanguageService::transfer(const OcrLanguage& language, const fs::path& target,
                                    const Progress& progress) const {
    const std::string address =
        language.download_url.empty() ? base_url_ + language.code + std::string(kSuffix) : language.download_url;
    LOG_INFO("Downloading from: {}", address);

    // The body goes into a side folder of its own ("<folder>/.<code>.part/<code>.traineddata"),
    // where Tesseract can load it by its code; only a complete file it loads takes the real name,
    // so an interrupted or foreign download never looks like an installed language.
    const fs::path staging = tessdata_path_ / ("." + language.code + ".part");
    const fs::path part = staging / (language.code + std::string(kSuffix));
    const uint64_t limit = max_download_bytes_.value_or(ocr_language_service::download_limit(language));
    std::unique_ptr<std::FILE, FileCloser> out;
    std::optional<uint64_t> expected;
    uint64_t total = 0;
    uint64_t downloaded = 0;
    bool our_error = false;

    auto on_head = [&](const HttpResponseHead& head) -> Status {
        if (head.status < 200 || head.status > 299) {
            our_error = true;
            return fail(fmt::format("Download failed with status: {}", http_status_text(head.status)));
        }
        if (head.content_length && *head.content_length > limit) {
            our_error = true;
            return fail(fmt::format("Download too large: {} bytes, at most {} expected", *head.content_length, limit));
        }
        expected = head.content_length;
        total = head.content_length.value_or(language.file_size);
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (auto made = create_private_folders(staging); !made) {
            our_error = true;
            return std::move(made).error().context("Failed to create file");
        }
        out.reset(std::fopen(part.c_str(), "wb"));
        if (!out) {
            our_error = true;
            return os_error(errno).context("Failed to create file");
        }
        return ok();
    };
    auto on_chunk = [&](std::span<const uint8_t> chunk) -> Status {
        if (downloaded + chunk.size() > limit) {
            our_error = true;
            return fail(fmt::format("Download too large: more than {} bytes", limit));
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
            our_error = true;
            return os_error(errno).context("Failed to write to file");
        }
        downloaded += chunk.size();
        if (progress) progress(downloaded, total);
        if (downloaded % 1000000 == 0) LOG_DEBUG("Downloaded: {}/{} bytes", downloaded, total);
        return ok();
    };
    const auto receive = [&]() -> Status {
        bool head_seen = false;
        if (auto st = client_.get(address, on_head, on_chunk, &head_seen); !st) {
            if (our_error) return st;
            return std::move(st).error().context(head_seen ? "Failed to read chunk" : "Failed to start download");
        }
        if (!out) return fail("Failed to create file");
        if (std::fflush(out.get()) != 0) return fail(os_error(errno));
        if (std::fclose(out.release()) != 0) return fail(os_error(errno));
        if (expected ? downloaded != *expected : downloaded < kMinimumTraineddataBytes) {
            return fail(expected ? fmt::format("Incomplete download: {} of {} bytes", downloaded, *expected)
                                 : fmt::format("Downloaded file is too small to be language data: {} bytes", downloaded));
        }
        if (!check_language_data(staging, language.code))
            return fail("Tesseract cannot load the downloaded language data");
        std::error_code ec;
        fs::rename(part, target, ec);
        if (ec) return os_error(ec.value()).context("Failed to create file");
        return ok();
    };
    Status received = receive();
    // Whatever happened, the side folder goes: nothing half-written or unloadable stays behind.
    out.reset();
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    if (!received) return received;
    LOG_INFO("Download completed: {} ({} bytes)", language.name, downloaded);

    if (repository_) {
        database::InstalledLanguage row{language.code, language.name, language.code + std::string(kSuffix), address,
                                        downloaded};
        if (auto st = repository_->mark_installed(row); !st)
            LOG_WARN("Failed to mark as installed in database: {}", st.error().render());
    }
    return ok();
}

Status OCRLanguageService::remove_language_blocking(const std::string& code) const {
    LOG_INFO("Removing OCR language: {}", code);
    if (!is_valid_language_code(code)) return fail(invalid_code(code));
    const fs::path path = tessdata_path_ / (code + std::string(kSuffix));
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        LOG_WARN("Language {} not found on disk", code);
        return ok();
    }
    fs::remove(path, ec);
    if (ec) return os_error(ec.value()).context("Failed to delete language file");
    LOG_INFO("File deleted: {}", path.string());
    if (repository_) {
        if (auto st = repository_->remove(code); !st)
            LOG_WARN("Failed to mark as uninstalled in database: {}", st.error().render());
    }
    return ok();
}

// The blocking pool gets lambdas that hold only pointers into this coroutine's frame, which
// outlives the call it awaits: GCC 12 relocates the captures of a callable handed through
// spawn_blocking bytewise, which breaks any capture that owns memory (strings, shared handles).

asio::awaitable<Status> OCRLanguageService::ensure_tessdata_dir() const {
    const auto keep_alive = shared_from_this();
    const OCRLanguageService* service = this;
    co_return co_await spawn_blocking([service] { return service->ensure_tessdata_dir_blocking(); });
}

asio::awaitable<bool> OCRLanguageService::is_language_installed(std::string code) const {
    const auto keep_alive = shared_from_this();
    const OCRLanguageService* service = this;
    const std::string* c = &code;
    co_return co_await spawn_blocking([service, c] { return service->is_language_installed_blocking(*c); });
}

asio::awaitable<std::vector<std::string>> OCRLanguageService::list_installed_languages() const {
    const auto keep_alive = shared_from_this();
    const OCRLanguageService* service = this;
    co_return co_await spawn_blocking([service] { return service->list_installed_languages_blocking(); });
}

asio::awaitable<Status> OCRLanguageService::download_language(OcrLanguage language, Progress progress) const {
    const auto keep_alive = shared_from_this();
    const OCRLanguageService* service = this;
    const OcrLanguage* l = &language;
    const Progress* p = &progress;
    co_return co_await spawn_blocking([service, l, p] { return service->download_language_blocking(*l, *p); });
}

asio::awaitable<Status> OCRLanguageService::download_language_silent(std::string code) const {
    LOG_INFO("Silent download of language: {}", code);
    auto language = ocr_language_service::language_info(code, base_url_ + code + std::string(kSuffix), 0);
    co_return co_await download_language(std::move(language), nullptr);
}

asio::awaitable<Status> OCRLanguageService::remove_language(std::string code) const {
    const auto keep_alive = shared_from_this();
    const OCRLanguageService* service = this;
    const std::string* c = &code;
    co_return co_await spawn_blocking([service, c] { return service->remove_language_blocking(*c); });
}

}  // namespace moxu
