#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/wiped.h"
#include "platform/data_protection.h"

namespace moxu::security {

inline constexpr std::string_view kKeyFileName = ".dbkey";

struct KeyManagerOptions {
    // Runs after a new key file has been written and synced under its temporary name and
    // before it replaces the real one: the moment a crash is most costly, so tests stop there.
    std::function<Status()> before_key_file_rename;
};

// The database key: 64 hexadecimal digits, kept in ".dbkey" as "DPAPI:" + Base64 of a blob
// that only the current user's DataProtection opens again.
class KeyManager {
public:
    // Loads the key from `data_folder`/.dbkey, or makes one. `data_folder` is nothing when the
    // user's data folder is unknown, which is an error: a key that cannot be kept is not used.
    static Result<std::shared_ptr<KeyManager>> create(const std::optional<std::filesystem::path>& data_folder,
                                                      std::shared_ptr<platform::DataProtection> protector,
                                                      KeyManagerOptions options = {});

    // 64 lowercase hexadecimal digits from 32 cryptographically secure random bytes.
    static WipedText generate_key();
    // The key inside one of the plain forms older versions wrote, in the case it was written.
    static std::optional<WipedText> parse_key_text(std::string_view text);
    static bool is_valid_hex_key(std::string_view text);
    // Writes "DPAPI:<base64 blob>" to `path` through a synced temporary file and a rename, so
    // the file at `path` is always either the old one or the complete new one.
    static Status save_protected_key(const std::filesystem::path& path, std::string_view key,
                                     platform::DataProtection& protector, const KeyManagerOptions& options = {});

    KeyManager(std::filesystem::path key_file_path, WipedText key);
    ~KeyManager();
    KeyManager(const KeyManager&) = delete;
    KeyManager& operator=(const KeyManager&) = delete;

    const std::filesystem::path& key_file_path() const { return key_file_path_; }
    const std::string& key() const { return *key_; }

private:
    std::filesystem::path key_file_path_;
    WipedText key_;
};

}  // namespace moxu::security
