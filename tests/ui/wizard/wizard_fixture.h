#pragma once

// A setup wizard over a real encrypted database in a temporary home, its OCR language service
// pointed at a folder of that home, driven through its widgets.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "support/gtk_test.h"
#include "ui/wizard/initial_wizard.h"

namespace moxu::test {

inline constexpr const char* kDebianTessdataFolder = "/usr/share/tesseract-ocr/5/tessdata";

inline std::string read_binary(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WizardTest : public RepositoryTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_ready());
        RepositoryTest::SetUp();
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        texts_ = *LocalizationManager::create(Language::English);
        tessdata_ = home_.data_home() / "moxu-notes-tray" / "tessdata";
        exe_ = home_.path() / "opt" / "moxu-notes-tray";
        options_.exit_process = [this](int code) { exits_.push_back(code); };
        options_.executable = [this] { return std::optional(exe_); };
        options_.open_uri = [this](const std::string& uri) { opened_.push_back(uri); };
        options_.assets_folder = home_.path() / "assets";
        options_.unix_now = [] { return int64_t(1700000000); };
        use_base_url("https://127.0.0.1:9/files/");
    }
    void TearDown() override {
        wizard_.reset();
        pump();
    }

    void use_base_url(const std::string& url, HttpClientOptions http = {}) {
        OCRLanguageService::Options o;
        o.tessdata_path = tessdata_;
        o.base_url = url;
        o.http = std::move(http);
        ocr_ = *OCRLanguageService::create(o);
    }

    void open(ui::wizard::WizardOptions options) {
        wizard_ = ui::wizard::InitialWizard::create(settings_, ocr_, texts_, std::move(options));
        gtk_widget_show(wizard_->window());
        pump();
    }
    void open() { open(options_); }

    GtkWidget* w(std::string_view name) {
        GtkWidget* found = find(wizard_->window(), name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // As a user clicks: an insensitive or hidden button takes no click.
    void click(std::string_view name) {
        GtkWidget* button = w(name);
        if (gtk_widget_is_sensitive(button) && gtk_widget_get_visible(button)) gtk_button_clicked(GTK_BUTTON(button));
    }
    bool sensitive(std::string_view name) { return gtk_widget_get_sensitive(w(name)); }
    bool visible(std::string_view name) { return gtk_widget_get_visible(w(name)); }
    void set_check(std::string_view name, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w(name)), on); }
    bool checked(std::string_view name) { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w(name))); }
    std::string page() { return gtk_stack_get_visible_child_name(GTK_STACK(w("wizard_stack"))); }
    std::string text(std::string_view name) { return label_text(w(name)); }
    std::string button_label(std::string_view name) { return gtk_button_get_label(GTK_BUTTON(w(name))); }
    std::string bar_text() {
        const char* t = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(w("wizard_download_bar")));
        return t ? t : "";
    }
    std::optional<std::string> stored(std::string_view key) {
        auto v = settings_->get(key);
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    void next_times(int n) {
        for (int i = 0; i < n; ++i) click("wizard_next_button");
    }
    // From the language page to the OCR page of a first run, accepting the licence on the way.
    void accept_and_reach_ocr() {
        click("wizard_next_button");
        set_check("wizard_licence_check", true);
        next_times(2);
        ASSERT_EQ(page(), "page3");
    }

    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<LocalizationManager> texts_;
    std::shared_ptr<OCRLanguageService> ocr_;
    std::filesystem::path tessdata_;
    std::filesystem::path exe_;
    ui::wizard::WizardOptions options_;
    std::vector<int> exits_;
    std::vector<std::string> opened_;
    std::shared_ptr<ui::wizard::InitialWizard> wizard_;
};

}  // namespace moxu::test
