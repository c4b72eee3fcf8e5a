#include <gtest/gtest.h>

#include <set>

#include "core/log.h"
#include "eula/eula.h"
#include "platform/desktop_integration.h"
#include "ui/main_loop.h"
#include "ui/wizard/wizard_fixture.h"
#include "ui/wizard/wizard_pages.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu::test {
namespace {
namespace fs = std::filesystem;
using ui::wizard::WizardLaunch;

bool has_class(GtkWidget* widget, const char* name) {
    return gtk_style_context_has_class(gtk_widget_get_style_context(widget), name);
}

TEST_F(WizardTest, NavigationFollowsTheStepsAndTheLicence) {
    log::Capture logs;
    open();
    EXPECT_EQ(page(), "page0");
    EXPECT_EQ(text("wizard_step_indicator"), "Step 1 of 7");
    EXPECT_FALSE(sensitive("wizard_back_button"));
    EXPECT_TRUE(sensitive("wizard_next_button"));
    EXPECT_FALSE(visible("wizard_finish_button"));
    EXPECT_EQ(button_label("wizard_next_button"), "Next  >");

    // The licence page holds Next until the box is on; Back returns to a usable language page.
    click("wizard_next_button");
    EXPECT_EQ(stored("language"), "en");
    EXPECT_EQ(page(), "page1");
    EXPECT_FALSE(sensitive("wizard_next_button"));
    EXPECT_TRUE(sensitive("wizard_back_button"));
    click("wizard_next_button");
    EXPECT_EQ(page(), "page1") << "an insensitive Next does nothing";
    set_check("wizard_licence_check", true);
    EXPECT_TRUE(sensitive("wizard_next_button"));
    set_check("wizard_licence_check", false);
    EXPECT_FALSE(sensitive("wizard_next_button"));
    set_check("wizard_licence_check", true);
    click("wizard_back_button");
    EXPECT_EQ(page(), "page0");
    EXPECT_TRUE(sensitive("wizard_next_button"));
    EXPECT_FALSE(sensitive("wizard_back_button"));
    click("wizard_next_button");
    EXPECT_TRUE(checked("wizard_licence_check")) << "the box stays on when the language did not change";
    EXPECT_TRUE(sensitive("wizard_next_button"));
    EXPECT_FALSE(fs::exists(*eula_marker_path())) << "nothing is accepted before Next on the licence page";

    click("wizard_next_button");
    EXPECT_EQ(read_file(*eula_marker_path()), "accepted=true\nversion=1.0\ntimestamp=1700000000\n");
    EXPECT_EQ(logs.count(log::Level::info, "EULA accepted — marker written to " + eula_marker_path()->string()), 1u);

    // What each step offers once the licence is accepted, moving forward.
    struct Row {
        const char* page;
        const char* indicator;
        bool back;
        bool next_visible;
        bool finish_visible;
    };
    const Row forward[] = {
        {"page2", "Step 3 of 7", false, true, false}, {"page3", "Step 4 of 7", true, true, false},
        {"page4", "Step 5 of 7", true, true, false},  {"page5", "Step 6 of 7", true, true, false},
        {"page6", "Step 7 of 7", true, false, true},
    };
    for (size_t i = 0; i < std::size(forward); ++i) {
        if (i > 0) click("wizard_next_button");
        const Row& r = forward[i];
        SCOPED_TRACE(r.page);
        EXPECT_EQ(page(), r.page);
        EXPECT_EQ(text("wizard_step_indicator"), r.indicator);
        EXPECT_EQ(sensitive("wizard_back_button"), r.back);
        EXPECT_EQ(visible("wizard_next_button"), r.next_visible);
        EXPECT_EQ(visible("wizard_finish_button"), r.finish_visible);
    }
    click("wizard_next_button");
    EXPECT_EQ(page(), "page6") << "Next never goes past the last step";

    // Sidebar: steps before the current one are done, the current one is active.
    EXPECT_TRUE(has_class(w("wizard_step_0"), "wiz-step-done-eb"));
    EXPECT_TRUE(has_class(w("wizard_step_name_5"), "wiz-step-done"));
    EXPECT_TRUE(has_class(w("wizard_step_6"), "wiz-step-active-eb"));
    EXPECT_TRUE(has_class(w("wizard_step_name_6"), "wiz-step-active"));
    EXPECT_FALSE(has_class(w("wizard_step_6"), "wiz-step-inactive-eb"));

    // Backwards: Finish goes, Next comes back; the accepted licence and the language page stay
    // out of reach.
    click("wizard_back_button");
    EXPECT_EQ(page(), "page5");
    EXPECT_TRUE(visible("wizard_next_button"));
    EXPECT_FALSE(visible("wizard_finish_button"));
    EXPECT_TRUE(has_class(w("wizard_step_6"), "wiz-step-inactive-eb"));
    click("wizard_back_button");
    click("wizard_back_button");
    EXPECT_EQ(page(), "page3");
    EXPECT_TRUE(sensitive("wizard_back_button"));
    click("wizard_back_button");
    EXPECT_EQ(page(), "page2");
    EXPECT_FALSE(sensitive("wizard_back_button"));
    click("wizard_back_button");
    EXPECT_EQ(page(), "page2");
    EXPECT_TRUE(exits_.empty());
}

TEST_F(WizardTest, TheDesktopChecksWriteAndRemoveTheirEntries) {
    open();
    accept_and_reach_ocr();
    click("wizard_next_button");
    ASSERT_EQ(page(), "page4");
    EXPECT_TRUE(checked("wizard_desktop_launcher"));
    EXPECT_TRUE(checked("wizard_start_at_login"));
    EXPECT_FALSE(fs::exists(*platform::desktop_launcher_entry_path())) << "nothing before the user moves on";
    click("wizard_next_button");
    const std::string launcher = read_file(*platform::desktop_launcher_entry_path());
    EXPECT_NE(launcher.find("Exec=\"" + exe_.string() + "\"\n"), std::string::npos) << launcher;
    EXPECT_TRUE(platform::is_start_with_login_enabled().value_or(false));
    EXPECT_NE(read_file(*platform::start_with_login_entry_path()).find("--minimized"), std::string::npos);

    click("wizard_back_button");
    set_check("wizard_desktop_launcher", false);
    set_check("wizard_start_at_login", false);
    click("wizard_next_button");
    EXPECT_FALSE(fs::exists(*platform::desktop_launcher_entry_path()));
    EXPECT_FALSE(platform::is_start_with_login_enabled().value_or(true));
}

TEST_F(WizardTest, RunAgainItsDesktopChecksStartFromTheEntriesAndTheSettingFollows) {
    ASSERT_TRUE(write_eula_marker(*eula_marker_path(), 1700000000));
    auto options = options_;
    options.launch = ui::wizard::WizardLaunch::from_settings;
    const auto reach_desktop_page = [&] {
        open(options);
        next_times(4);
        ASSERT_EQ(page(), "page4");
    };

    // Start at login was turned off in the settings: running the wizard again keeps it off.
    ASSERT_TRUE(settings_->set("start_with_windows", "false"));
    reach_desktop_page();
    EXPECT_FALSE(checked("wizard_desktop_launcher"));
    EXPECT_FALSE(checked("wizard_start_at_login"));
    click("wizard_next_button");
    EXPECT_FALSE(platform::is_start_with_login_enabled().value_or(true));
    EXPECT_FALSE(fs::exists(*platform::desktop_launcher_entry_path()));
    EXPECT_EQ(stored("start_with_windows"), "false");

    // Turned on here, the setting says so too, for the settings window and the next start.
    click("wizard_back_button");
    set_check("wizard_start_at_login", true);
    click("wizard_next_button");
    EXPECT_TRUE(platform::is_start_with_login_enabled().value_or(false));
    EXPECT_EQ(stored("start_with_windows"), "true");

    // The next run shows the entry that is there.
    reach_desktop_page();
    EXPECT_TRUE(checked("wizard_start_at_login"));
    EXPECT_FALSE(checked("wizard_desktop_launcher"));
    set_check("wizard_start_at_login", false);
    click("wizard_next_button");
    EXPECT_FALSE(platform::is_start_with_login_enabled().value_or(true));
    EXPECT_EQ(stored("start_with_windows"), "false");
}

// Runs the wizard's nested loop with `act` called once it is up; true when run() returned.
bool run_with(ui::wizard::InitialWizard& wizard, std::function<void()> act) {
    bool returned = false;
    ui::idle_once(std::move(act));
    // A bound in case the wizard never quits: the test fails instead of hanging.
    const guint guard = g_timeout_add_seconds(20, [](gpointer w) {
        gtk_button_clicked(GTK_BUTTON(ui::find_widget(static_cast<GtkWidget*>(w), "wizard_finish_button")));
        return G_SOURCE_REMOVE;
    }, wizard.window());
    wizard.run();
    returned = true;
    g_source_remove(guard);
    return returned;
}

void send_delete(GtkWidget* window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    gboolean handled = FALSE;
    g_signal_emit_by_name(window, "delete-event", event, &handled);
    gdk_event_free(event);
}

TEST_F(WizardTest, ClosingBeforeAcceptanceEndsOnlyTheFirstRun) {
    // First run, language page: the header's close does nothing, the window's close ends the
    // program with 0 and writes no marker.
    open();
    click("wizard_close_button");
    pump();
    EXPECT_TRUE(exits_.empty());
    EXPECT_TRUE(gtk_widget_get_visible(wizard_->window()));
    send_delete(wizard_->window());
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(*eula_marker_path()));

    // The same on the licence page.
    exits_.clear();
    click("wizard_next_button");
    send_delete(wizard_->window());
    EXPECT_EQ(exits_, std::vector<int>{0});

    // Opened from the settings, the close just returns.
    exits_.clear();
    auto options = options_;
    options.launch = WizardLaunch::from_settings;
    open(options);
    GtkWidget* window = wizard_->window();
    EXPECT_TRUE(run_with(*wizard_, [window] { send_delete(window); }));
    EXPECT_TRUE(exits_.empty());
    EXPECT_FALSE(gtk_widget_get_visible(window));
}

TEST_F(WizardTest, AfterAcceptanceClosingIsFinish) {
    open();
    click("wizard_next_button");
    set_check("wizard_licence_check", true);
    click("wizard_next_button");
    ASSERT_TRUE(is_eula_accepted());
    GtkWidget* close = w("wizard_close_button");
    EXPECT_TRUE(run_with(*wizard_, [close] { gtk_button_clicked(GTK_BUTTON(close)); }));
    GtkWidget* window = wizard_->window();
    EXPECT_TRUE(run_with(*wizard_, [window] { send_delete(window); }));
    EXPECT_TRUE(exits_.empty());

    // A wizard opened again with the agreement accepted: the box is on, and Back cannot
    // reach the licence or language page from the welcome page.
    open();
    EXPECT_FALSE(sensitive("wizard_back_button"));
    click("wizard_next_button");
    EXPECT_TRUE(checked("wizard_licence_check"));
    EXPECT_TRUE(sensitive("wizard_next_button"));
    EXPECT_FALSE(sensitive("wizard_back_button"));
    click("wizard_next_button");
    click("wizard_back_button");
    EXPECT_EQ(page(), "page2");
}

TEST_F(WizardTest, ChangingTheLanguageRebuildsTheLaterPages) {
    open();
    const std::string english_licence = [&] {
        GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("wizard_licence_text")));
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        gchar* raw = gtk_text_buffer_get_text(b, &s, &e, FALSE);
        std::string out(raw);
        g_free(raw);
        return out;
    }();
    set_check("wizard_language_de", true);
    click("wizard_next_button");
    EXPECT_EQ(stored("language"), "de");
    EXPECT_EQ(texts_->current_language(), Language::German);
    EXPECT_EQ(page(), "page1");
    EXPECT_EQ(text("wizard_step_indicator"), texts_->t_args("wizard.step_of", {"2", "7"}));
    EXPECT_EQ(button_label("wizard_next_button"), texts_->t("wizard.next"));
    EXPECT_EQ(button_label("wizard_back_button"), texts_->t("wizard.back"));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(w("wizard_licence_check"))), texts_->t("wizard.eula.agree_checkbox"));
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("wizard_licence_text")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar* german = gtk_text_buffer_get_text(b, &s, &e, FALSE);
    // Compared as flags: a failure must not print whole agreements.
    EXPECT_TRUE(german == std::string(licence_text(Language::German)));
    EXPECT_TRUE(german != english_licence);
    g_free(german);
    EXPECT_EQ(text("wizard_step_name_1"), "License") << "the sidebar is not translated";

    // The stored language opens the next wizard in German, its buttons too.
    open();
    EXPECT_TRUE(checked("wizard_language_de"));
    EXPECT_FALSE(checked("wizard_language_en"));
    EXPECT_EQ(button_label("wizard_next_button"), texts_->t("wizard.next"));
    EXPECT_EQ(button_label("wizard_back_button"), texts_->t("wizard.back"));
    EXPECT_EQ(button_label("wizard_finish_button"), texts_->t("wizard.finish"));
}

TEST_F(WizardTest, TheLanguageRadiosFillRowsOfThree) {
    open();
    const char* codes[] = {"en", "pt", "es", "fr", "de", "ru", "zh"};
    for (int i = 0; i < 7; ++i) {
        GtkWidget* radio = w(std::string("wizard_language_") + codes[i]);
        int left = -1, top = -1;
        gtk_container_child_get(GTK_CONTAINER(gtk_widget_get_parent(radio)), radio, "left-attach", &left, "top-attach",
                                &top, nullptr);
        EXPECT_EQ(left, i % 3) << codes[i];
        EXPECT_EQ(top, i / 3) << codes[i];
    }
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(w("wizard_language_zh"))), std::string("[ZH]  Zhongwen"));
}

// Every label and button text in a widget tree, with the name of its nearest named ancestor.
void collect_texts(GtkWidget* widget, std::vector<std::pair<std::string, std::string>>& out, std::string owner = "") {
    const std::string name = gtk_widget_get_name(widget);
    if (name.rfind("wizard_", 0) == 0) owner = name;
    if (GTK_IS_LABEL(widget)) out.emplace_back(owner, gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        std::vector<GtkWidget*> kids;
        gtk_container_forall(GTK_CONTAINER(widget), [](GtkWidget* c, gpointer v) {
            static_cast<std::vector<GtkWidget*>*>(v)->push_back(c);
        }, &kids);
        for (GtkWidget* k : kids) collect_texts(k, out, owner);
    }
}

TEST_F(WizardTest, EveryPageRendersInEveryLanguageWithNoEmptyLabel) {
    for (Language language : kAllLanguages) {
        SCOPED_TRACE(std::string(language_code(language)));
        ASSERT_TRUE(settings_->set("language", language_code(language)));
        open();
        EXPECT_TRUE(checked("wizard_language_" + std::string(language_code(language))));
        for (int step = 0; step < 7; ++step) {
            GtkWidget* page = w("wizard_page_" + std::to_string(step));
            gtk_stack_set_visible_child(GTK_STACK(w("wizard_stack")), page);
            pump_until([&] { return gtk_widget_get_mapped(page); });
            EXPECT_TRUE(gtk_widget_get_mapped(page)) << step;
            std::vector<std::pair<std::string, std::string>> texts;
            collect_texts(page, texts);
            EXPECT_GE(texts.size(), 3u) << step;
            for (const auto& [owner, t] : texts) {
                std::string trimmed = t;
                trimmed.erase(0, trimmed.find_first_not_of(" \n"));
                EXPECT_FALSE(trimmed.empty()) << "step " << step << ", empty label in " << owner;
                EXPECT_EQ(trimmed.find("wizard."), std::string::npos) << "untranslated key: " << t;
            }
        }
        const std::string licence = [&] {
            GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("wizard_licence_text")));
            GtkTextIter s, e;
            gtk_text_buffer_get_bounds(b, &s, &e);
            gchar* raw = gtk_text_buffer_get_text(b, &s, &e, FALSE);
            std::string out(raw);
            g_free(raw);
            return out;
        }();
        EXPECT_TRUE(licence == std::string(licence_text(language)));
    }
}

TEST(LicenceTexts, SevenNonTrivialTextsThatDifferAndNameWhatHappensToTheData) {
    std::set<std::string> seen;
    for (Language language : kAllLanguages) {
        const std::string text(licence_text(language));
        SCOPED_TRACE(std::string(language_code(language)));
        EXPECT_GT(text.size(), 6000u);
        EXPECT_EQ(text.rfind("MOXU NOTES TRAY — ", 0), 0u);
        EXPECT_TRUE(g_utf8_validate(text.data(), gssize(text.size()), nullptr));
        for (const char* fact : {"SQLCipher", "HTTPS", "8889", "SHA-256", "Tesseract", "══", "10."})
            EXPECT_NE(text.find(fact), std::string::npos) << fact;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 7u);
}

TEST_F(WizardTest, TheActiveStepMarkCycles) {
    open();
    GtkWidget* mark = w("wizard_step_mark_0");
    std::vector<std::string> marks;
    ASSERT_TRUE(pump_until(
        [&] {
            const std::string m = label_text(mark);
            if (marks.empty() || marks.back() != m) marks.push_back(m);
            return marks.size() >= 4;
        },
        std::chrono::seconds(10)));
    // Any four consecutive marks of "*", "**", "***", "**", "*" (the first may be the blank).
    const std::vector<std::string> cycle = {"*", "**", "***", "**", "*", "**", "***", "**"};
    auto tail = std::vector<std::string>(marks.end() - 3, marks.end());
    bool found = false;
    for (size_t i = 0; i + 3 <= cycle.size(); ++i)
        found |= std::equal(tail.begin(), tail.end(), cycle.begin() + long(i));
    EXPECT_TRUE(found) << marks[0] << "|" << marks[1] << "|" << marks[2] << "|" << marks[3];
}

TEST_F(WizardTest, TheOcrPageShowsSizesInstalledFilesAndTotals) {
    fs::create_directories(tessdata_);
    write_file(tessdata_ / "deu.traineddata", std::string(600000, 'x'));
    write_file(tessdata_ / "fra.traineddata", std::string(300000, 'x'));
    open();
    EXPECT_EQ(button_label("wizard_ocr_eng"), "[EN]  English (eng)  (23 MB)");
    EXPECT_EQ(button_label("wizard_ocr_deu"), "[DE]  German (deu)  [ok]");
    EXPECT_EQ(button_label("wizard_ocr_fra"), "[FR]  French (fra)  (14 MB)");
    EXPECT_EQ(button_label("wizard_ocr_chi_sim"), "[ZH]  Chinese Simplified  (43 MB)");
    EXPECT_TRUE(checked("wizard_ocr_eng"));
    EXPECT_TRUE(checked("wizard_ocr_deu"));
    EXPECT_FALSE(checked("wizard_ocr_fra"));
    EXPECT_EQ(text("wizard_ocr_total"), "Total: 38 MB");
    EXPECT_EQ(button_label("wizard_ocr_download"), "Download  (38 MB)");
    for (const char* code : {"eng", "por", "spa", "fra", "deu", "rus", "chi_sim", "jpn"})
        set_check(std::string("wizard_ocr_") + code, false);
    EXPECT_EQ(text("wizard_ocr_total"), "Total: 0 MB");
    EXPECT_EQ(button_label("wizard_ocr_download"), "Download  (0 MB)");
    click("wizard_ocr_download");
    EXPECT_TRUE(sensitive("wizard_ocr_download")) << "nothing chosen: nothing starts";
    set_check("wizard_ocr_chi_sim", true);
    EXPECT_EQ(text("wizard_ocr_total"), "Total: 43 MB");
}

TEST_F(WizardTest, LinksAndStoreButtonsOpenTheirAddresses) {
    open();
    gboolean handled = FALSE;
    g_signal_emit_by_name(w("wizard_tutorial_link"), "activate-link", ui::wizard::kTutorialAddress, &handled);
    EXPECT_TRUE(handled);
    click("wizard_android_store");
    click("wizard_android_apk");
    EXPECT_EQ(opened_, (std::vector<std::string>{ui::wizard::kTutorialAddress, ui::wizard::kStoreAddress,
                                                 ui::wizard::kDownloadAddress}));
    EXPECT_NE(label_text(children(w("wizard_gif_slot"))[0]).find("GIF: wizard-welcome.gif"), std::string::npos);
}

}  // namespace
}  // namespace moxu::test
