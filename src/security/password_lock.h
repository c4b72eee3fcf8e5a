#pragma once

// The tray password: its stored hash, the check of a typed password, and the lock rules that
// decide whether the history windows, the tray menu and the settings window must ask for it.
// Nothing is enciphered with the password; the lock only decides what opens. Plain logic: the
// prompts themselves are handed in, so this runs without a display.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/wiped.h"

namespace moxu::database {
class SettingsRepository;
}

namespace moxu {

inline constexpr std::string_view kTrayPasswordHashKey = "security.tray_password_hash";
inline constexpr std::string_view kTrayPasswordEnabledKey = "security.tray_password_enabled";
inline constexpr std::string_view kSettingsPasswordEnabledKey = "security.settings_password_enabled";

// One correct password opens the tray, the clipboard window and the captures window for the
// rest of the run; never stored. The tray thread's menu loader reads it too.
extern std::atomic<bool> TRAY_UNLOCKED;

// Argon2id with a fresh random 16-byte salt, in the PHC string form
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash").
Result<std::string> hash_password(std::string_view password);

// Whether `typed` is the password of `stored`: an Argon2id PHC string, or the older form of 64
// lowercase hex characters of SHA-256 (accepted so that such a password still opens once; see
// `password_needs_upgrade`). Compared in constant time; anything else never matches.
bool verify_password(std::string_view typed, std::string_view stored);
// The stored hash is the older SHA-256 form, to be replaced after the next correct password.
bool password_needs_upgrade(std::string_view stored);

// What stands between the user and a protected window.
enum class Guard {
    Clipboard,  // clipboard history window: tray lock
    Captures,   // captures history window: tray lock
    Tray,       // the unlock item: asks whenever a password is stored
    Settings,   // settings window: settings protection, asks every time
};

enum class GuardOutcome {
    Open,           // not locked, or the right password: go on
    Stopped,        // a lock key could not be read, or the prompt was cancelled: nothing opens
    WrongPassword,  // the caller tells the user; nothing opens
};

struct GuardResult {
    GuardOutcome outcome = GuardOutcome::Stopped;
    // A password was asked for and was right (the caller of a tray guard asks for a menu rebuild).
    bool unlocked_now = false;
};

// The typed password, or nothing when the user cancelled (or could not be asked).
using PasswordPrompt = std::function<std::unique_ptr<WipedText>()>;

// Applies the lock rules for `guard`: reads the keys (a failed read stops, fail closed), asks
// through `prompt` when locked, verifies, and on success sets TRAY_UNLOCKED (tray guards only)
// and replaces an older stored hash with the Argon2id form.
GuardResult check_password_guard(const database::SettingsRepository& settings, Guard guard,
                                 const PasswordPrompt& prompt);

// Stores the hash of a new password. When a password is already stored, `current` must be it
// (changing the password asks for the current one). Errors: "Current password is incorrect",
// or the hashing/storage failure.
Status set_tray_password(const database::SettingsRepository& settings, std::string_view new_password,
                         std::string_view current);
// Whether a password is stored (a failed read counts as stored: the caller then asks first).
bool tray_password_present(const database::SettingsRepository& settings);
// Removes the password and turns both protections off (failures of these writes are ignored);
// clears TRAY_UNLOCKED. Asks for nothing: the caller checks the current password first.
void remove_tray_password(const database::SettingsRepository& settings);

}  // namespace moxu
