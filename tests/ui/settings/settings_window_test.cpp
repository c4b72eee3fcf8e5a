// The settings window opened for real under Xvfb over a real database, driven through its
// widgets: what it shows, what Save stores, what the immediate controls store, and the shell.

#include <gtest/gtest.h>

#include "app/hotkeys.h"
#include "capture/capture_output.h"
#include "capture/persist_capture.h"
#include "ocr/ocr_controller.h"
#include "platform/desktop_integration.h"
#include "security/password_lock.h"
#include "platform/known_folders.h"
#include "support/fakes/fake_global_hotkeys.h"
#include "support/test_images.h"
#include "ui/settings/settings_test_support.h"

// Fontconfig and GIO keep caches for the life of the process (fonts, the file chooser's
// volume monitor) and never free them; the sanitizer run's leak check would count them here.
// The settings window makes enough GLib quarks that GLib outgrows its first quark table, which it
// made in its own constructor and leaves in place by design (readers take no lock). That block is
// recognised by its stack through the library loader, which only the full unwinder sees.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libgio-2.0.so\nleak:_dl_init\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace moxu::test {
namespace {

using ui::settings::check_active;

// A record in which every field the window shows differs from the defaults.
UserSettings stored_record() {
    UserSettings s = UserSettings::defaults();
    s.start_with_windows = false;
    s.show_notifications = false;
    s.show_qr_on_startup = true;
    s.ocr_replace_printscreen = true;
    s.clipboard_paste_on_double_click = true;
    s.clipboard_remember_window_position = true;
    s.clipboard_history_max_items = 40;
    s.clipboard_window_max_items = 15;
    s.clipboard_menu_max_items = 7;
    s.capture_max_history_size = 30;
    s.capture_max_in_menu = 4;
    s.capture_max_in_window = 10;
    s.clipboard_smart_enabled = false;
    s.clipboard_smart_detect_urls = false;
    s.clipboard_smart_detect_json = false;
    s.clipboard_auto_clear = true;
    s.clipboard_auto_clear_delay = 45;
    s.clipboard_clear_after_paste = false;
    s.clipboard_protect_entries = false;
    s.clipboard_blocklist = {"keepass.exe", "1password"};
    s.capture_tool_color = CaptureToolColor::Black;
    s.capture_selection_border_color = SelectionBorderColor::Green;
    s.capture_blur_mode = BlurMode::Fast;
    s.capture_thumbnail_size = ThumbnailSize::Medium;
    s.capture_auto_save_screenshots = true;
    s.capture_screenshots_folder = "/tmp/shots here";
    s.ui_density = UiDensity::Comfortable;
    s.theme = ThemePreference::Dark;
    s.language = Language::English;
    s.ocr_quality = 2;
    s.clipboard_auto_ocr = true;
    s.ocr_code_mode = true;
    s.hotkey_settings.screen_capture = "Ctrl+Alt+P";
    return s;
}

TEST_F(SettingsWindowTest, ShowsEveryStoredValue) {
    ASSERT_TRUE(settings_->save_user_settings(stored_record()));
    ASSERT_NE(open(), nullptr);
    struct Check {
        const char* widget;
        std::function<bool(SettingsWindowTest&)> holds;
    };
    const std::vector<std::pair<const char*, bool>> checks{
        {"chk_start_windows", false},        {"chk_notifications", false},         {"chk_show_qr", true},
        {"chk_replace_printscreen", true},   {"chk_paste_on_double_click", true},  {"chk_remember_window_position", true},
        {"chk_smart_enabled", false},        {"chk_smart_urls", false},            {"chk_smart_emails", true},
        {"chk_smart_json", false},           {"chk_cleanup_enabled", true},        {"chk_auto_clear_clipboard", true},
        {"chk_clear_after_paste", false},    {"chk_protect_entries", false},       {"chk_auto_save_screenshots", true},
        {"chk_clipboard_auto_ocr", true},    {"chk_ocr_code_mode", true},          {"chk_ocr_add_to_history", true},
        {"chk_ocr_sync_android", false},     {"chk_open_with", false},             {"chk_automation_toolbar", false},
        {"chk_confirm_disable_all", false},  {"chk_confirm_exit_app", true},
    };
    for (const auto& [name, on] : checks) EXPECT_EQ(active(name), on) << name;
    const std::vector<std::pair<const char*, double>> spins{
        {"spin_clipboard_history", 40}, {"spin_clipboard_window", 15}, {"spin_clipboard_menu", 7},
        {"spin_captures_history", 30},  {"spin_captures_menu", 4},     {"spin_captures_window", 10},
        {"spin_auto_clear_delay", 45},
    };
    for (const auto& [name, value] : spins) EXPECT_EQ(spin(name), value) << name;
    const std::vector<std::pair<const char*, int>> combos{
        {"combo_capture_tool_color", 2}, {"combo_selection_border_color", 5}, {"combo_capture_blur_mode", 1},
        {"combo_capture_thumbnail_size", 1}, {"combo_ui_density", 2}, {"combo_theme", 2}, {"combo_language", 0},
        {"combo_ocr_quality", 2},
    };
    for (const auto& [name, index] : combos) EXPECT_EQ(combo(name), index) << name;
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("entry_screenshots_folder"))), "/tmp/shots here");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("entry_hotkey_screen_capture"))), "Ctrl+Alt+P");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("entry_hotkey_quit"))), "Ctrl+Shift+Q");
    std::vector<std::string> rows;
    for (GtkWidget* l : find_all(widget("blocklist_entries"), "blocklist_entry_label")) rows.push_back(label_text(l));
    EXPECT_EQ(rows, (std::vector<std::string>{"keepass.exe", "1password"}));
    // The smart detections follow their master; the delay row follows cleanup and auto-clear.
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("chk_smart_urls")));
    EXPECT_TRUE(gtk_widget_get_sensitive(widget("auto_clear_delay_row")));
}

// The blocklist shows its entries (as many as fit in 160 pixels), not one row with a scrollbar.
TEST_F(SettingsWindowTest, BlocklistGrowsWithItsEntriesUpTo160Pixels) {
    auto s = UserSettings::defaults();
    s.clipboard_blocklist = {"one.app", "two.app", "three.app"};
    ASSERT_TRUE(settings_->save_user_settings(s));
    GtkWidget* window = open();
    gtk_stack_set_visible_child_name(GTK_STACK(widget("settings_stack")), "protection");
    pump_until([] { return false; }, std::chrono::milliseconds(150));
    GtkWidget* scroll = widget("blocklist_scroll");
    GtkWidget* list = widget("blocklist_entries");
    int rows_height = 0;
    gtk_widget_get_preferred_height(list, nullptr, &rows_height);
    ASSERT_GT(rows_height, 60);  // three rows
    EXPECT_GE(gtk_widget_get_allocated_height(scroll), std::min(rows_height, 160)) << gtk_widget_get_allocated_height(scroll);

    for (int i = 0; i < 12; ++i) {
        gtk_entry_set_text(GTK_ENTRY(widget("blocklist_entry")), ("more" + std::to_string(i) + ".app").c_str());
        click("blocklist_add_btn");
    }
    pump_until([] { return false; }, std::chrono::milliseconds(150));
    gtk_container_check_resize(GTK_CONTAINER(window));
    const int height = gtk_widget_get_allocated_height(scroll);
    EXPECT_GE(height, 160);
    EXPECT_LE(height, 170);  // the scroller's own frame around its 160 pixels of content
}

TEST_F(SettingsWindowTest, DefaultsAreShownUnclippedAndSaveWithoutChangesStoresNothingNew) {
    ASSERT_NE(open(), nullptr);
    // A fresh record: capture_max_in_window's default lies inside its range.
    EXPECT_EQ(spin("spin_captures_window"), static_cast<double>(UserSettings::defaults().capture_max_in_window));
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals, [] { return !ui::settings::settings_window_is_open(); });
    EXPECT_EQ(stored(), UserSettings::defaults());
}

TEST_F(SettingsWindowTest, SaveStoresExactlyTheChangedControls) {
    ASSERT_TRUE(settings_->save_user_settings(stored_record()));
    auto controller_cache = std::make_shared<int>(0);
    ASSERT_NE(open(), nullptr);
    set_active("chk_start_windows", true);
    set_active("chk_notifications", true);
    set_active("chk_show_qr", false);
    set_active("chk_replace_printscreen", false);
    set_active("chk_paste_on_double_click", false);
    set_active("chk_smart_enabled", true);
    set_active("chk_smart_urls", true);
    set_active("chk_clear_after_paste", true);
    set_active("chk_auto_save_screenshots", false);
    set_spin("spin_clipboard_history", 60);
    set_spin("spin_clipboard_window", 25);
    set_spin("spin_clipboard_menu", 12);
    set_spin("spin_captures_history", 50);
    set_spin("spin_captures_menu", 6);
    set_spin("spin_captures_window", 20);
    set_spin("spin_auto_clear_delay", 120);
    set_combo("combo_capture_tool_color", 3);
    set_combo("combo_selection_border_color", 1);
    set_combo("combo_capture_blur_mode", 0);
    set_combo("combo_capture_thumbnail_size", 2);
    set_combo("combo_ocr_quality", 0);
    set_combo("combo_ui_density", 0);
    set_combo("combo_theme", 1);
    gtk_entry_set_text(GTK_ENTRY(widget("entry_screenshots_folder")), "");
    gtk_entry_set_text(GTK_ENTRY(widget("blocklist_entry")), "  secret.app  ");
    click("blocklist_add_btn");
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals, [] { return !ui::settings::settings_window_is_open(); });
    EXPECT_EQ(modals.texts(), std::vector<std::string>{localization_->t("settings.saved")});

    UserSettings expected = stored_record();
    expected.start_with_windows = true;
    expected.show_notifications = true;
    expected.show_qr_on_startup = false;
    expected.ocr_replace_printscreen = false;
    expected.clipboard_paste_on_double_click = false;
    expected.clipboard_smart_enabled = true;
    expected.clipboard_smart_detect_urls = true;
    expected.clipboard_clear_after_paste = true;
    expected.capture_auto_save_screenshots = false;
    expected.clipboard_history_max_items = 60;
    expected.clipboard_window_max_items = 25;
    expected.clipboard_menu_max_items = 12;
    expected.capture_max_history_size = 50;
    expected.capture_max_in_menu = 6;
    expected.capture_max_in_window = 20;
    expected.clipboard_auto_clear_delay = 120;
    expected.capture_tool_color = CaptureToolColor::White;
    expected.capture_selection_border_color = SelectionBorderColor::NeonBlue;
    expected.capture_blur_mode = BlurMode::Strong;
    expected.capture_thumbnail_size = ThumbnailSize::Large;
    expected.ocr_quality = 0;
    expected.ui_density = UiDensity::Compact;
    expected.theme = ThemePreference::Light;
    // An emptied folder is stored empty (the loader then falls back to its default).
    EXPECT_EQ(key("capture_screenshots_folder"), "");
    expected.capture_screenshots_folder = stored().capture_screenshots_folder;
    expected.clipboard_blocklist.push_back("secret.app");
    const auto now = to_stored(stored()).values;
    const auto want = to_stored(expected).values;
    ASSERT_EQ(now.size(), want.size());
    for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i], want[i]);
    // The desktop follows: start at login on, with the quoted program; PrintScreen given back.
    const auto autostart = platform::start_with_login_entry_path();
    ASSERT_TRUE(autostart);
    EXPECT_NE(read_file(*autostart).find("--minimized"), std::string::npos);
    EXPECT_FALSE(printscreen_);
    EXPECT_TRUE(CLIPBOARD_WINDOW_INVALIDATED.exchange(false));
}

TEST_F(SettingsWindowTest, CancelStoresNothing) {
    ASSERT_TRUE(settings_->save_user_settings(stored_record()));
    ASSERT_NE(open(), nullptr);
    set_active("chk_notifications", true);
    set_spin("spin_clipboard_history", 90);
    gtk_entry_set_text(GTK_ENTRY(widget("blocklist_entry")), "x.exe");
    click("blocklist_add_btn");
    click("settings_cancel_btn");
    pump();
    EXPECT_FALSE(ui::settings::settings_window_is_open());
    EXPECT_EQ(stored(), stored_record());
    EXPECT_FALSE(platform::start_with_login_entry_path() &&
                 std::filesystem::exists(*platform::start_with_login_entry_path()));
}

TEST_F(SettingsWindowTest, LimitCorrections) {
    struct Case {
        uint64_t clip_history, clip_menu, cap_history, cap_menu;
        bool dialog;
        uint64_t clip_after, cap_after;
    };
    for (const Case& c : std::vector<Case>{{10, 20, 100, 10, true, 20, 100},
                                           {20, 20, 100, 10, false, 20, 100},
                                           {100, 3, 10, 10, false, 100, 10},
                                           {100, 10, 3, 9, false, 100, 9}}) {
        UserSettings s = UserSettings::defaults();
        s.clipboard_history_max_items = c.clip_history;
        s.clipboard_menu_max_items = c.clip_menu;
        s.capture_max_history_size = c.cap_history;
        s.capture_max_in_menu = c.cap_menu;
        const auto adjusted = ui::settings::correct_limits(s);
        EXPECT_EQ(adjusted.has_value(), c.dialog);
        EXPECT_EQ(s.clipboard_history_max_items, c.clip_after);
        EXPECT_EQ(s.capture_max_history_size, c.cap_after);
    }

    ASSERT_NE(open(), nullptr);
    set_spin("spin_clipboard_history", 10);
    set_spin("spin_clipboard_menu", 20);
    Modals modals;
    modals.then(modals.ok());
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    ASSERT_EQ(modals.texts().size(), 2u);
    EXPECT_EQ(modals.seen()[0].text, localization_->t("settings.validation.clipboard_max_adjusted_title"));
    EXPECT_EQ(modals.seen()[0].secondary,
              localization_->t_args("settings.validation.clipboard_max_adjusted_detail", {"10", "20", "20"}));
    EXPECT_EQ(stored().clipboard_history_max_items, 20u);
}

TEST_F(SettingsWindowTest, UnreadableSettingsDisableSave) {
    exec("INSERT INTO settings (key, value, updated_at) VALUES ('show_notifications', X'07', 0)");
    Modals modals;
    modals.then(modals.ok());
    ASSERT_NE(open(), nullptr);
    settle(modals);
    EXPECT_EQ(modals.texts(), std::vector<std::string>{localization_->t("messages.settings_load_error")});
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("settings_save_btn")));
    // Ctrl+S does not save either.
    press_key(ui::settings::settings_window_widget(), GDK_KEY_s, GDK_CONTROL_MASK);
    pump();
    EXPECT_TRUE(ui::settings::settings_window_is_open());
    EXPECT_FALSE(key("start_with_windows").has_value());
}

TEST_F(SettingsWindowTest, KeyAnotherWindowStoredMeanwhileSurvivesSave) {
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(settings_->set("preferred_ip", "192.168.1.40"));
    set_active("chk_show_qr", true);
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    EXPECT_EQ(key("preferred_ip"), "192.168.1.40");
    EXPECT_EQ(key("show_qr_on_startup"), "true");
}

TEST_F(SettingsWindowTest, TheWizardRunFromAboutLeavesTheWindowShowingWhatItStored) {
    ASSERT_TRUE(settings_->set("start_with_windows", "true"));
    ctx_.run_setup_wizard = [this] { ASSERT_TRUE(settings_->set("start_with_windows", "false")); };
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("chk_start_windows"))));
    click("btn_run_setup_wizard");
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget("chk_start_windows"))));
    set_active("chk_show_qr", true);
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    EXPECT_EQ(key("start_with_windows"), "false");
    EXPECT_EQ(key("show_qr_on_startup"), "true");
}

TEST_F(SettingsWindowTest, FailingStoreKeepsWindowOpenAndDesktopUntouched) {
    ASSERT_TRUE(settings_->save_user_settings(stored_record()));
    ASSERT_NE(open(), nullptr);
    break_settings_store();
    set_active("chk_start_windows", true);
    set_active("chk_replace_printscreen", false);
    printscreen_ = true;
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    ASSERT_EQ(modals.texts().size(), 1u);
    EXPECT_NE(modals.texts()[0].find("disk is full"), std::string::npos);
    EXPECT_TRUE(ui::settings::settings_window_is_open());
    EXPECT_EQ(stored(), stored_record());
    EXPECT_FALSE(std::filesystem::exists(*platform::start_with_login_entry_path()));
    EXPECT_TRUE(printscreen_);
    EXPECT_TRUE(log_.contains("Failed to save settings: "));
}

TEST_F(SettingsWindowTest, ImmediateSwitchesStoreAtOnceAndFlipBackWhenTheStoreFails) {
    struct Case {
        const char* widget;
        const char* key;
    };
    const std::vector<Case> cases{{"chk_confirm_exit_app", "confirm.exit_app"},
                                  {"chk_confirm_disable_all", "confirm.disable_all"},
                                  {"chk_ocr_code_mode", "ocr_code_mode"},
                                  {"chk_clipboard_auto_ocr", "clipboard_auto_ocr"},
                                  {"chk_ocr_sync_android", "ocr_sync_android"},
                                  {"chk_automation_toolbar", "automation.toolbar_enabled"}};
    ASSERT_NE(open(), nullptr);
    for (const auto& c : cases) {
        const bool before = active(c.widget);
        set_active(c.widget, !before);
        EXPECT_EQ(key(c.key), !before ? "true" : "false") << c.key;
    }
    EXPECT_TRUE(OCR_CODE_MODE.load());
    EXPECT_TRUE(CLIPBOARD_AUTO_OCR.load());
    // Disable-all greys the four behaviour questions.
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("chk_confirm_exit_app")));

    break_settings_store();
    for (const auto& c : cases) {
        const bool before = active(c.widget);
        const auto stored_before = key(c.key);
        Modals modals;
        modals.then(modals.ok());
        set_active(c.widget, !before);
        settle(modals);
        EXPECT_EQ(active(c.widget), before) << c.widget;
        EXPECT_EQ(key(c.key), stored_before) << c.key;
    }
    EXPECT_TRUE(OCR_CODE_MODE.load());
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("chk_confirm_exit_app")));
    OCR_CODE_MODE = false;
    CLIPBOARD_AUTO_OCR = false;
}

TEST_F(SettingsWindowTest, PasswordLockSwitchesStoreAtOnceAndFlipBack) {
    ASSERT_TRUE(set_tray_password(*settings_, "pw", ""));
    auto [tx, rx] = make_rebuild_channel();
    ctx_.rebuild.emplace(tx);
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(widget("btn_clear_tray_password")));
    set_active("chk_password_enabled", true);
    EXPECT_EQ(key(kTrayPasswordEnabledKey), "true");
    EXPECT_TRUE(take_all_rebuild_requests(rx));
    TRAY_UNLOCKED = true;
    set_active("chk_password_enabled", false);
    EXPECT_FALSE(TRAY_UNLOCKED.load());
    break_settings_store();
    Modals modals;
    modals.then(modals.ok());
    set_active("chk_protect_settings", true);
    settle(modals);
    EXPECT_FALSE(active("chk_protect_settings"));
    EXPECT_NE(key(kSettingsPasswordEnabledKey), "true");
}

// The password dialogs of the protection page are not modal: closing the settings window behind
// one ends it, and what is typed there afterwards changes nothing.
TEST_F(SettingsWindowTest, PasswordDialogsGoWithTheWindow) {
    auto close_then_type = [](std::vector<std::string> typed) {
        return [typed](GtkWidget* dialog) {
            gtk_widget_destroy(ui::settings::settings_window_widget());
            std::vector<GtkWidget*> entries;
            for (GtkWidget* e : find_all(dialog, "password_dialog_entry")) entries.push_back(e);
            for (size_t i = 0; i < typed.size() && i < entries.size(); ++i)
                gtk_entry_set_text(GTK_ENTRY(entries[i]), typed[i].c_str());
            gtk_button_clicked(GTK_BUTTON(find(dialog, "password_dialog_ok_btn")));
        };
    };
    ASSERT_NE(open(), nullptr);
    Modals set;
    set.then(set.password({}, close_then_type({"new one", "new one"})));
    click("btn_set_tray_password");
    pump();
    EXPECT_TRUE(set.all_answered());
    EXPECT_FALSE(key(kTrayPasswordHashKey).has_value() && !key(kTrayPasswordHashKey)->empty());

    ASSERT_TRUE(set_tray_password(*settings_, "pw", ""));
    ASSERT_NE(open(), nullptr);
    Modals remove;
    remove.then(remove.password({}, close_then_type({"pw"})));
    click("btn_clear_tray_password");
    pump();
    EXPECT_TRUE(remove.all_answered());
    ASSERT_TRUE(key(kTrayPasswordHashKey).has_value());
    EXPECT_TRUE(verify_password("pw", *key(kTrayPasswordHashKey)));
}

TEST_F(SettingsWindowTest, NoPasswordGreysTheLock) {
    ASSERT_TRUE(settings_->set(kTrayPasswordEnabledKey, "true"));
    ASSERT_NE(open(), nullptr);
    EXPECT_FALSE(active("chk_password_enabled"));
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("chk_password_enabled")));
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("btn_clear_tray_password")));
    EXPECT_EQ(label_text(widget("pwd_status_label")), localization_->t("settings.pwd_status_not_set"));
}

TEST_F(SettingsWindowTest, CleanupSwitchGovernsItsChoices) {
    ASSERT_TRUE(settings_->save_user_settings(stored_record()));
    ASSERT_NE(open(), nullptr);
    set_active("chk_cleanup_enabled", false);
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("chk_auto_clear_clipboard")));
    EXPECT_FALSE(gtk_widget_get_sensitive(widget("auto_clear_delay_row")));
    EXPECT_TRUE(active("chk_auto_clear_clipboard"));
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    EXPECT_EQ(key("clipboard_auto_clear"), "false");
}

// Off, the history window shows protected entries in full and offers no protection; on again,
// the same entries are masked. Save stores the switch; the history window reads it when it is
// built again after the save.
TEST_F(SettingsWindowTest, ProtectEntriesSwitchGovernsTheHistoryWindow) {
    ClipboardItem secret = ClipboardItem::create("hunter2 secret", "Windows");
    secret.is_protected = true;
    ASSERT_TRUE(clipboard_->save(secret));
    TestClock clock;
    ClipboardWindowContext history;
    history.clipboard = clipboard_;
    history.settings = settings_;
    history.themes = ctx_.themes;
    history.localization = localization_;
    history.cache = std::make_shared<ClipboardCache>(10);
    struct Shown {
        std::string preview;
        bool protect_offered;
    };
    auto open_history = [&] {
        clock.advance(std::chrono::seconds(1));
        clipboard_window_open(history);
        pump();
        GtkWidget* window = clipboard_window_widget();
        EXPECT_NE(window, nullptr);
        if (!window) return Shown{};
        gtk_entry_set_text(GTK_ENTRY(find(window, "clipboard_search_entry")), "hunter2");
        pump();
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(find(window, "clipboard_preview")));
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer, &a, &b);
        gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
        Shown shown{text, gtk_widget_get_visible(find(window, "clipboard_protect_button")) != FALSE};
        g_free(text);
        gtk_widget_destroy(window);
        pump();
        return shown;
    };
    auto save_protect = [&](bool on) {
        ASSERT_NE(open(), nullptr);
        set_active("chk_protect_entries", on);
        Modals modals;
        modals.then(modals.ok());
        click("settings_save_btn");
        settle(modals, [] { return !ui::settings::settings_window_is_open(); });
        EXPECT_TRUE(CLIPBOARD_WINDOW_INVALIDATED.exchange(false));
    };

    // Today's behaviour is the default: the switch shows on and protected entries are masked.
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(active("chk_protect_entries"));
    gtk_widget_destroy(ui::settings::settings_window_widget());
    pump();
    Shown shown = open_history();
    EXPECT_EQ(shown.preview, mask_protected_text("hunter2 secret"));
    EXPECT_TRUE(shown.protect_offered);

    save_protect(false);
    EXPECT_EQ(key("clipboard_protect_entries"), "false");
    shown = open_history();
    EXPECT_EQ(shown.preview, "hunter2 secret");
    EXPECT_FALSE(shown.protect_offered);
    ASSERT_NE(open(), nullptr);
    EXPECT_FALSE(active("chk_protect_entries")) << "the switch keeps its state across openings";
    gtk_widget_destroy(ui::settings::settings_window_widget());
    pump();

    save_protect(true);
    EXPECT_EQ(key("clipboard_protect_entries"), "true");
    shown = open_history();
    EXPECT_EQ(shown.preview, mask_protected_text("hunter2 secret"));
    EXPECT_TRUE(shown.protect_offered);
}

// The Capture page names both folders a capture goes to, and they are the ones written: every
// capture into the pictures folder's "MoxuNotes", the auto-save copy into the folder in the entry.
TEST_F(SettingsWindowTest, CapturePageNamesTheFoldersCapturesAreWrittenTo) {
    const RgbaImage image = random_image(8, 6, 7);
    const int64_t now = 1773144000;
    auto kept = capture::persist_capture::save_to_pictures(image, now,
                                                           platform::known_folder(platform::KnownFolder::pictures));
    ASSERT_TRUE(kept) << kept.error().render();

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(label_text(widget("capture_kept_in_label")),
              localization_->t_arg("settings.capture_kept_in", kept->path.parent_path().string()));
    const std::filesystem::path auto_folder = gtk_entry_get_text(GTK_ENTRY(widget("entry_screenshots_folder")));
    set_active("chk_auto_save_screenshots", true);
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals, [] { return !ui::settings::settings_window_is_open(); });

    ASSERT_TRUE(capture::auto_save_screenshot(image, settings_.get(), now));
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(auto_folder))
        written.push_back(entry.path().filename().string());
    ASSERT_EQ(written.size(), 1u) << auto_folder;
    EXPECT_TRUE(written[0].starts_with("screenshot_") && written[0].ends_with(".png")) << written[0];
}

TEST_F(SettingsWindowTest, BlocklistEditing) {
    ASSERT_NE(open(), nullptr);
    auto rows = [&] {
        std::vector<std::string> out;
        for (GtkWidget* l : find_all(widget("blocklist_entries"), "blocklist_entry_label")) out.push_back(label_text(l));
        return out;
    };
    GtkWidget* entry = widget("blocklist_entry");
    for (const char* typed : {"  keepass.exe ", "keepass.exe", "KeePass.exe", "   "}) {
        gtk_entry_set_text(GTK_ENTRY(entry), typed);
        g_signal_emit_by_name(entry, "activate");
    }
    EXPECT_EQ(rows(), (std::vector<std::string>{"keepass.exe", "KeePass.exe"}));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "   ");
    gtk_button_clicked(GTK_BUTTON(find_all(widget("blocklist_entries"), "blocklist_remove_btn")[0]));
    ASSERT_TRUE(pump_until([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows(), std::vector<std::string>{"KeePass.exe"});
}

// A double click on one "✕": both clicks arrive before the rows are rebuilt, and only that row goes.
TEST_F(SettingsWindowTest, DoubleClickOnRemoveTakesOneEntry) {
    ASSERT_NE(open(), nullptr);
    GtkWidget* entry = widget("blocklist_entry");
    for (const char* typed : {"a.exe", "b.exe", "c.exe"}) {
        gtk_entry_set_text(GTK_ENTRY(entry), typed);
        g_signal_emit_by_name(entry, "activate");
    }
    GtkWidget* first = find_all(widget("blocklist_entries"), "blocklist_remove_btn")[0];
    gtk_button_clicked(GTK_BUTTON(first));
    gtk_button_clicked(GTK_BUTTON(first));
    pump();
    std::vector<std::string> rows;
    for (GtkWidget* l : find_all(widget("blocklist_entries"), "blocklist_entry_label")) rows.push_back(label_text(l));
    EXPECT_EQ(rows, (std::vector<std::string>{"b.exe", "c.exe"}));
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    EXPECT_EQ(stored().clipboard_blocklist, (std::vector<std::string>{"b.exe", "c.exe"}));
}

TEST_F(SettingsWindowTest, KeyCaptureTable) {
    struct Case {
        guint keyval;
        GdkModifierType state;
        std::optional<std::string> text;
    };
    const auto M = [](int m) { return static_cast<GdkModifierType>(m); };
    const std::vector<Case> cases{
        {GDK_KEY_s, M(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "Ctrl+Shift+S"},
        {GDK_KEY_c, M(GDK_CONTROL_MASK | GDK_MOD1_MASK), "Ctrl+Alt+C"},
        {GDK_KEY_k, M(GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK), "Ctrl+Shift+Alt+Super+K"},
        {GDK_KEY_F8, M(0), "F8"},
        {GDK_KEY_space, M(GDK_CONTROL_MASK), "Ctrl+Space"},
        {GDK_KEY_Page_Down, M(GDK_MOD4_MASK), "Super+PageDown"},
        {GDK_KEY_Return, M(0), "Enter"},
        {GDK_KEY_7, M(GDK_MOD1_MASK), "Alt+7"},
        {GDK_KEY_Shift_L, M(GDK_SHIFT_MASK), std::nullopt},
        {GDK_KEY_Super_L, M(0), std::nullopt},
        {GDK_KEY_exclam, M(GDK_SHIFT_MASK), std::nullopt},
        {GDK_KEY_KP_1, M(0), std::nullopt},
        {GDK_KEY_F13, M(0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::settings::hotkey_text(c.keyval, c.state), c.text) << c.keyval;

    ASSERT_NE(open(), nullptr);
    GtkWidget* entry = widget("entry_hotkey_screen_capture");
    EXPECT_TRUE(press_key(entry, GDK_KEY_x, M(GDK_CONTROL_MASK | GDK_MOD1_MASK)));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Ctrl+Alt+X");
    EXPECT_EQ(key("hotkey_screen_capture"), "Ctrl+Alt+X");
    EXPECT_TRUE(press_key(entry, GDK_KEY_Shift_L, M(GDK_SHIFT_MASK)));
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(entry)), "Ctrl+Alt+X");
    press_key(widget("entry_hotkey_quit"), GDK_KEY_F9);
    EXPECT_EQ(key("hotkey_quit"), "F9");
    // Keys people type with are refused without Ctrl, Alt or Super: the entry and the stored
    // text keep the old value and the page says why.
    GtkWidget* refused = widget("label_hotkey_refused");
    EXPECT_FALSE(gtk_widget_get_visible(refused));
    for (auto [keyval, state] : {std::pair{GDK_KEY_Return, M(0)}, {GDK_KEY_Tab, M(0)}, {GDK_KEY_q, M(0)},
                                 {GDK_KEY_space, M(GDK_SHIFT_MASK)}, {GDK_KEY_Delete, M(0)}}) {
        EXPECT_TRUE(press_key(widget("entry_hotkey_quit"), keyval, state));
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget("entry_hotkey_quit"))), "F9") << keyval;
        EXPECT_EQ(key("hotkey_quit"), "F9") << keyval;
        EXPECT_TRUE(gtk_widget_get_visible(refused)) << keyval;
    }
    EXPECT_STRNE(gtk_label_get_text(GTK_LABEL(refused)), "settings.shortcut_needs_modifier");
    press_key(widget("entry_hotkey_quit"), GDK_KEY_q, M(GDK_CONTROL_MASK));
    EXPECT_EQ(key("hotkey_quit"), "Ctrl+Q");
    EXPECT_FALSE(gtk_widget_get_visible(refused));
    click("btn_reset_hotkey_quit");
    EXPECT_EQ(key("hotkey_quit"), "Ctrl+Shift+Q");
    // Escape reaches the window first and cancels it, also from a hotkey entry.
    gtk_widget_grab_focus(entry);
    EXPECT_TRUE(press_key(ui::settings::settings_window_widget(), GDK_KEY_Escape));
    pump();
    EXPECT_FALSE(ui::settings::settings_window_is_open());
}

TEST_F(SettingsWindowTest, HotkeysMoveAfterSave) {
    app::HotkeyService::Options options;
    auto* fake = new FakeGlobalHotkeys();
    options.create_manager = [fake]() -> Result<std::unique_ptr<platform::GlobalHotkeys>> {
        return std::unique_ptr<platform::GlobalHotkeys>(fake);
    };
    auto hotkeys = app::HotkeyService::init(stored(), std::move(options));
    ASSERT_TRUE(hotkeys);
    ASSERT_NE(open(), nullptr);
    press_key(widget("entry_hotkey_clipboard_history"), GDK_KEY_h, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SUPER_MASK));
    Modals modals;
    modals.then(modals.ok());
    click("settings_save_btn");
    settle(modals);
    EXPECT_EQ(stored().hotkey_settings.clipboard_history, "Ctrl+Super+H");
    hotkeys->reload_if_changed(*settings_);
    const auto registered = hotkeys->registered();
    ASSERT_TRUE(registered.clipboard_history);
    EXPECT_EQ(registered.clipboard_history->description(), "Ctrl+Super+H");
}

TEST_F(SettingsWindowTest, ShellKeysAndSingleWindow) {
    GtkWidget* first = open();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(ui::settings::open_settings_window(ctx_));
    EXPECT_EQ(ui::settings::settings_window_widget(), first);
    EXPECT_TRUE(log_.contains("Settings window is already open"));
    // Ctrl+Shift+S neither saves nor cancels.
    EXPECT_FALSE(press_key(first, GDK_KEY_S, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
    EXPECT_TRUE(ui::settings::settings_window_is_open());
    // Sidebar rows switch pages.
    GtkWidget* sidebar = widget("settings_stack_sidebar");
    g_signal_emit_by_name(sidebar, "row-activated", gtk_list_box_get_row_at_index(GTK_LIST_BOX(sidebar), 8));
    EXPECT_STREQ(gtk_stack_get_visible_child_name(GTK_STACK(widget("settings_stack"))), "protection");
    Modals modals;
    modals.then(modals.ok());
    EXPECT_TRUE(press_key(first, GDK_KEY_s, GDK_CONTROL_MASK));
    settle(modals, [] { return !ui::settings::settings_window_is_open(); });
}

TEST_F(SettingsWindowTest, LanguageChangeRetranslatesTheFrame) {
    ASSERT_NE(open(), nullptr);
    std::set<std::string> titles;
    for (int lang = 6; lang >= 0; --lang) {
        set_combo("combo_language", lang);
        EXPECT_EQ(key("language"), std::string(language_code(static_cast<Language>(lang))));
        GtkWindow* window = GTK_WINDOW(ui::settings::settings_window_widget());
        titles.insert(gtk_window_get_title(window));
        for (GtkWidget* l : find_all(widget("settings_stack_sidebar"), "settings_sidebar_label"))
            EXPECT_FALSE(label_text(l).empty()) << "language " << lang;
        for (const char* name : {"settings_languages_desc", "settings_languages_row_label", "settings_languages_current",
                                 "settings_languages_restart_warning", "settings_topbar_title"})
            EXPECT_FALSE(label_text(widget(name)).empty()) << name << " in language " << lang;
        EXPECT_FALSE(std::string(gtk_button_get_label(GTK_BUTTON(widget("settings_save_btn")))).empty());
    }
    EXPECT_EQ(titles.size(), 7u);
    EXPECT_EQ(label_text(find_all(widget("settings_stack_sidebar"), "settings_sidebar_label")[0]), "General");
}

TEST_F(SettingsWindowTest, DensityAndThemeApplyAtOnceAndWaitForSave) {
    UserSettings s = UserSettings::defaults();
    s.ui_density = UiDensity::Comfortable;
    ASSERT_TRUE(settings_->save_user_settings(s));
    ASSERT_NE(open(), nullptr);
    int height = 0;
    gtk_widget_get_size_request(widget("entry_hotkey_quit"), nullptr, &height);
    EXPECT_EQ(height, 36);
    gtk_widget_get_size_request(widget("btn_reset_hotkey_quit"), nullptr, &height);
    EXPECT_EQ(height, 34);
    set_combo("combo_ui_density", 0);
    gchar* font = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font, nullptr);
    EXPECT_STREQ(font, "Segoe UI 9");
    g_free(font);
    set_combo("combo_theme", 2);
    EXPECT_EQ(ctx_.themes->preference(), ThemePreference::Dark);
    EXPECT_EQ(ctx_.themes->resolved_theme(), ResolvedTheme::Dark);
    click("settings_cancel_btn");
    pump();
    EXPECT_EQ(key("ui_density"), "comfortable");
    EXPECT_EQ(key("theme"), "system");
}

TEST(StripLeadingSymbol, KeepsWordsOfEveryScript) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"🔧 General", "General"},   {"🔍 OCR", "OCR"},  {"⚙️ Настройки", "Настройки"},
        {"🎨 外观", "外观"},           {"ℹ️ About ", "About"}, {"  ", ""},
        {"", ""},                     {"3D view", "3D view"}, {"🔒", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ui::settings::strip_leading_symbol(in), out) << in;
}

TEST(DensitySheet, NormalDensityRules) {
    EXPECT_EQ(ui::settings::density_css(UiDensity::Normal),
              "combobox box { min-height: 28px; padding-top: 1px; padding-bottom: 1px; }\n"
              "button { min-height: 30px; padding-top: 3px; padding-bottom: 3px; }\n"
              "spinbutton entry { min-height: 24px; padding-top: 2px; padding-bottom: 2px; }\n"
              "spinbutton button { min-height: 20px; min-width: 20px; padding-top: 1px; padding-bottom: 1px; }\n");
    EXPECT_NE(ui::settings::density_css(UiDensity::Compact).find("padding-top: 0;"), std::string::npos);
}

}  // namespace
}  // namespace moxu::test
