#pragma once

// Shared by the upload and update-check tests: a real encrypted database, a runtime and an HTTPS
// server on 127.0.0.1 whose authority the client is told to trust.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/time_util.h"
#include "database/analytics_repository.h"
#include "database/repository_fixture.h"
#include "database/schema.h"
#include "database/settings_repository.h"
#include "support/https_server/https_server.h"

namespace moxu::test {

inline UtcTime utc(int64_t y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0, uint32_t nanos = 0) {
    return UtcTime{days_from_civil(y, m, d) * 86400 + h * 3600 + min * 60 + s, nanos};
}

inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Independent of the program's key code: OpenSSL straight.
inline std::string public_key_of_seed(const std::string& seed_hex) {
    const auto seed = from_hex(seed_hex);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key == nullptr) return {};
    uint8_t pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    EVP_PKEY_free(key);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : pub) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

inline bool ed25519_verifies(const std::string& public_hex, const std::string& signature_hex,
                             const std::string& message) {
    const auto pub = from_hex(public_hex);
    const auto sig = from_hex(signature_hex);
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const uint8_t*>(message.data()),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

class TelemetryTest : public RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // What the usage counters' start-up does before anything here runs.
        {
            auto conn = connection_->lock();
            ASSERT_TRUE(database::create_analytics_tables(*conn));
        }
        analytics_ = std::make_shared<database::AnalyticsRepository>(connection_);
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
    }

    std::optional<std::string> meta(const std::string& key) {
        auto v = analytics_->get_meta(key);
        EXPECT_TRUE(v) << key;
        return v ? *v : std::nullopt;
    }
    std::optional<std::string> setting(const std::string& key) {
        auto v = settings_->get(key);
        EXPECT_TRUE(v) << key;
        return v ? *v : std::nullopt;
    }

    Runtime runtime_{2, 2};
    TestCertificateAuthority authority_;
    std::shared_ptr<database::AnalyticsRepository> analytics_;
    std::shared_ptr<database::SettingsRepository> settings_;
};

}  // namespace moxu::test
