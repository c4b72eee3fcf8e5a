/*
 * Hashes and checks the tray password and decides whether a protected window may open.
 * check_password_guard reads the lock keys from the settings, works out from the guard whether a
 * password is due, prompts, and passes the typed text to verify_password. That accepts two stored
 * forms, and a correct password against the older one makes the guard store a fresh hash_password
 * result in its place. TRAY_UNLOCKED is the state shared between calls: a passed tray guard sets
 * it, removing the password clears it.
 */
#include "security/password_lock.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include "core/log.h"
#include "core/random.h"
#include "core/wiped.h"
#include "database/settings_repository.h"

namespace moxu {

std::atomic<bool> TRAY_UNLOCKED{false};

namespace {

// OWASP's smallest recommended Argon2id cost: 19 MiB, two passes, one lane. Unlocking is
// interactive, so the check stays well under a tenth of a second.
constexpr uint32_t kPasses = 2;
// argon2id_verify takes the costs from the stored string, so hashes made with other values still
// verify after a change here. password_needs_upgrade looks only for the hex form, so such a change
// does not rehash them.
constexpr uint32_t kMemoryKib = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

constexpr std::string_view kArgonPrefix = "$argon2id$";

bool is_lower_hex_64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Lowercase hex SHA-256 of the password's bytes, the older stored form; wiped by its holder.
void legacy_sha256_hex(std::string_view text, WipedText& out) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // On failure `out` stays empty, and the size check in verify_password then turns that into no
    // match.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return;
    static constexpr char kHex[] = "0123456789abcdef";
    // Reserving all 64 characters first keeps the string from growing in steps, which would leave
    // partial copies in freed memory.
    out.value().reserve(size_t(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xAF becomes "af". The digits must be lowercase because the
        // stored form is compared byte for byte.
        out.value() += kHex[digest[i] >> 4];
        out.value() += kHex[digest[i] & 0x0f];
    }
    wipe_value(digest);
}

// The three lock keys; each nullopt when missing. An error when one cannot be read.
struct LockKeys {
    std::optional<std::string> hash;
    std::optional<std::string> enabled;  // the key that matters for the guard
};

Result<LockKeys> read_lock_keys(const database::SettingsRepository& settings, std::string_view enabled_key) {
    LockKeys keys;
    auto hash = settings.get(kTrayPasswordHashKey);
    if (!hash) return fail(std::move(hash).error());
    keys.hash = std::move(*hash);
    // An empty `enabled_key` means the guard has no on/off switch, so `enabled` stays nullopt
    // without being an error.
    if (!enabled_key.empty()) {
        auto enabled = settings.get(enabled_key);
        if (!enabled) return fail(std::move(enabled).error());
        keys.enabled = std::move(*enabled);
    }
    return keys;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
    std::vector<uint8_t> salt = random_bytes(kSaltBytes);
    // The length counts the terminating zero that argon2 writes; the resize below cuts the string
    // there, so no zero byte reaches the settings.
    const size_t encoded_length =
        argon2_encodedlen(kPasses, kMemoryKib, kLanes, uint32_t(kSaltBytes), uint32_t(kHashBytes), Argon2_id);
    std::string encoded(encoded_length, '\0');
    const int rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                         salt.size(), kHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return fail(fmt::format("Failed to hash password: {}", argon2_error_message(rc)));
    encoded.resize(encoded.find('\0') == std::string::npos ? encoded.size() : encoded.find('\0'));
    return encoded;
}

bool password_needs_upgrade(std::string_view stored) { return is_lower_hex_64(stored); }

bool verify_password(std::string_view typed, std::string_view stored) {
    if (stored.starts_with(kArgonPrefix)) {
        // argon2 wants a terminated string; its own comparison of the digests is constant-time.
        const std::string encoded(stored);
        return argon2id_verify(encoded.c_str(), typed.data(), typed.size()) == ARGON2_OK;
    }
    if (!is_lower_hex_64(stored)) return false;
    WipedText computed;
    legacy_sha256_hex(typed, computed);
    // The size must be compared first, since CRYPTO_memcmp reads stored.size() bytes from both
    // sides.
    return computed.value().size() == stored.size() &&
           CRYPTO_memcmp(computed.value().data(), stored.data(), stored.size()) == 0;
}

GuardResult check_password_guard(const database::SettingsRepository& settings, Guard guard,
                                 const PasswordPrompt& prompt) {
    std::string_view enabled_key;
    switch (guard) {
        case Guard::Clipboard:
        case Guard::Captures: enabled_key = kTrayPasswordEnabledKey; break;
        case Guard::Settings: enabled_key = kSettingsPasswordEnabledKey; break;
        case Guard::Tray: break;
    }
    auto keys = read_lock_keys(settings, enabled_key);
    if (!keys) {
        // Fail closed: a lock we cannot read never opens anything.
        LOG_WARN("⚠️ Password lock unreadable: {}", keys.error().message());
        return {GuardOutcome::Stopped, false};
    }
    // An empty stored hash counts as no password, the same rule set_tray_password and
    // tray_password_present follow.
    const bool has_password = keys->hash && !keys->hash->empty();
    const bool tray_guard = guard != Guard::Settings;
    bool locked = false;
    switch (guard) {
        case Guard::Clipboard:
        case Guard::Captures:
            // Only the exact text "true" switches the lock on; a missing key or another value
            // leaves the window open.
            locked = has_password && keys->enabled == "true" && !TRAY_UNLOCKED.load();
            break;
        case Guard::Settings: locked = has_password && keys->enabled == "true"; break;
        case Guard::Tray:
            // With no password there is nothing to unlock, so the result is Stopped and
            // TRAY_UNLOCKED stays as it was.
            if (!has_password) return {GuardOutcome::Stopped, false};
            locked = true;
            break;
    }
    if (!locked) return {GuardOutcome::Open, false};

    std::unique_ptr<WipedText> typed = prompt ? prompt() : nullptr;
    // A missing prompt, a cancelled one and an empty entry all end as Stopped, so the caller does
    // not report a wrong password.
    if (!typed || typed->value().empty()) return {GuardOutcome::Stopped, false};
    // `locked` is true only when has_password holds, so the hash is present here.
    if (!verify_password(typed->value(), *keys->hash)) return {GuardOutcome::WrongPassword, false};

    // The plain password is at hand only now, so the older hash is replaced here. A failure is
    // just logged: the window still opens, and the next correct password tries again.
    if (password_needs_upgrade(*keys->hash)) {
        auto upgraded = hash_password(typed->value());
        if (upgraded && settings.set(kTrayPasswordHashKey, *upgraded)) {
            LOG_INFO("Tray password hash upgraded");
        } else {
            LOG_WARN("Failed to upgrade tray password hash");
        }
    }
    if (tray_guard) TRAY_UNLOCKED.store(true);
    return {GuardOutcome::Open, tray_guard};
}

bool tray_password_present(const database::SettingsRepository& settings) {
    auto hash = settings.get(kTrayPasswordHashKey);
    if (!hash) return true;
    return hash->has_value() && !(*hash)->empty();
}

Status set_tray_password(const database::SettingsRepository& settings, std::string_view new_password,
                         std::string_view current) {
    if (new_password.empty()) return fail("Password cannot be empty");
    auto stored = settings.get(kTrayPasswordHashKey);
    if (!stored) return fail(std::move(stored).error());
    // `current` is ignored while no password is stored, so a first password can be set with
    // anything there.
    if (stored->has_value() && !(*stored)->empty() && !verify_password(current, **stored))
        return fail("Current password is incorrect");
    auto hash = hash_password(new_password);
    if (!hash) return fail(std::move(hash).error());
    return settings.set(kTrayPasswordHashKey, *hash);
}

void remove_tray_password(const database::SettingsRepository& settings) {
    (void)settings.remove(kTrayPasswordHashKey);
    (void)settings.set(kTrayPasswordEnabledKey, "false");
    (void)settings.set(kSettingsPasswordEnabledKey, "false");
    LOG_INFO("Tray password removed");
    // Without this, a password set later in the same run would find the tray guards already
    // unlocked.
    TRAY_UNLOCKED.store(false);
}

}  // namespace moxu
