// The menu-data loader over a real encrypted database: the settings it honours, what it lists,
// the lock state, and its failures.

#include <gtest/gtest.h>

#include <string>

#include "core/clipboard_item.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "ui/tray_menu.h"

namespace moxu::ui {
namespace {

class TrayMenuDataTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        clipboard_.emplace(connection_, [] { return int64_t{1'700'000'000}; });
        captures_.emplace(connection_);
        settings_.emplace(connection_);
    }
    void save_text(const std::string& text, int64_t at, bool pinned = false) {
        ClipboardItem item = ClipboardItem::create(text, "OCR");
        item.created_at = at;
        item.pinned = pinned;
        ASSERT_TRUE(clipboard_->save(item));
    }
    void save_capture(const std::string& id, int64_t at) {
        database::CaptureRecord record;
        record.id = id;
        record.timestamp = at;
        record.image_data = {1, 2, 3};
        record.width = 640;
        record.height = 480;
        record.size_bytes = 3;
        record.file_path = "/tmp/" + id + ".png";
        ASSERT_TRUE(captures_->save(record));
    }
    Result<TrayMenuData> load() { return load_tray_menu_data(*clipboard_, *captures_, *settings_, [this] { return unlocked_; }); }

    std::optional<database::ClipboardRepository> clipboard_;
    std::optional<database::CapturesRepository> captures_;
    std::optional<database::SettingsRepository> settings_;
    bool unlocked_ = false;
};

TEST_F(TrayMenuDataTest, HonoursTheMenuSettingsAndListsNewestFirst) {
    for (int i = 0; i < 4; ++i) save_text("entry " + std::to_string(i), 1'699'999'000 + i);
    save_text("pinned", 1'699'999'999, true);
    save_capture("old", 100);
    save_capture("new", 200);
    ASSERT_TRUE(settings_->set("clipboard_menu_max_items", "2"));
    ASSERT_TRUE(settings_->set("capture_max_in_menu", "1"));
    ASSERT_TRUE(settings_->set("capture_thumbnail_size", "large"));
    ASSERT_TRUE(settings_->set("clipboard_smart_detect_json", "false"));
    ASSERT_TRUE(settings_->set("hotkey_screen_capture", "Ctrl+Alt+P"));

    auto data = load();
    ASSERT_TRUE(data) << data.error().render();
    ASSERT_EQ(data->clipboard_entries.size(), 2u);
    EXPECT_EQ(data->clipboard_entries[0].text, "entry 3");
    EXPECT_EQ(data->clipboard_entries[0].source, "OCR");
    EXPECT_EQ(data->clipboard_entries[1].preview, "entry 2");
    ASSERT_EQ(data->capture_entries.size(), 1u);
    EXPECT_EQ(data->capture_entries[0].id, "new");
    EXPECT_EQ(data->capture_entries[0].file_path, "/tmp/new.png");
    EXPECT_EQ(data->capture_entries[0].width, 640);
    EXPECT_EQ(data->thumbnail_size, ThumbnailSize::Large);
    EXPECT_TRUE(data->flags.enabled);
    EXPECT_FALSE(data->flags.json);
    EXPECT_EQ(data->hotkeys.screen_capture, "Ctrl+Alt+P");
    EXPECT_FALSE(data->lock_enabled);
    EXPECT_FALSE(data->locked);
}

TEST_F(TrayMenuDataTest, LockNeedsAHashAndExactlyTrue) {
    const struct {
        const char* hash;
        const char* enabled;
        bool unlocked;
        bool lock_enabled;
        bool locked;
    } cases[] = {
        {"$argon2id$v=19$...", "true", false, true, true},
        {"$argon2id$v=19$...", "true", true, true, false},
        {"$argon2id$v=19$...", "True", false, false, false},
        {"", "true", false, false, false},
        {nullptr, "true", false, false, false},
    };
    for (const auto& c : cases) {
        if (c.hash) ASSERT_TRUE(settings_->set("security.tray_password_hash", c.hash));
        else ASSERT_TRUE(settings_->remove("security.tray_password_hash"));
        ASSERT_TRUE(settings_->set("security.tray_password_enabled", c.enabled));
        unlocked_ = c.unlocked;
        auto data = load();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->lock_enabled, c.lock_enabled) << (c.hash ? c.hash : "none") << " " << c.enabled;
        EXPECT_EQ(data->locked, c.locked) << (c.hash ? c.hash : "none") << " " << c.enabled;
    }
}

TEST_F(TrayMenuDataTest, UnreadableSettingsGiveDefaultsAndCountAsLocked) {
    for (int i = 0; i < 7; ++i) save_text("entry " + std::to_string(i), 1'699'999'000 + i);
    exec("DROP TABLE settings;");
    auto data = load();
    ASSERT_TRUE(data) << data.error().render();
    EXPECT_EQ(data->clipboard_entries.size(), 5u);
    EXPECT_EQ(data->thumbnail_size, ThumbnailSize::Small);
    EXPECT_TRUE(data->lock_enabled);
    EXPECT_TRUE(data->locked);
}

TEST_F(TrayMenuDataTest, AFailingCapturesQueryIsTheLoadersError) {
    exec("DROP TABLE captures;");
    EXPECT_FALSE(load());
}

}  // namespace
}  // namespace moxu::ui
