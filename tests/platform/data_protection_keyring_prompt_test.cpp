// A key kept in a keyring that is locked: the protector asks the Secret Service to unlock it,
// which shows the desktop's own prompt (gcr-prompter on the test's display), and the test plays
// the user at that prompt. A real gnome-keyring-daemon on a bus of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/log.h"
#include "database/database_service.h"
#include "platform/data_protection.h"
#include "support/command_output.h"
#include "support/keyring_daemon.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyringDaemon;
using test::KeyringPrompter;

class KeyringPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok());
        const fs::path runtime_dir = home_.path() / "run";
        fs::create_directories(runtime_dir);
        fs::permissions(runtime_dir, fs::perms::owner_all);
        home_.env().set("XDG_RUNTIME_DIR", runtime_dir.string());
        daemon_ = std::make_unique<KeyringDaemon>(home_.path());
        ASSERT_TRUE(daemon_->started());
        ASSERT_TRUE(KeyringDaemon::wait_for_service()) << test::read_file(home_.path() / "keyring.out");
        // The first start keeps the wrapping key in the (then unlocked) login keyring.
        {
            auto db = database::DatabaseService::open();
            ASSERT_TRUE(db) << db.error().render();
        }
        key_file_ = test::read_file(folder_ / ".dbkey");
        ASSERT_TRUE(key_file_.starts_with("DPAPI:"));
        ASSERT_FALSE(fs::exists(folder_ / kWrappingKeyFileName)) << "the key is in the keyring";
        ASSERT_TRUE(KeyringDaemon::lock_login());
    }

    // The next start's open, on a thread of its own while the test plays the user.
    std::future<Status> open_database() {
        return std::async(std::launch::async, []() -> Status {
            auto db = database::DatabaseService::open();
            if (!db) return std::move(db).error();
            return ok();
        });
    }
    // The keyring prompt's window id, once it is on the screen.
    std::string prompt_window() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string id = test::command_output("xdotool search --onlyvisible --name 'Unlock Login Keyring'");
            if (!id.empty()) return id.substr(0, id.find('\n'));
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    void expect_files_untouched() {
        EXPECT_EQ(test::read_file(folder_ / ".dbkey"), key_file_) << "the key file stays as it was";
        EXPECT_FALSE(fs::exists(folder_ / kWrappingKeyFileName)) << "no second key beside the locked one";
        for (const auto& entry : fs::directory_iterator(folder_))
            EXPECT_EQ(entry.path().filename().string().find(".dbkey."), std::string::npos) << entry.path();
    }

    test::TempHome home_;
    test::PrivateBus bus_;
    std::unique_ptr<KeyringDaemon> daemon_;
    fs::path folder_ = home_.data_home() / "moxu-notes-tray";
    std::string key_file_;
};

TEST_F(KeyringPromptTest, TheUserUnlocksTheKeyringAtItsPromptAndTheDatabaseOpens) {
    KeyringPrompter prompter(home_.path());
    ASSERT_TRUE(prompter.ready());
    log::Capture logs;
    auto opened = open_database();
    const std::string window = prompt_window();
    ASSERT_FALSE(window.empty()) << test::read_file(home_.path() / "keyring.out");
    test::command_output("xdotool windowfocus --sync " + window + " type --delay 20 '" +
                         std::string(KeyringDaemon::kPassword) + "'");
    test::command_output("xdotool key --window " + window + " Return");
    ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
    const Status status = opened.get();
    EXPECT_TRUE(status) << status.error().render();
    EXPECT_EQ(logs.count_containing(log::Level::info, "asking the Secret Service to unlock it"), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::info, "Keyring unlocked"), 1u);
    expect_files_untouched();
}

TEST_F(KeyringPromptTest, ARefusedPromptStopsTheOpenWithTheRealCauseAndTouchesNoFile) {
    KeyringPrompter prompter(home_.path());
    ASSERT_TRUE(prompter.ready());
    auto opened = open_database();
    const std::string window = prompt_window();
    ASSERT_FALSE(window.empty()) << test::read_file(home_.path() / "keyring.out");
    test::command_output("xdotool windowfocus --sync " + window + " key Escape");
    ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
    const Status status = opened.get();
    ASSERT_FALSE(status);
    const auto chain = status.error().chain();
    ASSERT_EQ(chain.size(), 4u) << status.error().render();
    EXPECT_EQ(chain[0], "Failed to initialize KeyManager");
    EXPECT_EQ(chain[1], "Failed to load existing encryption key");
    EXPECT_EQ(chain[2], "DPAPI key file: its protection key is in a locked keyring");
    EXPECT_EQ(chain[3], std::string(kKeyringLocked) +
                            " and was not unlocked: the unlock prompt was dismissed or could not be shown");
    expect_files_untouched();
}

TEST_F(KeyringPromptTest, WithNothingThatCanPromptTheOpenSaysSoAtOnce) {
    const Status status = open_database().get();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().chain().back().starts_with(kKeyringLocked)) << status.error().render();
    expect_files_untouched();
}

}  // namespace
}  // namespace moxu::platform
