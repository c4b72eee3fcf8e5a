// Copies made while the disk is full: the history database sits on a small tmpfs that a filler
// file fills up, the monitor takes real cycles, and the notices reach a notification service the
// test runs on a bus of its own. Where this process may not mount a file system, SQLite's own
// page limit makes the same "database or disk is full" failure.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "clipboard/clipboard_controller.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/database_service.h"
#include "localization/localization_manager.h"
#include "support/fakes/fake_system_clipboard.h"
#include "support/notification_server.h"
#include "support/private_bus.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class ClipboardStorageFull : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus first: GLib keeps the first session bus it finds for the whole process. It
        // offers no Secret Service, so the key protector keeps its key in a file.
        bus_.emplace();
        ASSERT_TRUE(bus_->ok());
        server_.emplace(bus_->address());
        ASSERT_TRUE(server_->running());

        fs::create_directories(disk_);
        mounted_ = ::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
        if (!mounted_) LOG_INFO("tmpfs not mountable here ({}); SQLite's page limit fills the database", errno);
        database::DatabaseOptions options;
        options.data_folder = home_.data_home() / "moxu-notes-tray";
        options.db_path = disk_ / "moxu.db";
        auto service = database::DatabaseService::open_with(options);
        ASSERT_TRUE(service) << service.error().render();
        service_.emplace(std::move(*service));
        repo_ = std::make_shared<database::ClipboardRepository>(service_->connection());

        ClipboardControllerOptions o;
        o.now = [this] { return now_; };
        controller_ = ClipboardController::create(clipboard_, 30, o);
        controller_->set_repository(repo_);
        controller_->set_storage_notice(storage_notifications(*LocalizationManager::create(Language::English)));
        monitor_.emplace(controller_->make_monitor());
    }

    void TearDown() override {
        monitor_.reset();
        controller_.reset();
        repo_.reset();
        service_.reset();
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // Takes the disk's last free block (or the database's last free page).
    void fill() {
        if (!mounted_) {
            auto conn = service_->connection()->lock();
            auto pages = conn->query_row("PRAGMA page_count", [](const database::Statement& s) { return s.column_int64(0); });
            ASSERT_TRUE(pages && *pages);
            ASSERT_TRUE(conn->execute_batch("PRAGMA max_page_count = " + std::to_string(**pages)));
            return;
        }
        std::ofstream filler(disk_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }
    void free_space() {
        if (!mounted_) {
            auto conn = service_->connection()->lock();
            ASSERT_TRUE(conn->execute_batch("PRAGMA max_page_count = 1073741823"));
            return;
        }
        fs::remove(disk_ / "filler");
    }

    // A copy too large to fit into what the write-ahead log already holds, one cycle later.
    void copy(char mark) {
        now_ += std::chrono::seconds(1);
        clipboard_->copy_from("gedit", std::string(200 * 1024, mark));
        rt_.block_on(monitor_->run_cycle());
    }
    size_t stored() {
        auto all = repo_->list_all();
        return all ? all->size() : 0;
    }

    test::TempHome home_;
    fs::path disk_ = home_.path() / "disk";
    bool mounted_ = false;
    std::optional<database::DatabaseService> service_;
    std::shared_ptr<database::ClipboardRepository> repo_;
    std::optional<test::PrivateBus> bus_;
    std::optional<test::NotificationServer> server_;
    std::shared_ptr<test::FakeSystemClipboard> clipboard_ = std::make_shared<test::FakeSystemClipboard>();
    std::shared_ptr<ClipboardController> controller_;
    std::optional<ClipboardMonitor> monitor_;
    Runtime rt_{2, 2};
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1000));
};

TEST_F(ClipboardStorageFull, TheUserHearsOnceWhenCopiesAreLostAndOnceWhenTheyAreKeptAgain) {
    log::Capture logs;
    copy('a');
    ASSERT_EQ(stored(), 1u);
    fill();
    for (char mark : {'b', 'c', 'd'}) copy(mark);
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to save clipboard to database: database or disk is full"),
              3u);
    ASSERT_TRUE(server_->wait_for_calls(1));
    free_space();
    copy('e');
    copy('f');
    EXPECT_EQ(stored(), 3u);
    ASSERT_TRUE(server_->wait_for_calls(2));
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].summary, "Clipboard history not saved");
    EXPECT_EQ(calls[0].body, "The disk is full: new copies are not kept in the history until there is room again.");
    EXPECT_EQ(calls[1].summary, "Clipboard history saved again");
    EXPECT_EQ(calls[1].body, "New copies are kept in the history again.");
}

}  // namespace
}  // namespace moxu
