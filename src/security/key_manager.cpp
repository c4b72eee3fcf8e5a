#include "security/key_manager.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/panic.h"
#include "core/atomic_file.h"
#include "core/unique_fd.h"
#include "core/text.h"
#include "core/wiped.h"
#include "security/base64.h"

namespace moxu::security {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProtectedPrefix = "DPAPI:";


using Fd = UniqueFd;

std::uint64_t unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

fs::path sibling(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// The key file's whole text, read straight into the holder so no part of the key is left behind
// in a buffer nobody wipes (a growing string would leave its old buffer unwiped).
Result<WipedText> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    WipedText out;
    out->resize(4096);
    std::size_t used = 0;
    for (;;) {
        if (used == out->size()) {
            WipedText larger;
            larger->resize(out->size() * 2);
            std::memcpy(larger->data(), out->data(), used);
            out = std::move(larger);
        }
        ssize_t n = ::read(fd.fd, out->data() + used, out->size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out->resize(used);
    return out;
}

// A temporary file (0600) beside `path`, synced, then renamed over it: a crash at any moment
// leaves either the old file or the complete new one.
Status write_file_replacing(const fs::path& path, std::string_view content,
                            const std::function<Status()>* before_rename = nullptr) {
    AtomicWriteOptions options;
    if (before_rename && *before_rename) options.before_rename = *before_rename;
    return write_file_atomically(path, content, options);
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return s;
}

bool chain_mentions(const Error& error, std::string_view text) {
    for (const auto& message : error.chain()) {
        if (message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string chain_line(const Error& error) {
    std::string out;
    for (const auto& message : error.chain()) {
        if (!out.empty()) out += ": ";
        out += message;
    }
    return out;
}

// K4: the protected form's body (after "DPAPI:") back to the key text.
Result<WipedText> unprotect_key_text(std::string_view body, platform::DataProtection& protector) {
    auto blob = base64_decode(body);
    if (!blob) return fail("DPAPI key file: invalid base64");
    auto plain = protector.unprotect(*blob);
    if (!plain && plain.error().message().starts_with(platform::kKeyringLocked)) {
        // Nothing is wrong with the file or the user: the key is out of reach until the keyring
        // is unlocked, and the real cause is what the user must read.
        return std::move(plain).error().context("DPAPI key file: its protection key is in a locked keyring");
    }
    if (!plain) {
        return std::move(plain)
            .error()
            .context("CryptUnprotectData failed — wrong user/machine or corrupted blob")
            .context("DPAPI key file: decryption failed (wrong user/machine?)");
    }
    WipedBytes bytes(std::move(*plain));
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) return fail("DPAPI key file: not valid UTF-8");
    text = trim_white_space(text);
    if (!KeyManager::is_valid_hex_key(text)) return fail("DPAPI key file decrypted but content is not a valid hex key");
    return WipedText(std::string(text));
}

struct LoadedKey {
    WipedText key;
    bool legacy = false;
};

// K3 to K6.
Result<LoadedKey> load_key(const fs::path& path, platform::DataProtection& protector) {
    LOG_DEBUG("Loading encryption key from: {}", path.string());
    auto raw = read_whole_file(path);
    if (!raw) return std::move(raw).error().context("Failed to read key file");
    WipedText content(std::move(*raw));
    if (!is_valid_utf8(*content)) {
        return Error("stream did not contain valid UTF-8").context("Failed to read key file");
    }
    std::string_view text = trim_white_space(*content);
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

    if (text.starts_with(kProtectedPrefix)) {
        MOXU_TRY_ASSIGN(WipedText key, unprotect_key_text(text.substr(kProtectedPrefix.size()), protector));
        LOG_DEBUG("Encryption key loaded (DPAPI format)");
        return LoadedKey{std::move(key), false};
    }

    if (auto key = KeyManager::parse_key_text(text)) return LoadedKey{std::move(*key), true};
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_discarded() && json.is_object()) {
        auto member = json.find("key_hex");
        if (member != json.end() && member->is_string()) {
            WipedText inner(std::move(member->get_ref<std::string&>()));
            if (auto key = KeyManager::parse_key_text(trim_white_space(*inner))) {
                return LoadedKey{std::move(*key), true};
            }
        }
    }
    return fail("Invalid key format in file");
}

// Reads `path` back as the protected form and checks it holds `key`.
Status verify_protected_file(const fs::path& path, std::string_view key, platform::DataProtection& protector) {
    auto raw = read_whole_file(path);
    if (!raw) return std::move(raw).error().context("Failed to read key file");
    WipedText content(std::move(*raw));
    std::string_view text = *content;
    if (!text.starts_with(kProtectedPrefix)) return fail("The rewritten key file is not in the protected form");
    auto read_back = unprotect_key_text(text.substr(kProtectedPrefix.size()), protector);
    if (!read_back) return std::move(read_back).error();
    if (read_back->value() != key) return fail("The rewritten key file holds another key");
    return ok();
}

// K7. The old file is copied aside first and the copy goes only once the new file has been
// read back with the same key, so no crash or failed write can lose the only copy of the key.
Status migrate_legacy_key(const fs::path& path, std::string_view key, platform::DataProtection& protector,
                          const KeyManagerOptions& options) {
    fs::path legacy_copy = sibling(path, ".legacy." + std::to_string(unix_seconds()));
    {
        auto raw = read_whole_file(path);
        if (!raw) return std::move(raw).error().context("Failed to back up legacy key file");
        if (auto st = write_file_replacing(legacy_copy, raw->value()); !st) {
            return std::move(st).error().context("Failed to back up legacy key file");
        }
    }
    MOXU_TRY(KeyManager::save_protected_key(path, key, protector, options));
    if (auto st = verify_protected_file(path, key, protector); !st) {
        // The new file cannot be trusted at the next start: put the legacy form back.
        if (::rename(legacy_copy.c_str(), path.c_str()) != 0) {
            return Error(os_error(errno))
                .context("Failed to restore the legacy key file from " + legacy_copy.string());
        }
        return std::move(st).error().context("The rewritten key file did not read back");
    }
    std::error_code ec;
    fs::remove(legacy_copy, ec);
    return ok();
}

// Plain copies of the key made before a migration are needed only until the protected file reads
// back; one left by a migration that failed (or a crash) goes at the next start that has the
// protected file.
void remove_legacy_copies(const fs::path& key_file) {
    const std::string prefix = key_file.filename().string() + ".legacy.";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(key_file.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix)) continue;
        std::error_code removed;
        if (!fs::remove(entry.path(), removed) && removed) {
            LOG_WARN("Could not remove the plain key copy {}: {}", entry.path().string(), removed.message());
        }
    }
}

// K8: keep a copy of the unusable file, then replace it with a new key.
Result<WipedText> replace_invalid_key_file(const fs::path& path, platform::DataProtection& protector,
                                             const KeyManagerOptions& options) {
    LOG_WARN("Invalid key format detected; backing up invalid key and regenerating");
    fs::path backup = sibling(path, ".invalid." + std::to_string(unix_seconds()));
    {
        auto raw = read_whole_file(path);
        if (!raw) return std::move(raw).error().context("Failed to backup invalid key file");
        if (auto st = write_file_replacing(backup, raw->value()); !st) {
            return std::move(st).error().context("Failed to backup invalid key file");
        }
    }
    WipedText key = KeyManager::generate_key();
    if (auto st = KeyManager::save_protected_key(path, *key, protector, options); !st) return std::move(st).error();
    LOG_WARN("A new encryption key was generated. Existing encrypted database may be unreadable with this key.");
    LOG_WARN("Invalid key backup saved at: {}", backup.string());
    return key;
}

Status prepare_key_folder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        if (auto made = create_private_folders(folder); !made) return std::move(made).error();
    }
    // The folder holds the key file and the database: nobody but the user lists or enters it.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), 0700);
    }
    return ok();
}

}  // namespace

KeyManager::KeyManager(fs::path key_file_path, WipedText key)
    : key_file_path_(std::move(key_file_path)), key_(std::move(key)) {}

KeyManager::~KeyManager() = default;

WipedText KeyManager::generate_key() {
    WipedKey<32> bytes;
    if (RAND_bytes(bytes->data(), bytes->size()) != 1) panic("The system has no secure random bytes for a key");
    static constexpr char digits[] = "0123456789abcdef";
    WipedText out;
    out->reserve(64);
    for (auto b : *bytes) {
        out->push_back(digits[b >> 4]);
        out->push_back(digits[b & 0x0f]);
    }
    return out;
}

bool KeyManager::is_valid_hex_key(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<WipedText> KeyManager::parse_key_text(std::string_view s) {
    std::string_view t = trim_white_space(s);
    if (is_valid_hex_key(t)) return WipedText(std::string(t));

    std::string_view unquoted = trim_white_space(trim_quotes(t));
    if (is_valid_hex_key(unquoted)) return WipedText(std::string(unquoted));

    if (t.size() >= 3 && t.starts_with("x'") && t.ends_with('\'')) {
        std::string_view inner = trim_white_space(t.substr(2, t.size() - 3));
        if (is_valid_hex_key(inner)) return WipedText(std::string(inner));
    }

    for (std::string_view prefix : {"key=", "key_hex=", "KEY=", "KEY_HEX="}) {
        if (!t.starts_with(prefix)) continue;
        std::string_view rest = trim_white_space(trim_quotes(trim_white_space(t.substr(prefix.size()))));
        if (is_valid_hex_key(rest)) return WipedText(std::string(rest));
    }
    return std::nullopt;
}

Status KeyManager::save_protected_key(const fs::path& path, std::string_view key, platform::DataProtection& protector,
                                      const KeyManagerOptions& options) {
    LOG_DEBUG("Saving encryption key (DPAPI-protected) to: {}", path.string());
    auto blob = protector.protect(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    if (!blob) return std::move(blob).error().context("CryptProtectData failed").context("DPAPI protect failed");
    std::string content(kProtectedPrefix);
    content += base64_encode(*blob);
    if (auto st = write_file_replacing(path, content, &options.before_key_file_rename); !st) {
        return std::move(st).error().context("Failed to write key file");
    }
    // A dot file is already hidden on Linux; nothing like "attrib +H" is needed.
    LOG_INFO("Encryption key saved (DPAPI-protected)");
    return ok();
}

Result<std::shared_ptr<KeyManager>> KeyManager::create(const std::optional<fs::path>& data_folder,
                                                       std::shared_ptr<platform::DataProtection> protector,
                                                       KeyManagerOptions options) {
    if (!data_folder) return fail("Failed to get user data directory");
    fs::path key_file = *data_folder / std::string(kKeyFileName);
    if (auto st = prepare_key_folder(*data_folder); !st) {
        return std::move(st).error().context("Failed to create key directory");
    }

    // Only a file that is plainly absent is replaced by a new key; any doubt goes to loading,
    // which reports what is wrong instead of overwriting a key.
    struct stat st {};
    if (::lstat(key_file.c_str(), &st) != 0 && errno == ENOENT) {
        LOG_INFO("Generating new encryption key...");
        WipedText key = generate_key();
        if (auto st = save_protected_key(key_file, *key, *protector, options); !st) return std::move(st).error();
        return std::make_shared<KeyManager>(std::move(key_file), std::move(key));
    }

    LOG_INFO("Loading existing encryption key...");
    auto loaded = load_key(key_file, *protector);
    if (loaded) {
        if (loaded->legacy) {
            LOG_WARN("Legacy plain-text key detected in {}; migrating to DPAPI-protected format", key_file.string());
            if (auto st = migrate_legacy_key(key_file, *loaded->key, *protector, options); st) {
                LOG_INFO("Key migrated to DPAPI format successfully");
                remove_legacy_copies(key_file);
            } else {
                LOG_WARN("Could not migrate key to DPAPI format: {}", chain_line(st.error()));
            }
        }
        if (!loaded->legacy) remove_legacy_copies(key_file);
        return std::make_shared<KeyManager>(std::move(key_file), std::move(loaded->key));
    }

    if (chain_mentions(loaded.error(), "Invalid key format in file")) {
        MOXU_TRY_ASSIGN(WipedText key, replace_invalid_key_file(key_file, *protector, options));
        return std::make_shared<KeyManager>(std::move(key_file), std::move(key));
    }
    return std::move(loaded).error().context("Failed to load existing encryption key");
}

}  // namespace moxu::security
