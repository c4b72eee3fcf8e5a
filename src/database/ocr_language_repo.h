#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "database/database_service.h"

namespace moxu::database {

struct InstalledLanguage {
    std::string code;       // Tesseract code, e.g. "eng"
    std::string name;
    std::string file_name;  // code + ".traineddata"
    std::string download_url;
    uint64_t file_size = 0;
};

// Which OCR language data files are installed.
class OcrLanguageRepo {
public:
    using Clock = std::function<int64_t()>;
    explicit OcrLanguageRepo(ConnectionHandle connection, Clock clock = nullptr)
        : connection_(std::move(connection)), clock_(std::move(clock)) {}

    Status mark_installed(const InstalledLanguage& language) const;
    Result<bool> is_installed(const std::string& code) const;
    Status remove(const std::string& code) const;

private:
    ConnectionHandle connection_;
    Clock clock_;
};

}  // namespace moxu::database
