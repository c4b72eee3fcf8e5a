#include <gtest/gtest.h>

#include <future>

#include "core/log.h"
#include "support/https_server/https_file_server.h"
#include "ui/wizard/wizard_download.h"
#include "ui/wizard/wizard_fixture.h"

namespace moxu::test {
namespace {
namespace fs = std::filesystem;

const std::string& eng_data() { return debian_traineddata("eng"); }
const std::string& osd_data() { return debian_traineddata("osd"); }

class WizardDownloadTest : public WizardTest {
protected:
    // Serves "/files/<code>.traineddata" from `files`; anything else is 404.
    void serve(const std::map<std::string, std::string>& files) {
        server_ = std::make_unique<HttpsFileServer>();
        for (const auto& [path, body] : files) server_->serve_file(path, body);
        use_base_url(server_->base_url(), server_->client_options());
    }
    void choose_only(std::initializer_list<const char*> codes) {
        for (const char* code : {"eng", "por", "spa", "fra", "deu", "rus", "chi_sim", "jpn"})
            set_check(std::string("wizard_ocr_") + code, false);
        for (const char* code : codes) set_check(std::string("wizard_ocr_") + code, true);
    }
    bool ended() {
        const std::string t = bar_text();
        return t == "Complete" || t == "Error" || t == "Done (warnings)";
    }
    std::string status() { return text("wizard_download_status"); }
    std::vector<std::string> fetched() { return server_->paths(); }
    uintmax_t size_of(const std::string& code) {
        std::error_code ec;
        return fs::file_size(tessdata_ / (code + ".traineddata"), ec);
    }

    std::unique_ptr<HttpsFileServer> server_;
};

TEST_F(WizardDownloadTest, TwoLanguagesAreDownloadedValidatedAndStored) {
    serve({{"/files/eng.traineddata", eng_data()}, {"/files/por.traineddata", osd_data()}});
    log::Capture logs;
    open();
    accept_and_reach_ocr();
    EXPECT_FALSE(visible("wizard_download_row"));
    choose_only({"eng", "por"});
    click("wizard_ocr_download");
    EXPECT_FALSE(sensitive("wizard_ocr_download"));
    EXPECT_EQ(button_label("wizard_ocr_download"), "Downloading…");
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(90)));
    EXPECT_EQ(bar_text(), "Complete");
    EXPECT_EQ(status(), "All models ready");
    EXPECT_TRUE(visible("wizard_download_row"));
    EXPECT_EQ(size_of("eng"), eng_data().size());
    EXPECT_EQ(size_of("por"), osd_data().size());
    EXPECT_EQ(stored("ocr_default_language"), "eng");
    EXPECT_EQ(stored("ocr_secondary_language"), "por");
    EXPECT_EQ(logs.count(log::Level::info, "OCR validation: 'eng' OK"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "OCR validation: 'por' OK"), 1u);
    EXPECT_EQ(fetched(), (std::vector<std::string>{"/files/eng.traineddata", "/files/por.traineddata"}));

    // A file already present and valid is not fetched again.
    open();
    accept_and_reach_ocr();
    EXPECT_EQ(button_label("wizard_ocr_eng"), "[EN]  English (eng)  [ok]");
    choose_only({"eng"});
    click("wizard_ocr_download");
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(bar_text(), "Complete");
    EXPECT_EQ(fetched().size(), 2u);
}

TEST_F(WizardDownloadTest, ATruncatedFileIsFetchedAgain) {
    serve({{"/files/eng.traineddata", eng_data()}});
    fs::create_directories(tessdata_);
    write_file(tessdata_ / "eng.traineddata", eng_data().substr(0, 600000));
    open();
    accept_and_reach_ocr();
    EXPECT_EQ(button_label("wizard_ocr_eng"), "[EN]  English (eng)  [ok]") << "the page goes by size alone";
    choose_only({"eng"});
    click("wizard_ocr_download");
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(bar_text(), "Complete");
    EXPECT_EQ(fetched(), std::vector<std::string>{"/files/eng.traineddata"});
    EXPECT_EQ(size_of("eng"), eng_data().size());
    EXPECT_EQ(stored("ocr_default_language"), "eng");
}

TEST_F(WizardDownloadTest, AFileTesseractRejectsIsAnErrorAndNotStored) {
    serve({{"/files/eng.traineddata", eng_data()}, {"/files/por.traineddata", noise(700000)}});
    ASSERT_TRUE(settings_->set("ocr_secondary_language", "spa"));
    open();
    accept_and_reach_ocr();
    choose_only({"eng", "por"});
    click("wizard_ocr_download");
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(bar_text(), "Error");
    EXPECT_EQ(status(), "Error: Tesseract cannot load the downloaded language data for por");
    EXPECT_FALSE(fs::exists(tessdata_ / "por.traineddata")) << "an unloadable file is not left as installed";
    EXPECT_EQ(stored("ocr_default_language"), "eng") << "the valid choice is stored";
    EXPECT_EQ(stored("ocr_secondary_language"), "spa") << "the rejected one is not";
}

TEST_F(WizardDownloadTest, AMissingFileOnTheServerEndsTheRunWithItsStatus) {
    serve({{"/files/eng.traineddata", eng_data()}});
    open();
    accept_and_reach_ocr();
    choose_only({"eng", "jpn"});
    click("wizard_ocr_download");
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(bar_text(), "Error");
    EXPECT_NE(status().find("404 Not Found for jpn"), std::string::npos) << status();
    EXPECT_EQ(size_of("eng"), eng_data().size()) << "files fetched before the failure stay";
    EXPECT_FALSE(fs::exists(tessdata_ / "jpn.traineddata"));
    EXPECT_FALSE(fs::exists(tessdata_ / "jpn.traineddata.part"));
    EXPECT_EQ(stored("ocr_default_language"), "eng");
}

TEST_F(WizardDownloadTest, FinishWaitsForARunningDownload) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Releaser {
        std::promise<void>& p;
        bool done = false;
        void operator()() {
            if (!done) p.set_value();
            done = true;
        }
        ~Releaser() { (*this)(); }
    } releaser{release};
    serve({{"/files/eng.traineddata", eng_data()}});
    server_->before_reply([released] { released.wait(); });
    open();
    accept_and_reach_ocr();
    choose_only({"eng"});
    click("wizard_ocr_download");
    next_times(3);
    ASSERT_EQ(page(), "page6");
    EXPECT_FALSE(visible("wizard_next_button"));
    EXPECT_FALSE(visible("wizard_finish_button"));
    ASSERT_TRUE(pump_until([&] { return bar_text() == "eng  0%"; }));
    EXPECT_FALSE(visible("wizard_finish_button"));
    releaser();
    ASSERT_TRUE(pump_until([&] { return ended(); }, std::chrono::seconds(60)));
    EXPECT_EQ(bar_text(), "Complete");
    EXPECT_TRUE(visible("wizard_finish_button"));
}

TEST_F(WizardDownloadTest, AThreadThatCannotStartShowsTheErrorAndFinishReturns) {
    auto options = options_;
    options.start_thread = [](std::function<void()>) { return Status(fail("Resource temporarily unavailable")); };
    open(options);
    accept_and_reach_ocr();
    click("wizard_ocr_download");
    next_times(3);
    ASSERT_TRUE(pump_until([&] { return ended(); }));
    EXPECT_EQ(bar_text(), "Error");
    EXPECT_EQ(status(), "Error: Cannot start the download: Resource temporarily unavailable");
    EXPECT_TRUE(visible("wizard_finish_button"));
    EXPECT_FALSE(stored("ocr_default_language"));
}

TEST(WizardDownloadRow, ProgressNeverShowsMoreThanAHundredPercent) {
    ASSERT_TRUE(gtk_ready());
    auto row = ui::wizard::build_download_row();
    GtkWidget* finish = gtk_button_new_with_label("Finish");
    g_object_ref_sink(finish);
    ui::wizard::WizardDownloadState state;
    state.active = true;
    state.label = "chi_sim";
    struct Case {
        double progress;
        const char* text;
        double fraction;
    };
    for (const Case& c : {Case{0.0, "chi_sim  0%", 0.0}, Case{0.424, "chi_sim  42%", 0.424},
                          Case{1.0, "chi_sim  100%", 1.0}, Case{1.7, "chi_sim  100%", 1.0},
                          Case{-0.5, "chi_sim  0%", 0.0}}) {
        state.progress = c.progress;
        EXPECT_TRUE(ui::wizard::render_download_row(state, row, finish, true));
        EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(row.bar)), c.text);
        EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(row.bar)), c.fraction);
        EXPECT_FALSE(gtk_widget_get_visible(finish));
    }
    // Ended with a file that failed validation: warnings, and Finish is back on the last page.
    state.done = true;
    state.success = true;
    state.results = {{"eng", true}, {"fra", false}, {"jpn", false}};
    EXPECT_FALSE(ui::wizard::render_download_row(state, row, finish, true));
    EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(row.bar)), "Done (warnings)");
    EXPECT_EQ(label_text(row.status), "Validation issues: fra, jpn");
    EXPECT_TRUE(gtk_widget_get_visible(finish));
    state.success = false;
    state.error.reset();
    EXPECT_FALSE(ui::wizard::render_download_row(state, row, finish, false));
    EXPECT_EQ(label_text(row.status), "Error: unknown");
    gtk_widget_destroy(row.row);
    g_object_unref(finish);
}

}  // namespace
}  // namespace moxu::test
