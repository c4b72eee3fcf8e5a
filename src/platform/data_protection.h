#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"

namespace moxu::platform {

// Seals small secrets so that only the current user can open them again. protect() gives an
// opaque blob; unprotect() gives the bytes back, or an error when the blob was made for another
// user, under another key, or was damaged. The one question it may put to the user is the Secret
// Service's own: to unlock the keyring that holds the key.
class DataProtection {
public:
    virtual ~DataProtection() = default;
    virtual Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) = 0;
    virtual Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> blob) = 0;
};

struct UserDataProtectionOptions {
    // Where the wrapping key is kept when no Secret Service answers on the session bus.
    std::filesystem::path fallback_folder;
    // Off only where a caller must not touch the session bus at all.
    bool use_secret_service = true;
};

// How the error begins when the key is in a keyring that stayed locked (the user refused to
// unlock it, or nothing could ask); the rest of the message says which.
inline constexpr const char* kKeyringLocked = "The keyring that holds the data protection key is locked";

// The name of the wrapping key file inside the fallback folder.
inline constexpr const char* kWrappingKeyFileName = ".protection-key";

// The current user's protector: a random 256-bit wrapping key kept in the user's Secret
// Service (or, without one, in a 0600 file in the fallback folder) seals each blob with
// AES-256-GCM.
std::shared_ptr<DataProtection> user_data_protection(UserDataProtectionOptions options);

}  // namespace moxu::platform
