#include "clipboard/clipboard_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>

namespace moxu::clipboard_crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

}  // namespace

std::optional<uint64_t> siphash13_zero_key(std::span<const std::span<const uint8_t>> parts) {
    using Mac = std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)>;
    using MacContext = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;
    Mac mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), &EVP_MAC_free);
    if (!mac) return std::nullopt;
    MacContext ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
    if (!ctx) return std::nullopt;
    unsigned int c_rounds = 1, d_rounds = 3;
    size_t size = 8;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                                 OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                                 OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    const std::array<uint8_t, 16> key{};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return std::nullopt;
    for (const auto& part : parts)
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return std::nullopt;
    std::array<uint8_t, 8> out{};
    size_t written = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = out.size(); i-- > 0;) value = (value << 8) | out[i];
    return value;
}

std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t, kKeySize> key,
                                         std::span<const uint8_t, kNonceSize> nonce,
                                         std::span<const uint8_t> plaintext) {
    if (plaintext.size() > static_cast<size_t>(INT32_MAX) - 64) return std::nullopt;
    CipherContext ctx = new_context();
    if (!ctx) return std::nullopt;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return std::nullopt;
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    std::vector<uint8_t> out(plaintext.size() + kTagSize);
    int written = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) return std::nullopt;
    const size_t body = static_cast<size_t>(written) + static_cast<size_t>(tail);
    if (body != plaintext.size()) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + body) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> open(std::span<const uint8_t, kKeySize> key,
                                         std::span<const uint8_t, kNonceSize> nonce,
                                         std::span<const uint8_t> sealed) {
    if (sealed.size() < kTagSize || sealed.size() > static_cast<size_t>(INT32_MAX) - 64) return std::nullopt;
    const size_t body = sealed.size() - kTagSize;
    CipherContext ctx = new_context();
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    std::vector<uint8_t> out(body);
    int written = 0;
    if (body > 0 &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(body)) != 1) {
        wipe(out);
        return std::nullopt;
    }
    // The tag is only an input here; OpenSSL's prototype is not const-correct.
    std::array<uint8_t, kTagSize> tag;
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // Unauthenticated plaintext must not linger.
        wipe(out);
        return std::nullopt;
    }
    return out;
}

void wipe(void* data, size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

bool is_valid_utf8(std::string_view s) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    for (size_t i = 0; i < s.size();) {
        const unsigned char lead = b(i);
        size_t n;
        if (lead < 0x80) { ++i; continue; }
        if (lead >= 0xC2 && lead <= 0xDF) n = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((b(i + k) & 0xC0) != 0x80) return false;
        if ((lead == 0xE0 && b(i + 1) < 0xA0) || (lead == 0xED && b(i + 1) >= 0xA0) ||
            (lead == 0xF0 && b(i + 1) < 0x90) || (lead == 0xF4 && b(i + 1) >= 0x90))
            return false;
        i += n;
    }
    return true;
}

}  // namespace moxu::clipboard_crypto
