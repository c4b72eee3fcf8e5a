#include "ocr/ui/ocr_language_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/log.h"
#include "core/runtime.h"
#include "database/ocr_language_repo.h"
#include "database/repository_fixture.h"
#include "support/gtk_test.h"
#include "support/https_server/https_file_server.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::HttpsFileServer;

GtkWidget* find_window() {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        if (std::string_view(gtk_widget_get_name(GTK_WIDGET(it->data))) == "ocr_language_window")
            found = GTK_WIDGET(it->data);
    }
    g_list_free(all);
    return found;
}

class OcrLanguageWindowTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        repo_ = std::make_shared<database::OcrLanguageRepo>(connection_);
        localization_ = *LocalizationManager::create(Language::English);
        fs::create_directories(tessdata_);
    }
    void TearDown() override {
        while (GtkWidget* w = find_window()) gtk_widget_destroy(w);
        test::pump();
    }

    void open(const HttpsFileServer& server, std::function<void()> on_closed = {}) {
        OCRLanguageService::Options options;
        options.tessdata_path = tessdata_;
        options.base_url = server.base_url();
        options.http = server.client_options();
        auto service = OCRLanguageService::create(options);
        ASSERT_TRUE(service);
        (*service)->set_repository(repo_);
        auto opened = ocr_language_window::open(*service, localization_, std::move(on_closed));
        ASSERT_TRUE(opened) << opened.error().render();
        window_ = find_window();
        ASSERT_NE(window_, nullptr);
        ASSERT_TRUE(test::pump_until([&] { return test::children(w("ocr_languages_list")).size() == 6; }));
    }

    GtkWidget* w(const std::string& name) { return test::find(window_, name); }
    std::string status() { return test::label_text(w("ocr_status_label")); }
    bool installed_row(const std::string& code) {
        return w("ocr_installed_label_" + code) && w("ocr_remove_button_" + code) && !w("ocr_download_button_" + code);
    }
    bool download_row(const std::string& code) {
        return w("ocr_download_button_" + code) && !w("ocr_remove_button_" + code) && !w("ocr_installed_label_" + code);
    }
    void click(const std::string& name) {
        GtkWidget* button = w(name);
        ASSERT_NE(button, nullptr) << name;
        gtk_button_clicked(GTK_BUTTON(button));
    }
    int64_t rows(const std::string& code) {
        return scalar("SELECT COUNT(*) FROM ocr_languages WHERE code = '" + code + "'");
    }
    void install(const std::string& code, size_t bytes) {
        std::ofstream(tessdata_ / (code + ".traineddata")) << std::string(bytes, 'x');
    }

    log::Capture logs_;
    Runtime rt_{2, 2};
    fs::path tessdata_ = home_.path() / "tessdata";
    std::shared_ptr<database::OcrLanguageRepo> repo_;
    std::shared_ptr<LocalizationManager> localization_;
    GtkWidget* window_ = nullptr;
};

TEST(OcrLanguageSizes, FormatsBytesByTheirUnit) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},       {1024, "1.00 KB"},          {4945000, "4.72 MB"},
        {3100000, "2.96 MB"}, {25000000, "23.84 MB"}, {1073741824, "1.00 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(ocr_language_window::format_size(bytes), text) << bytes;
}

TEST_F(OcrLanguageWindowTest, RowsShowWhatIsInstalled) {
    install("eng", 1000);
    ASSERT_TRUE(repo_->mark_installed({"eng", "English", "eng.traineddata", "", 1000}));
    HttpsFileServer server;
    open(server);

    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_)), "🔍 OCR Language Manager");
    EXPECT_TRUE(installed_row("eng"));
    EXPECT_EQ(test::label_text(w("ocr_installed_label_eng")), "✅ Installed");
    for (const char* code : {"por", "spa", "fra", "rus", "chi_sim"}) EXPECT_TRUE(download_row(code)) << code;
    EXPECT_EQ(test::label_text(w("ocr_language_info_por")), "por • 2.96 MB");
    EXPECT_EQ(test::label_text(w("ocr_language_name_chi_sim")), "Chinese Simplified");
    EXPECT_FALSE(gtk_widget_get_visible(w("ocr_progress_bar")));
    EXPECT_FALSE(gtk_widget_get_visible(w("ocr_status_label")));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OcrLanguageWindowTest, DownloadShowsProgressWritesFileAndRowAndRebuildsTheRow) {
    const std::string& body = test::debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/por.traineddata", body);
    open(server);

    click("ocr_download_button_por");
    EXPECT_EQ(status(), "Downloading Portuguese...");
    EXPECT_TRUE(gtk_widget_get_visible(w("ocr_progress_bar")));
    ASSERT_TRUE(test::pump_until([&] { return installed_row("por"); }, 20s));

    EXPECT_EQ(status(), "Language Portuguese downloaded and installed successfully!");
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w("ocr_progress_bar"))), 1.0);
    EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w("ocr_progress_bar"))), "100%");
    EXPECT_EQ(fs::file_size(tessdata_ / "por.traineddata"), body.size());
    EXPECT_EQ(rows("por"), 1);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OcrLanguageWindowTest, FailedDownloadShowsTheErrorAndLeavesNothing) {
    HttpsFileServer server;
    open(server);

    click("ocr_download_button_spa");
    ASSERT_TRUE(test::pump_until([&] { return status().rfind("Error", 0) == 0; }, 20s));
    EXPECT_EQ(status(), "Error downloading Spanish: Download failed with status: 404 Not Found");
    EXPECT_NE(std::string(gtk_label_get_label(GTK_LABEL(w("ocr_status_label")))).find("color='red'"), std::string::npos);
    EXPECT_TRUE(download_row("spa"));
    EXPECT_TRUE(gtk_widget_get_sensitive(w("ocr_download_button_spa")));
    EXPECT_TRUE(fs::is_empty(tessdata_));
    EXPECT_EQ(rows("spa"), 0);
}

TEST_F(OcrLanguageWindowTest, RemovalDeletesTheFileAndRebuildsTheRow) {
    install("eng", 1000);
    ASSERT_TRUE(repo_->mark_installed({"eng", "English", "eng.traineddata", "", 1000}));
    HttpsFileServer server;
    open(server);

    click("ocr_remove_button_eng");
    EXPECT_EQ(status(), "Removing eng...");
    ASSERT_TRUE(test::pump_until([&] { return download_row("eng"); }, 20s));
    EXPECT_EQ(status(), "✓ eng removed");
    EXPECT_FALSE(fs::exists(tessdata_ / "eng.traineddata"));
    EXPECT_EQ(rows("eng"), 0);
}

TEST_F(OcrLanguageWindowTest, ClosingCallsTheCallbackAndLetsARunningDownloadFinish) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const std::string& body = test::debian_traineddata("eng");
    HttpsFileServer server;
    server.serve_file("/files/fra.traineddata", body);
    server.before_reply([released] { released.wait(); });
    int closed = 0;
    open(server, [&] { ++closed; });

    click("ocr_download_button_fra");
    ASSERT_TRUE(test::pump_until([&] { return server.requests().size() == 1; }));
    click("ocr_close_button");
    ASSERT_TRUE(test::pump_until([] { return find_window() == nullptr; }));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(logs_.count(log::Level::info, "✅ OCR Language Manager window closed"), 1u);

    release.set_value();
    EXPECT_TRUE(test::pump_until([&] { return rows("fra") == 1; }, 20s));
    test::pump_until([] { return false; }, 200ms);  // the completion runs against no window
    EXPECT_EQ(fs::file_size(tessdata_ / "fra.traineddata"), body.size());
}

}  // namespace
}  // namespace moxu
