#include "ui/about_window.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "eula/eula.h"
#include "support/gtk_test.h"
#include "ui/library_versions.h"
#include "support/command_output.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

std::string run(const std::string& command) {
    std::string out = test::command_output(command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string buffer_text(GtkWidget* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

struct LanguageCase {
    Language language;
    std::vector<std::string> tabs;
    std::string title;
    std::string features;
    std::string first_feature;
    std::string close;
};

void PrintTo(const LanguageCase& c, std::ostream* os) { *os << language_code(c.language); }

class AboutWindowTest : public ::testing::TestWithParam<LanguageCase> {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    }
    void TearDown() override {
        if (GtkWidget* w = about_window::window()) gtk_widget_destroy(w);
        test::pump();
    }
    void open(Language language, ThemePreference theme = ThemePreference::Light) {
        localization_ = *LocalizationManager::create(language);
        about_window::show_about_window(localization_, ThemeManager::create(theme));
        test::pump();
        ASSERT_NE(about_window::window(), nullptr);
    }
    GtkWidget* w(std::string_view name) { return test::find(about_window::window(), name); }

    std::shared_ptr<LocalizationManager> localization_;
};

TEST_P(AboutWindowTest, ShowsTheTabsAndTheirTextsInTheLanguage) {
    const LanguageCase& c = GetParam();
    open(c.language);
    GtkWidget* window = about_window::window();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(window)), c.title);
    EXPECT_EQ(test::label_text(w("about_version")), "Version 1.0.110");
    EXPECT_EQ(test::label_text(w("about_name")), "Moxu Notes Tray");

    GtkNotebook* notebook = GTK_NOTEBOOK(w("about_notebook"));
    ASSERT_EQ(gtk_notebook_get_n_pages(notebook), 5);
    for (int i = 0; i < 5; ++i) {
        GtkWidget* label = gtk_notebook_get_tab_label(notebook, gtk_notebook_get_nth_page(notebook, i));
        EXPECT_EQ(test::label_text(label), c.tabs[size_t(i)]) << i;
    }
    EXPECT_EQ(test::label_text(w("about_features_heading")), c.features);
    const auto features = test::find_all(window, "about_feature");
    ASSERT_EQ(features.size(), 6u);
    EXPECT_EQ(test::label_text(features[0]), "  • " + c.first_feature);
    for (GtkWidget* f : features) EXPECT_EQ(test::label_text(f).rfind("  • ", 0), 0u);
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(w("about_close_button"))), c.close);

    // A second request leaves the one window; Close ends it and the next request opens anew.
    about_window::show_about_window(localization_, ThemeManager::create(ThemePreference::Light));
    test::pump();
    EXPECT_EQ(about_window::window(), window);
    gtk_button_clicked(GTK_BUTTON(w("about_close_button")));
    EXPECT_TRUE(test::pump_until([] { return about_window::window() == nullptr; }));
    open(c.language);
    EXPECT_NE(about_window::window(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, AboutWindowTest,
    ::testing::Values(LanguageCase{Language::English,
                                   {"About", "Runtime", "Libraries", "License", "Third-party"},
                                   "About",
                                   "Features:",
                                   "Clipboard synchronization",
                                   "Close"},
                      LanguageCase{Language::Portuguese,
                                   {"Sobre", "Execução", "Bibliotecas", "Licença", "Terceiros"},
                                   "Sobre",
                                   "Recursos:",
                                   "Sincronização da área de transferência",
                                   "Fechar"}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) {
        return std::string(language_code(info.param.language));
    });

class AboutWindowContentTest : public AboutWindowTest {};

TEST_F(AboutWindowContentTest, RuntimeTabNamesTheLibrariesInUseWithTheirVersions) {
    open(Language::English);
    const auto titles = test::find_all(about_window::window(), "about_component_title");
    ASSERT_GE(titles.size(), 5u);
    const auto& components = ui::runtime_components();
    const char* first_five[] = {"GTK 3", "Tesseract OCR", "Leptonica", "OpenSSL", "SQLCipher"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(components[i].name, first_five[i]);
        EXPECT_EQ(test::label_text(titles[i]), components[i].name + " (" + components[i].version + ")");
    }
    EXPECT_EQ(components[0].version, fmt::format("{}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                                                 gtk_get_micro_version()));
    EXPECT_EQ(components[1].version.rfind("5.", 0), 0u) << components[1].version;
    EXPECT_EQ(components[2].version.rfind("1.", 0), 0u) << components[2].version;
    EXPECT_EQ(components[3].version.rfind("3.", 0), 0u) << components[3].version;
    EXPECT_EQ(components[4].version.rfind("4.", 0), 0u) << components[4].version;  // PRAGMA cipher_version
    for (const auto& c : components) EXPECT_NE(c.version, "unknown") << c.name;
    for (GtkWidget* url : test::find_all(about_window::window(), "about_component_url"))
        EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(url)));

    EXPECT_EQ(test::find_all(about_window::window(), "about_build_component").size(), ui::build_components().size());
    const std::string credits = buffer_text(w("about_credits_text"));
    EXPECT_EQ(credits.rfind("RUNTIME DEPENDENCIES\n===================\n\nGTK 3 (", 0), 0u);
    EXPECT_NE(credits.find("  - THIRD-PARTY-NOTICES.txt\n  - APACHE-LICENSE-2.0.txt\n"), std::string::npos);
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(w("about_license_text"))));
    EXPECT_EQ(buffer_text(w("about_license_text")), licence_text(Language::English));
}

// The build table names SQLCipher by its own version, not by the SQLite it is built on.
TEST_F(AboutWindowContentTest, LibrariesTabGivesSqlcipherItsOwnVersion) {
    const auto& components = ui::build_components();
    auto row = std::find_if(components.begin(), components.end(), [](const auto& c) { return c.name == "sqlcipher"; });
    ASSERT_NE(row, components.end());
    const std::string reported = ui::runtime_components()[4].version;  // "4.6.1 community"
    EXPECT_EQ(reported.rfind(row->version + ".", 0), 0u) << row->version << " vs " << reported;
}

// The licence tab holds the agreement the wizard showed, in the interface language.
TEST_F(AboutWindowContentTest, LicenceTabShowsTheAcceptedAgreementInTheInterfaceLanguage) {
    for (Language language : {Language::German, Language::Chinese}) {
        open(language);
        EXPECT_EQ(buffer_text(w("about_license_text")), licence_text(language)) << language_code(language);
        gtk_widget_destroy(about_window::window());
        test::pump();
    }
}

TEST_F(AboutWindowContentTest, SystemInformationNamesLinuxAndTheMachinesArchitecture) {
    const std::string text = about_window::system_info_text();
    EXPECT_NE(text.find("Application: Moxu Notes Tray v1.0.110\n"), std::string::npos);
    EXPECT_NE(text.find("\nGTK: " + ui::running_gtk_version() + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nPlatform: linux\n"), std::string::npos);
    EXPECT_NE(text.find("\nArchitecture: " + run("uname -m")), std::string::npos);
    EXPECT_NE(text.find("\nCompiler: "), std::string::npos);

    // Through the button: the dialog over the window, answered as the user would.
    open(Language::English);
    struct Seen {
        std::string title;
        std::string secondary;
    } seen;
    g_timeout_add(50, +[](gpointer data) -> gboolean {
        auto* seen = static_cast<Seen*>(data);
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) {
            GtkWidget* dialog = GTK_WIDGET(it->data);
            if (std::string_view(gtk_widget_get_name(dialog)) != "message_dialog" || !gtk_widget_get_visible(dialog))
                continue;
            seen->title = gtk_window_get_title(GTK_WINDOW(dialog));
            gchar* secondary = nullptr;
            g_object_get(dialog, "secondary-text", &secondary, nullptr);
            seen->secondary = secondary ? secondary : "";
            g_free(secondary);
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
            g_list_free(all);
            return G_SOURCE_REMOVE;
        }
        g_list_free(all);
        return G_SOURCE_CONTINUE;
    }, &seen);
    gtk_button_clicked(GTK_BUTTON(w("about_system_info_button")));  // returns once answered
    EXPECT_EQ(seen.title, "System Info");
    EXPECT_EQ(seen.secondary, text);
}

TEST_F(AboutWindowContentTest, DarkThemeOpensWithTheDarkSheet) {
    open(Language::English, ThemePreference::Dark);
    struct Held {  // what the theme helper keeps on the window
        GdkScreen* screen;
        GtkCssProvider* provider;
    };
    auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(about_window::window()), "theme_css_provider"));
    ASSERT_NE(held, nullptr);
    gchar* css = gtk_css_provider_to_string(held->provider);
    EXPECT_NE(std::string(css).find("rgb(245,246,248)"), std::string::npos);  // #f5f6f8
    g_free(css);
}

}  // namespace
}  // namespace moxu
