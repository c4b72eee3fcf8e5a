#include "clipboard/clipboard_crypto.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace moxu::clipboard_crypto {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

}  // namespace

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

std::optional<WipedBytes> open(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t, kNonceSize> nonce,
                               std::span<const uint8_t> sealed) {
    if (sealed.size() < kTagSize || sealed.size() > static_cast<size_t>(INT32_MAX) - 64) return std::nullopt;
    const size_t body = sealed.size() - kTagSize;
    CipherContext ctx = new_context();
    if (!ctx) return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return std::nullopt;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
    // Unauthenticated plaintext must not linger: the holder wipes it on every way out.
    WipedBytes out{std::vector<uint8_t>(body)};
    int written = 0;
    if (body > 0 &&
        EVP_DecryptUpdate(ctx.get(), out->data(), &written, sealed.data(), static_cast<int>(body)) != 1)
        return std::nullopt;
    // The tag is only an input here; OpenSSL's prototype is not const-correct.
    std::array<uint8_t, kTagSize> tag;
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
    int tail = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out->data() + written, &tail) != 1)
        return std::nullopt;
    return out;
}

}  // namespace moxu::clipboard_crypto
