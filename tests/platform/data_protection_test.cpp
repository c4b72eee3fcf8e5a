// The user protector without a Secret Service: its wrapping key in a 0600 file, AES-256-GCM blobs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "platform/data_protection.h"
#include "support/temp_home.h"

namespace moxu::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class DataProtectionFallbackTest : public ::testing::Test {
protected:
    DataProtectionFallbackTest() {
        // A bus address that cannot answer: the same as a desktop without a Secret Service.
        home_.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    }
    std::shared_ptr<DataProtection> protector_in(const std::filesystem::path& folder) {
        return user_data_protection({.fallback_folder = folder});
    }
    test::TempHome home_;
};

TEST_F(DataProtectionFallbackTest, RoundTripKeepsTheWrappingKeyInAPrivateFileAndWarnsOnce) {
    log::Capture logs;
    auto folder = home_.data_home() / "moxu-notes-tray";
    auto protector = protector_in(folder);
    auto secret = bytes_of("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    auto first = protector->protect(secret);
    ASSERT_TRUE(first) << first.error().render();
    auto second = protector->protect(secret);
    ASSERT_TRUE(second);
    auto opened = protector->unprotect(*first);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, secret);

    struct stat key_stat {}, folder_stat {};
    ASSERT_EQ(::stat((folder / kWrappingKeyFileName).c_str(), &key_stat), 0);
    EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &folder_stat), 0);
    EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "protected by file permissions only"), 1u);

    // "MXDP", version 1, nonce, ciphertext, tag; a fresh nonce every time.
    ASSERT_EQ(first->size(), 5 + 12 + secret.size() + 16);
    EXPECT_EQ(std::string(first->begin(), first->begin() + 5), std::string("MXDP\x01", 5));
    EXPECT_NE(*first, *second);
    auto plain_text = std::string(secret.begin(), secret.end());
    EXPECT_EQ(std::string(first->begin(), first->end()).find(plain_text.substr(0, 16)), std::string::npos);

    // A later run of the same user opens what an earlier one sealed.
    auto later = protector_in(folder)->unprotect(*second);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, secret);
}

TEST_F(DataProtectionFallbackTest, RefusesDamagedBlobsAndOtherUsersKeys) {
    auto mine = protector_in(home_.path() / "mine");
    auto theirs = protector_in(home_.path() / "theirs");
    auto blob = mine->protect(bytes_of("secret"));
    ASSERT_TRUE(blob);
    ASSERT_TRUE(theirs->protect(bytes_of("their own")));

    auto other_user = theirs->unprotect(*blob);
    ASSERT_FALSE(other_user);
    EXPECT_EQ(other_user.error().message(), "Protected data does not open with this user's data protection key");

    for (std::size_t at : {std::size_t{4}, std::size_t{8}, blob->size() - 20, blob->size() - 1}) {
        auto damaged = *blob;
        damaged[at] ^= 0x01;
        EXPECT_FALSE(mine->unprotect(damaged)) << "flipped byte " << at;
    }
    auto cut = *blob;
    cut.resize(20);
    auto short_result = mine->unprotect(cut);
    ASSERT_FALSE(short_result);
    EXPECT_EQ(short_result.error().message(), "Protected data is not in a known format");

    auto nobody = protector_in(home_.path() / "nobody")->unprotect(*blob);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message(), "This user has no data protection key");
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "nobody" / kWrappingKeyFileName));
}

}  // namespace
}  // namespace moxu::platform
