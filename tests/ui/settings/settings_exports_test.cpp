// The history exports, the JSON import and the encrypted backup started from the settings
// window, end to end in a temporary home: the buttons, the file choosers, the password dialogs
// and the message boxes driven through their widgets.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clipboard/clipboard_export_service.h"
#include "security/password_lock.h"
#include "ui/settings/settings_test_support.h"

namespace moxu::test {
namespace {

class SettingsExportTest : public SettingsWindowTest {
protected:
    void SetUp() override {
        SettingsWindowTest::SetUp();
        out_ = home_.path() / "exports";
        std::filesystem::create_directories(out_);
    }
    int64_t add(const std::string& text, int64_t when, bool pinned = false, bool is_protected = false) {
        ClipboardItem item = ClipboardItem::create(text, "Windows");
        item.created_at = when;
        auto id = clipboard_->save(item);
        EXPECT_TRUE(id);
        if (pinned) {
            EXPECT_TRUE(clipboard_->toggle_pinned(*id));
        }
        if (is_protected) {
            EXPECT_TRUE(clipboard_->toggle_protected(*id));
        }
        return *id;
    }
    std::vector<database::ClipboardRow> rows() { return *clipboard_->list_all(); }
    static mode_t mode_of(const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 0777;
    }
    void clear_history() {
        for (const auto& [id, item] : rows()) ASSERT_TRUE(clipboard_->remove(id));
    }

    std::filesystem::path out_;
};

TEST(CsvCells, FormulasAreDefusedAndQuotesDoubled) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=SUM(A1:A2)", "\"'=SUM(A1:A2)\""},
        {"+1", "\"'+1\""},
        {"-2", "\"'-2\""},
        {"@cmd", "\"'@cmd\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"a=b", "\"a=b\""},
        {"two\nlines, one cell", "\"two\nlines, one cell\""},
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ui::settings::csv_text_cell(in), out) << in;
    // Sources stay bare unless they would break the line or start a formula.
    EXPECT_EQ(ui::settings::csv_plain_cell("Windows"), "Windows");
    EXPECT_EQ(ui::settings::csv_plain_cell("a,b"), "\"a,b\"");
    EXPECT_EQ(ui::settings::csv_plain_cell("=cmd"), "\"'=cmd\"");
}

TEST(ExportTexts, CsvAndTxtLayout) {
    ClipboardItem a = ClipboardItem::create(std::string("=1+1"), "OCR");
    a.created_at = 1767621802;  // 2026-01-05T14:03:22Z
    a.pinned = true;
    ClipboardItem b = ClipboardItem::create(std::nullopt, "Android");
    b.created_at = 1767621802;
    const std::vector<database::ClipboardRow> rows{{7, a}, {3, b}};
    EXPECT_EQ(ui::settings::export_csv(rows),
              "id,timestamp,source,pinned,text\n"
              "7,2026-01-05T14:03:22+00:00,OCR,true,\"'=1+1\"\n"
              "3,2026-01-05T14:03:22+00:00,Android,false,\"\"\n");
    const std::string txt = ui::settings::export_txt(rows);
    EXPECT_TRUE(txt.starts_with("--- #1 (id:7 [PINNED]) | OCR | 2026-01-05 ")) << txt;
    EXPECT_NE(txt.find(" ---\n=1+1\n\n--- #2 (id:3) | Android | "), std::string::npos) << txt;
    EXPECT_EQ(ui::settings::export_csv({}), "id,timestamp,source,pinned,text\n");
    EXPECT_EQ(ui::settings::export_txt({}), "");
}

TEST_F(SettingsExportTest, CsvExportWritesWholePrivateFileAndAsksBeforeProtectedEntries) {
    add("=HYPERLINK(\"x\")", 1767621802);
    add("secret", 1767621900, false, true);
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "history.csv";
    std::string suggested;
    Modals modals;
    modals.then(modals.save_as(target, &suggested));
    modals.then(modals.press(GTK_RESPONSE_NO));  // leave the protected entry out
    modals.then(modals.ok());
    click("btn_export_csv");
    settle(modals);
    EXPECT_EQ(suggested, "clipboard_export.csv");
    EXPECT_EQ(modals.seen()[0].title, "Save Export");
    EXPECT_EQ(modals.seen()[1].text, localization_->t("settings.export_protected_confirm"));
    EXPECT_EQ(modals.seen()[2].text, localization_->t_arg("settings.backup_export_success", "1"));
    const std::string csv = read_file(target);
    EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\"\n"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("secret"), std::string::npos);
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(SettingsExportTest, JsonExportAndImportRoundTripWithCounts) {
    add("first", 1767621802, true);
    add("second 🎉\nline", 1767621900, false, true);
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "history.json";
    Modals modals;
    modals.then(modals.save_as(target));
    modals.then(modals.press(GTK_RESPONSE_YES));
    modals.then(modals.ok());
    click("btn_export_json");
    settle(modals);
    EXPECT_EQ(mode_of(target), 0600u);
    const auto before = rows();
    clear_history();

    for (int round = 0; round < 2; ++round) {
        Modals again;
        again.then(again.open(target));
        again.then(again.ok());
        click("btn_import_json");
        settle(again);
        ASSERT_EQ(again.texts().size(), 1u);
        const std::string counts = localization_->t_args("settings.backup_import_counts",
                                                         {round == 0 ? "2" : "0", round == 0 ? "0" : "2"});
        EXPECT_EQ(again.texts()[0], localization_->t_arg("settings.backup_import_json_success", "2") + "\n" + counts);
    }
    const auto after = rows();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].second.text_content, before[i].second.text_content);
        EXPECT_EQ(after[i].second.pinned, before[i].second.pinned);
        EXPECT_EQ(after[i].second.is_protected, before[i].second.is_protected);
        EXPECT_EQ(after[i].second.created_at, before[i].second.created_at);
    }
}

TEST_F(SettingsExportTest, ImportOfANonExportShowsTheFormatMessage) {
    const auto bad = out_ / "bad.json";
    write_file(bad, "{\"version\": 300, \"exported_at\": \"x\", \"items\": []}");
    ASSERT_NE(open(), nullptr);
    Modals modals;
    modals.then(modals.open(bad));
    modals.then(modals.ok());
    click("btn_import_json");
    settle(modals);
    EXPECT_EQ(modals.texts(), std::vector<std::string>{localization_->t("settings.backup_import_error_format")});
}

TEST_F(SettingsExportTest, EncryptedBackupRoundTripKeepsProtectedFlags) {
    add("alpha", 1767621802, true);
    add("bravo", 1767621900, false, true);
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "backup.moxubackup";
    std::string suggested;
    Modals modals;
    // A mismatch keeps the dialog open with the confirmation emptied; then the right pair.
    modals.then(modals.password({"pa ss", "pass"}, [&](GtkWidget* w) {
        gtk_button_clicked(GTK_BUTTON(find(w, "password_dialog_ok_btn")));
        GtkWidget* error = find(w, "password_dialog_error");
        EXPECT_TRUE(gtk_widget_get_visible(error));
        EXPECT_EQ(label_text(error), localization_->t("settings.backup_error_mismatch"));
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(find(w, "password_dialog_confirm_entry"))), "");
        gtk_entry_set_text(GTK_ENTRY(find(w, "password_dialog_confirm_entry")), "pa ss");
        gtk_button_clicked(GTK_BUTTON(find(w, "password_dialog_ok_btn")));
    }));
    modals.then(modals.save_as(target, &suggested));
    modals.then(modals.press(GTK_RESPONSE_YES));
    modals.then(modals.ok());
    click("btn_backup_export_enc");
    settle(modals);
    EXPECT_TRUE(suggested.starts_with("clipboard_") && suggested.ends_with(".moxubackup")) << suggested;
    EXPECT_EQ(modals.texts().back(), localization_->t_arg("settings.backup_export_success", "2"));
    EXPECT_EQ(mode_of(target), 0600u);
    const std::string file = read_file(target);
    EXPECT_EQ(file.substr(0, 4), "MOXU");
    EXPECT_EQ(file.find("bravo"), std::string::npos);
    const auto before = rows();
    clear_history();

    // Wrong password first: the history stays empty and the user is told.
    Modals wrong;
    wrong.then(wrong.open(target));
    wrong.then(wrong.password({"pass"}));
    wrong.then(wrong.ok());
    click("btn_backup_import_enc");
    settle(wrong);
    EXPECT_EQ(wrong.texts(), std::vector<std::string>{localization_->t("settings.backup_import_error_password")});
    EXPECT_TRUE(rows().empty());

    Modals right;
    right.then(right.open(target));
    right.then(right.password({"pa ss"}));
    right.then(right.ok());
    click("btn_backup_import_enc");
    settle(right);
    ASSERT_EQ(right.texts().size(), 1u);
    EXPECT_TRUE(right.texts()[0].starts_with(localization_->t_arg("settings.backup_import_success", "2")));
    const auto after = rows();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].second.text_content, before[i].second.text_content);
        EXPECT_EQ(after[i].second.is_protected, before[i].second.is_protected);
        EXPECT_EQ(after[i].second.pinned, before[i].second.pinned);
    }
    EXPECT_TRUE(CLIPBOARD_WINDOW_INVALIDATED.exchange(false));
}

TEST_F(SettingsExportTest, CancellingWritesNothingAndNotAFileIsAFormatError) {
    add("alpha", 1767621802);
    ASSERT_NE(open(), nullptr);
    Modals modals;
    modals.then(modals.password({"", ""}, [&](GtkWidget* w) {
        gtk_button_clicked(GTK_BUTTON(find(w, "password_dialog_ok_btn")));
        EXPECT_EQ(label_text(find(w, "password_dialog_error")), localization_->t("settings.backup_error_empty"));
        gtk_button_clicked(GTK_BUTTON(find(w, "password_dialog_cancel_btn")));
    }));
    click("btn_backup_export_enc");
    settle(modals);
    EXPECT_TRUE(std::filesystem::is_empty(out_));

    const auto junk = out_ / "junk.moxubackup";
    write_file(junk, std::string(60, 'x'));
    Modals import;
    import.then(import.open(junk));
    import.then(import.password({"pw"}));
    import.then(import.ok());
    click("btn_backup_import_enc");
    settle(import);
    EXPECT_EQ(import.texts(), std::vector<std::string>{localization_->t("settings.backup_import_error_format")});
}

TEST_F(SettingsExportTest, HistoryLockGuardsExports) {
    add("alpha", 1767621802);
    ASSERT_TRUE(set_tray_password(*settings_, "lock", ""));
    ASSERT_TRUE(settings_->set(kTrayPasswordEnabledKey, "true"));
    TRAY_UNLOCKED = false;
    int asked = 0;
    ctx_.prompt_unlock_clipboard = [&asked]() {
        ++asked;
        return std::make_unique<WipedText>(std::string("wrong"));
    };
    ASSERT_NE(open(), nullptr);
    Modals modals;
    modals.then(modals.ok());  // incorrect password
    click("btn_export_txt");
    settle(modals);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(modals.texts(), std::vector<std::string>{localization_->t("security.incorrect_password")});
    EXPECT_TRUE(std::filesystem::is_empty(out_));

    ctx_.prompt_unlock_clipboard = nullptr;
    TRAY_UNLOCKED = true;  // unlocked earlier in this run: no question
    gtk_widget_destroy(ui::settings::settings_window_widget());
    pump();
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "h.txt";
    Modals again;
    again.then(again.save_as(target));
    again.then(again.ok());
    click("btn_export_txt");
    settle(again);
    EXPECT_NE(read_file(target).find("alpha"), std::string::npos);
    TRAY_UNLOCKED = false;
}

// The backup's password dialog is not modal: the user can close the settings window behind it.
// The dialog then goes with the window and nothing is exported.
TEST_F(SettingsExportTest, WindowClosedDuringTheBackupPasswordDialogEndsTheExport) {
    add("alpha", 1767621802);
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "backup.moxubackup";
    Modals modals;
    modals.then(modals.password({}, [&](GtkWidget* dialog) {
        gtk_widget_destroy(ui::settings::settings_window_widget());
        // Whatever the user does in the dialog afterwards starts nothing.
        for (GtkWidget* e : find_all(dialog, "password_dialog_entry")) gtk_entry_set_text(GTK_ENTRY(e), "pw");
        gtk_entry_set_text(GTK_ENTRY(find(dialog, "password_dialog_confirm_entry")), "pw");
        gtk_button_clicked(GTK_BUTTON(find(dialog, "password_dialog_ok_btn")));
    }));
    modals.then(modals.save_as(target));
    modals.then(modals.ok());
    click("btn_backup_export_enc");
    pump();
    ASSERT_EQ(modals.seen().size(), 1u);
    EXPECT_EQ(modals.seen()[0].kind, "password");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(shown_toplevel("password_dialog_window"), nullptr);
}

// The history lock's prompt is not modal either: closing the settings window while it asks ends
// the export, even when the right password is given then.
TEST_F(SettingsExportTest, WindowClosedDuringTheHistoryLockPromptEndsTheExport) {
    add("alpha", 1767621802);
    ASSERT_TRUE(set_tray_password(*settings_, "lock", ""));
    ASSERT_TRUE(settings_->set(kTrayPasswordEnabledKey, "true"));
    TRAY_UNLOCKED = false;
    ctx_.prompt_unlock_clipboard = [] {
        gtk_widget_destroy(ui::settings::settings_window_widget());
        return std::make_unique<WipedText>(std::string("lock"));
    };
    ASSERT_NE(open(), nullptr);
    const auto target = out_ / "h.txt";
    Modals modals;
    modals.then(modals.save_as(target));
    modals.then(modals.ok());
    click("btn_export_txt");
    pump();
    EXPECT_TRUE(modals.seen().empty());
    EXPECT_FALSE(std::filesystem::exists(target));
    TRAY_UNLOCKED = false;
}

// Start-up makes the program's folder the working folder: the choosers start in the user's
// documents folder instead, or in the home folder when there is none.
TEST_F(SettingsExportTest, ChoosersStartInTheDocumentsFolderElseHome) {
    const auto docs = home_.path() / "My Docs";
    std::filesystem::create_directories(docs);
    write_file(home_.config_home() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n");
    ASSERT_NE(open(), nullptr);
    std::vector<std::string> folders;
    auto note_and_cancel = [&](GtkWidget* w) {
        if (!GTK_IS_FILE_CHOOSER(w)) return false;
        // The chooser reads its folder in the background: it names it once it has.
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
        if (!folder) return false;
        folders.push_back(folder);
        g_free(folder);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        return true;
    };
    for (const char* button : {"btn_export_csv", "btn_import_json", "btn_backup_import_enc"}) {
        Modals modals;
        modals.then(note_and_cancel);
        click(button);
        settle(modals);
    }
    std::filesystem::remove(docs);
    Modals modals;
    modals.then(note_and_cancel);
    click("btn_export_json");
    settle(modals);
    EXPECT_EQ(folders, (std::vector<std::string>{docs.string(), docs.string(), docs.string(), home_.path().string()}));
}

// A large import runs on the blocking pool: the window shows how far it got and keeps its export
// and import buttons off meanwhile, and closing the window does not stop the import or its report.
TEST_F(SettingsExportTest, ImportRunsOffTheLoopWithProgressAndOutlivesTheWindow) {
    std::vector<database::ClipboardRow> items;
    for (int i = 0; i < 3000; ++i) {
        ClipboardItem item = ClipboardItem::create("entry " + std::to_string(i), "Windows");
        item.created_at = 1767621802 + i;
        items.emplace_back(i + 1, item);
    }
    const auto file = out_ / "big.json";
    write_file(file, *clipboard_export_to_json(items));
    ASSERT_NE(open(), nullptr);
    Modals modals;
    modals.then(modals.open(file));
    modals.then(modals.ok());
    click("btn_import_json");
    // The chooser has been answered; the rest runs off the loop and reports through it.
    GtkWidget* progress = widget("settings_transfer_progress");
    ASSERT_NE(progress, nullptr);
    ASSERT_TRUE(gtk_widget_get_visible(progress));
    for (const char* name : {"btn_import_json", "btn_export_json", "btn_export_csv", "btn_export_txt",
                             "btn_backup_export_enc", "btn_backup_import_enc"})
        EXPECT_FALSE(gtk_widget_get_sensitive(widget(name))) << name;
    // A second transfer is not started meanwhile.
    click("btn_backup_import_enc");
    EXPECT_EQ(modals.seen().size(), 1u);

    gtk_widget_destroy(ui::settings::settings_window_widget());
    settle(modals);
    ASSERT_EQ(modals.texts().size(), 1u);
    EXPECT_TRUE(modals.texts()[0].starts_with(localization_->t_arg("settings.backup_import_json_success", "3000")))
        << modals.texts()[0];
    EXPECT_EQ(rows().size(), 3000u);

    // The next window starts with its buttons on and no progress shown.
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(gtk_widget_get_sensitive(widget("btn_import_json")));
    EXPECT_FALSE(gtk_widget_get_visible(widget("settings_transfer_progress")));
}

}  // namespace
}  // namespace moxu::test
