#pragma once

// The install's Ed25519 key for the usage upload: derived from a 32-byte seed (RFC 8032), signing
// pure Ed25519 with no context. The seed lives only in wiped memory here.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/wiped.h"

namespace moxu::telemetry {

inline constexpr size_t kSeedBytes = 32;

class SigningKey {
public:
    static Result<SigningKey> from_seed(std::span<const uint8_t> seed);
    // A new seed from the kernel's random source.
    static Result<SigningKey> generate();

    SigningKey(SigningKey&&) noexcept = default;
    SigningKey& operator=(SigningKey&&) noexcept = default;

    // 64 lowercase hexadecimal characters: the seed as it is stored.
    WipedText seed_hex() const;
    // The 32-byte public key as 64 lowercase hexadecimal characters.
    const std::string& public_key_hex() const { return public_key_hex_; }
    // The 64-byte signature of `message` as 128 lowercase hexadecimal characters.
    Result<std::string> sign_hex(std::string_view message) const;

private:
    SigningKey(std::unique_ptr<WipedBytes> seed, std::string public_key_hex)
        : seed_(std::move(seed)), public_key_hex_(std::move(public_key_hex)) {}

    std::unique_ptr<WipedBytes> seed_;  // the holder cannot move; its owner can
    std::string public_key_hex_;
};

// The seed of a stored text: an even number of hexadecimal digits (either case) that decode to
// exactly 32 bytes; anything else gives null.
std::unique_ptr<WipedBytes> decode_seed_hex(std::string_view text);

std::string to_lower_hex(std::span<const uint8_t> bytes);

}  // namespace moxu::telemetry
