// The user protector against a real Secret Service: gnome-keyring-daemon on the private session
// bus, with its own HOME and XDG_RUNTIME_DIR so the user's keyrings are never touched.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "database/database_service.h"
#include "platform/data_protection.h"
#include "support/keyring_daemon.h"
#include "support/temp_home.h"

extern char** environ;

namespace moxu::platform {
namespace {

using test::KeyringDaemon;

TEST(DataProtectionSecretServiceTest, KeepsTheWrappingKeyInTheKeyringAndOpensTheDatabase) {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs the private session bus";
    test::TempHome home;
    auto runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    home.env().set("XDG_RUNTIME_DIR", runtime_dir.string());

    KeyringDaemon daemon(home.path());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(KeyringDaemon::wait_for_service()) << test::read_file(home.path() / "keyring.out");

    log::Capture logs;
    auto folder = home.data_home() / "moxu-notes-tray";
    std::vector<std::uint8_t> secret = {'k', 'e', 'y', 0, 255};
    auto blob = user_data_protection({.fallback_folder = folder})->protect(secret);
    ASSERT_TRUE(blob) << blob.error().render();
    EXPECT_FALSE(std::filesystem::exists(folder / kWrappingKeyFileName));
    EXPECT_EQ(logs.count(log::Level::info, "Data protection key stored in the Secret Service"), 1u);

    // Another protector of the same user (another run) finds the key in the keyring.
    auto opened = user_data_protection({.fallback_folder = folder})->unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().render();
    EXPECT_EQ(*opened, secret);

    // The whole open: key file made and read back through the keyring, no file-only warning.
    {
        auto db = database::DatabaseService::open();
        ASSERT_TRUE(db) << db.error().render();
        ASSERT_TRUE(db->connection()->lock()->execute("INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3)",
                                                      "k", "v", 1));
    }
    auto again = database::DatabaseService::open();
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(logs.count_containing(log::Level::warn, "file permissions only"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder / kWrappingKeyFileName));
    EXPECT_TRUE(test::read_file(folder / ".dbkey").starts_with("DPAPI:"));
}

}  // namespace
}  // namespace moxu::platform
