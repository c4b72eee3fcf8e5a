#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// AES-256-GCM as the clipboard cache and the encrypted backup use it: a 32-byte key, a 12-byte
// nonce, no associated data, the 16-byte tag after the ciphertext.
namespace moxu::clipboard_crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Ciphertext followed by the tag; none when OpenSSL fails.
std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t, kKeySize> key,
                                         std::span<const uint8_t, kNonceSize> nonce,
                                         std::span<const uint8_t> plaintext);

// The plaintext; none when the tag does not authenticate (wrong key, changed bytes, too short).
std::optional<std::vector<uint8_t>> open(std::span<const uint8_t, kKeySize> key,
                                         std::span<const uint8_t, kNonceSize> nonce,
                                         std::span<const uint8_t> sealed);

// Overwrites secret bytes in a way the compiler may not drop.
void wipe(void* data, size_t size);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
inline void wipe(std::vector<uint8_t>& v) { wipe(v.data(), v.size()); }

inline std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// SipHash-1-3 with both keys 0 over the parts joined in order (the fingerprint of copied images);
// none when OpenSSL fails.
std::optional<uint64_t> siphash13_zero_key(std::span<const std::span<const uint8_t>> parts);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace moxu::clipboard_crypto
