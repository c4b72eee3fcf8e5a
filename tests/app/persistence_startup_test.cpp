/*
 * Runs the persistence part of the program's start in a throwaway home folder and checks what it
 * leaves behind. The fixture replaces the outside effects (GTK check, wizard, notifications, OCR
 * language window) with hooks that count or record their calls. Each test prepares files in the
 * data folder, calls run_persistence_startup once or more, then compares the returned context, the
 * stored settings and the captured log. Calls in one test share the home, so whatever one start
 * stores is what the next one finds.
 */
#include "app/persistence_startup.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/time_util.h"
#include "database/analytics_repository.h"
#include "eula/eula.h"
#include "platform/desktop_integration.h"
#include "support/temp_home.h"
#include "telemetry/usage_counters.h"

namespace moxu::app {
namespace {
namespace fs = std::filesystem;
using log::Level;

class PersistenceStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_.env().unset("DBUS_SESSION_BUS_ADDRESS");  // the key protector uses its key file
        hooks_.gtk_available = [] { return true; };
        // Title and body are joined with "|" into one string, so a test can search either part
        // with a single find.
        hooks_.notify = [this](const std::string& title, const std::string& body) {
            notifications_.push_back(title + "|" + body);
        };
        hooks_.open_ocr_language_window = [this](auto, auto) {
            ++language_windows_;
            return ok();
        };
        // The wizard stand-in: the user picks Portuguese texts and OCR and accepts the licence.
        hooks_.run_initial_wizard = [this](std::shared_ptr<database::SettingsRepository> settings, auto, auto) {
            // Counted before the assertions, so a failed write still shows as a wizard run.
            // ASSERT_TRUE needs a function returning void and leaves only this lambda: the start
            // itself goes on after a failure.
            ++wizard_runs_;
            ASSERT_TRUE(settings->set("language", "pt"));
            ASSERT_TRUE(settings->set("ocr_default_language", "por"));
            test::write_file(*eula_marker_path(), "accepted=true\nversion=1.0\ntimestamp=1\n");
        };
    }
    fs::path data() const { return home_.data_home() / "moxu-notes-tray"; }
    // Tells two kinds of absence apart: a failed read fails the test and then reads as nullopt,
    // while a key that is simply not stored gives nullopt without a failure.
    std::optional<std::string> stored(const PersistenceContext& c, std::string_view key) {
        auto v = c.repositories.settings->get(key);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // Brings the home to the state after a finished installation: marker written, one full start
    // done. That start may use the wizard and the language window, so both counters go back to
    // zero and the tests count only their own starts.
    void accept_and_complete() {
        test::write_file(data() / "eula_accepted", "accepted=true\n");
        auto first = run_persistence_startup(hooks_);
        ASSERT_TRUE(first) << first.error().render();
        ASSERT_TRUE(first->repositories.settings->set("wizard_completed", "false"));  // any value counts
        wizard_runs_ = 0;
        language_windows_ = 0;
    }

    test::TempHome home_;
    PersistenceHooks hooks_;
    int wizard_runs_ = 0;
    int language_windows_ = 0;
    std::vector<std::string> notifications_;
};

TEST_F(PersistenceStartupTest, FirstStartRunsTheWizardSeedsAroundItsChoicesAndFollowsAutostart) {
    log::Capture logs;
    auto context = run_persistence_startup(hooks_);
    ASSERT_TRUE(context) << context.error().render();
    EXPECT_EQ(wizard_runs_, 1);
    EXPECT_EQ(logs.count(Level::info, "EULA not yet accepted — showing wizard for EULA acceptance"), 1u);
    EXPECT_EQ(logs.count(Level::info, "Showing initial wizard (first_run=true, needs_eula=true)"), 1u);
    EXPECT_EQ(stored(*context, "wizard_completed"), "true");

    // The wizard's choices survive the seeding; every other key gets its default.
    EXPECT_EQ(stored(*context, "language"), "pt");
    EXPECT_EQ(stored(*context, "ocr_default_language"), "por");
    EXPECT_EQ(stored(*context, "server_port"), "8889");
    EXPECT_EQ(stored(*context, "clipboard_history_max_items"), "100");
    EXPECT_TRUE(stored(*context, "install_defaults_seeded"));
    EXPECT_EQ(context->settings.language, Language::Portuguese) << "loaded after the wizard";

    // No autostart entry in this home: the setting (default on) follows it to off.
    EXPECT_FALSE(context->settings.start_with_windows);
    EXPECT_EQ(stored(*context, "start_with_windows"), "false");
    EXPECT_EQ(logs.count(Level::info, "Syncing autostart setting: true -> false"), 1u);

    database::AnalyticsRepository counters(
        database::DatabaseService::open_with({.data_folder = data()})->connection());
    auto installed = counters.get_meta("installed_at");
    // The lookup must have succeeded and the row must exist before the double dereference below.
    ASSERT_TRUE(installed && *installed);
    EXPECT_EQ(**installed, telemetry::utc_date_text(unix_now()));
    EXPECT_TRUE(notifications_.empty());
}

TEST_F(PersistenceStartupTest, SecondStartSeedsNothingAndKeepsTheStoredSettings) {
    ASSERT_TRUE(run_persistence_startup(hooks_));
    // One .traineddata file satisfies the OCR check; without it the second start would offer the
    // language window and the zero at the end would not hold.
    test::write_file(data() / "tessdata" / "eng.traineddata", "x");
    // Created after the first start, so the counts cover the second one alone.
    log::Capture logs;
    auto second = run_persistence_startup(hooks_);
    ASSERT_TRUE(second) << second.error().render();
    // The counter is not reset between the starts: 1 means that only the first ran the wizard.
    EXPECT_EQ(wizard_runs_, 1);
    EXPECT_EQ(logs.count_containing(Level::info, "Fresh install"), 0u);
    EXPECT_EQ(logs.count(Level::info, "Autostart setting already in sync: false"), 1u);
    EXPECT_EQ(second->settings.ocr_default_language, "por");
    EXPECT_EQ(second->localization->current_language(), Language::Portuguese);
    EXPECT_EQ(language_windows_, 0);
}

TEST_F(PersistenceStartupTest, FirstRunWithoutGtkFailsBeforeAnythingRuns) {
    hooks_.gtk_available = [] { return false; };
    auto context = run_persistence_startup(hooks_);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message(), kWizardNeedsGtk);
    EXPECT_EQ(wizard_runs_, 0);
}

TEST_F(PersistenceStartupTest, MissingLicenceMarkerRunsTheWizardAgain) {
    ASSERT_TRUE(run_persistence_startup(hooks_));
    // Only the marker goes. The database keeps wizard_completed, which is why the log says
    // first_run=false with needs_eula=true.
    fs::remove(data() / "eula_accepted");
    log::Capture logs;
    ASSERT_TRUE(run_persistence_startup(hooks_));
    EXPECT_EQ(wizard_runs_, 2);
    EXPECT_EQ(logs.count(Level::info, "Showing initial wizard (first_run=false, needs_eula=true)"), 1u);
}

TEST_F(PersistenceStartupTest, OcrDataCheckOffersTheWindowUnlessADataFileExists) {
    accept_and_complete();
    // One file to place in tessdata and the number of window offers expected; a null name leaves
    // the folder missing.
    struct Case {
        const char* file;
        int windows;
    };
    // The extension is matched by exact case, so eng.TRAINEDDATA still brings the window. The
    // files are empty, so the name alone decides.
    for (const Case& c : {Case{nullptr, 1}, Case{"eng.TRAINEDDATA", 1}, Case{"notes.txt", 1}, Case{"eng.traineddata", 0}}) {
        // Emptied every round, or a file from an earlier row would still lie beside the new one.
        fs::remove_all(data() / "tessdata");
        if (c.file) test::write_file(data() / "tessdata" / c.file, "");
        language_windows_ = 0;
        ASSERT_TRUE(run_persistence_startup(hooks_));
        EXPECT_EQ(language_windows_, c.windows) << (c.file ? c.file : "no folder");
        EXPECT_EQ(wizard_runs_, 0);
    }
}

TEST_F(PersistenceStartupTest, AutostartEntryTurnsTheSettingOn) {
    accept_and_complete();
    // The start inside accept_and_complete found no entry and stored "false", so the "true" below
    // can only come from this one.
    ASSERT_TRUE(platform::enable_start_with_login("/usr/bin/moxu-notes-tray"));
    log::Capture logs;
    auto context = run_persistence_startup(hooks_);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->settings.start_with_windows);
    EXPECT_EQ(stored(*context, "start_with_windows"), "true");
    EXPECT_EQ(logs.count(Level::info, "Autostart setting synced with installer"), 1u);
}

TEST_F(PersistenceStartupTest, RegisteredOpenWithIsRepointedAtThisProgram) {
    accept_and_complete();
    hooks_.executable = [] { return std::optional<fs::path>("/opt/moxu/moxu-notes-tray"); };
    // This capture spans both starts below. The zero is checked before the registration, so the
    // single repair line belongs to the second start.
    log::Capture logs;
    ASSERT_TRUE(run_persistence_startup(hooks_));
    EXPECT_EQ(logs.count_containing(Level::info, "'Open With' re-registered"), 0u) << "not registered: no repair";

    ASSERT_TRUE(platform::register_open_with("/old/place/moxu-notes-tray"));
    ASSERT_TRUE(run_persistence_startup(hooks_));
    EXPECT_EQ(logs.count(Level::info, "✅ 'Open With' re-registered → /opt/moxu/moxu-notes-tray"), 1u);
    EXPECT_NE(test::read_file(*platform::open_with_entry_path()).find("/opt/moxu/moxu-notes-tray"), std::string::npos);
}

TEST_F(PersistenceStartupTest, ADatabaseMovedAsideIsNamedInANotification) {
    accept_and_complete();
    // A database that the key no longer opens.
    for (const char* f : {"moxu.db", "moxu.db-wal", "moxu.db-shm"}) fs::remove(data() / f);
    // 4096 bytes of 'z' have no SQLite header and decrypt to nothing usable. The -wal and -shm
    // files went too, so no old journal is paired with the new file.
    test::write_file(data() / "moxu.db", std::string(4096, 'z'));
    ASSERT_TRUE(run_persistence_startup(hooks_));
    ASSERT_EQ(notifications_.size(), 1u);
    // Only the beginning of the new name is compared, since a varying ending follows the last dot.
    EXPECT_NE(notifications_[0].find((data() / "moxu.db.unreadable.").string()), std::string::npos) << notifications_[0];
}

}  // namespace
}  // namespace moxu::app
