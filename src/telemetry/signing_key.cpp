/*
 * Makes Ed25519 keys from seeds, signs with them and converts bytes to and from hexadecimal. Every
 * SigningKey comes from from_seed, which generate calls with fresh random bytes. The object keeps
 * the seed and the public key's text, and sign_hex rebuilds the OpenSSL key from the seed for each
 * signature.
 */
#include "telemetry/signing_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/random.h"

namespace moxu::telemetry {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reports the oldest error in OpenSSL's per-thread queue and empties the rest, so a later failure
// is not blamed on a leftover entry. With an empty queue only the caller's text remains.
Error openssl_error(std::string what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(std::move(what));
    char text[256] = {0};
    ERR_error_string_n(code, text, sizeof text);
    return Error(text).context(std::move(what));
}

Result<Pkey> private_key(std::span<const uint8_t> seed) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return fail(openssl_error("Failed to derive Ed25519 key"));
    return key;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The high half of each byte comes first: 0x3a becomes "3a".
std::string to_lower_hex(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// The length test keeps the indexing below in range. A bad digit halfway gives null, and the
// partly filled seed goes away with its wiped holder.
std::unique_ptr<WipedBytes> decode_seed_hex(std::string_view text) {
    if (text.size() != kSeedBytes * 2) return nullptr;
    auto seed = std::make_unique<WipedBytes>(std::vector<uint8_t>(kSeedBytes));
    for (size_t i = 0; i < kSeedBytes; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        // "3a" gives 3 << 4 | 10, which is 58.
        seed->bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return seed;
}

Result<SigningKey> SigningKey::from_seed(std::span<const uint8_t> seed) {
    if (seed.size() != kSeedBytes) return fail("Ed25519 seed must be 32 bytes");
    MOXU_TRY_ASSIGN(Pkey key, private_key(seed));
    uint8_t public_key[32];
    size_t length = sizeof public_key;
    // length goes in as the buffer's capacity and comes back as the bytes written, so it is
    // compared again afterwards.
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key, &length) != 1 || length != sizeof public_key)
        return fail(openssl_error("Failed to derive Ed25519 public key"));
    return SigningKey(std::make_unique<WipedBytes>(std::vector<uint8_t>(seed.begin(), seed.end())),
                      to_lower_hex(public_key));
}

Result<SigningKey> SigningKey::generate() {
    // from_seed copies the bytes, so this temporary has a wiping holder of its own.
    WipedBytes seed(random_bytes(kSeedBytes));
    return from_seed(seed.bytes);
}

WipedText SigningKey::seed_hex() const { return WipedText(to_lower_hex(seed_->bytes)); }

Result<std::string> SigningKey::sign_hex(std::string_view message) const {
    MOXU_TRY_ASSIGN(Pkey key, private_key(seed_->bytes));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return fail(openssl_error("Failed to sign"));
    // Pure Ed25519: no digest of our own, no context string.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(openssl_error("Failed to sign"));
    uint8_t signature[64];
    size_t length = sizeof signature;
    // Ed25519 signs the whole message in one call; OpenSSL offers no update and final steps for
    // it.
    if (EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size()) != 1 ||
        length != sizeof signature)
        return fail(openssl_error("Failed to sign"));
    return to_lower_hex(signature);
}

}  // namespace moxu::telemetry
