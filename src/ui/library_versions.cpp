#include "ui/library_versions.h"

#define PCRE2_CODE_UNIT_WIDTH 8

#include <asio/version.hpp>
#include <cairo.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <leptonica/allheaders.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <pcre2.h>
#include <qrencode.h>
#include <spdlog/version.h>
#include <sys/utsname.h>
#include <tesseract/capi.h>
#include <zlib.h>

#include "database/sqlite.h"

namespace moxu::ui {
namespace {

// "1.82.0" from "leptonica-1.82.0".
std::string leptonica_version() {
    char* text = getLeptonicaVersion();
    if (!text) return "unknown";
    std::string version = text;
    lept_free(text);
    const auto dash = version.find('-');
    return dash == std::string::npos ? version : version.substr(dash + 1);
}

// What the linked SQLCipher reports of itself; an in-memory connection needs no key for it.
std::string sqlcipher_version() {
    auto connection = database::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection) return "unknown";
    auto version =
        connection->query_row("PRAGMA cipher_version", [](const database::Statement& s) { return s.column_text(0); });
    if (!version || !*version) return "unknown";
    return **version;
}

std::string major_minor(const std::string& version) {
    const auto first = version.find('.');
    if (first == std::string::npos) return version;
    const auto second = version.find('.', first + 1);
    return second == std::string::npos ? version : version.substr(0, second);
}

}  // namespace

std::string running_gtk_version() {
    return fmt::format("{}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(), gtk_get_micro_version());
}

std::string compiler_line() {
#if defined(__clang__)
    return fmt::format("Compiler: Clang {}.{}.{} ({})", __clang_major__, __clang_minor__, __clang_patchlevel__,
                       __VERSION__);
#elif defined(__GNUC__)
    return fmt::format("Compiler: GCC {}.{}.{} ({})", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, __VERSION__);
#else
    return "Compiler: unknown";
#endif
}

std::string machine_architecture() {
    utsname name{};
    if (uname(&name) != 0 || name.machine[0] == '\0') return "unknown";
    return name.machine;
}

const std::vector<Component>& runtime_components() {
    static const std::vector<Component> components = [] {
        const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
        return std::vector<Component>{
            {"GTK 3", running_gtk_version(), "LGPL-2.1", "https://www.gtk.org", "Cross-platform GUI toolkit"},
            {"Tesseract OCR", TessVersion(), "Apache-2.0", "https://github.com/tesseract-ocr/tesseract",
             "Optical Character Recognition engine"},
            {"Leptonica", leptonica_version(), "BSD-2-Clause", "http://www.leptonica.org",
             "Image processing library (required by Tesseract)"},
            {"OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING), "Apache-2.0", "https://www.openssl.org",
             "Cryptography and SSL/TLS toolkit"},
            {"SQLCipher", sqlcipher_version(), "BSD-3-Clause", "https://www.zetetic.net/sqlcipher/",
             "Encrypted SQLite database"},
            {"libcurl", curl && curl->version ? curl->version : "unknown", "curl", "https://curl.se",
             "HTTP client with TLS"},
            {"GLib", fmt::format("{}.{}.{}", glib_major_version, glib_minor_version, glib_micro_version), "LGPL-2.1",
             "https://docs.gtk.org/glib/", "Core application building blocks"},
            {"Cairo", cairo_version_string(), "LGPL-2.1", "https://www.cairographics.org", "2D graphics library"},
            {"libqrencode", QRcode_APIVersionString(), "LGPL-2.1", "https://fukuchi.org/works/qrencode/",
             "QR code encoder"},
        };
    }();
    return components;
}

const std::vector<Component>& build_components() {
    static const std::vector<Component> components = [] {
        return std::vector<Component>{
            {"asio", fmt::format("{}.{}", ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000), "BSL-1.0",
             "https://think-async.com/Asio/", "Asynchronous runtime, timers and sockets"},
            {"gtk+-3.0", fmt::format("{}.{}", GTK_MAJOR_VERSION, GTK_MINOR_VERSION), "LGPL-2.1", "https://www.gtk.org",
             "Windows, dialogs and widgets"},
            // SQLCipher's headers carry only the SQLite version it is built on; its own comes
            // from the library.
            {"sqlcipher", major_minor(sqlcipher_version()), "BSD-3-Clause", "https://www.zetetic.net/sqlcipher/",
             "Encrypted SQLite database"},
            {"libcrypto", fmt::format("{}.{}", OPENSSL_VERSION_MAJOR, OPENSSL_VERSION_MINOR), "Apache-2.0",
             "https://www.openssl.org", "AES-256-GCM authenticated encryption, hashes and signatures"},
            {"libcurl", fmt::format("{}.{}", LIBCURL_VERSION_MAJOR, LIBCURL_VERSION_MINOR), "curl", "https://curl.se",
             "HTTP client with TLS"},
            {"nlohmann-json", fmt::format("{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR), "MIT",
             "https://github.com/nlohmann/json", "JSON serialization"},
            {"libqrencode", major_minor(QRcode_APIVersionString()), "LGPL-2.1", "https://fukuchi.org/works/qrencode/",
             "QR code generation"},
            {"zlib", major_minor(ZLIB_VERSION), "Zlib", "https://zlib.net", "PNG compression of the pairing code"},
            {"pcre2", fmt::format("{}.{}", PCRE2_MAJOR, PCRE2_MINOR), "BSD-3-Clause", "https://www.pcre.org",
             "Unicode regular expressions"},
            {"fmt", fmt::format("{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100), "MIT", "https://fmt.dev",
             "Text formatting"},
            {"spdlog", fmt::format("{}.{}", SPDLOG_VER_MAJOR, SPDLOG_VER_MINOR), "MIT", "https://github.com/gabime/spdlog",
             "Logging"},
        };
    }();
    return components;
}

}  // namespace moxu::ui
