#include "ui/about_window.h"

#include <fmt/format.h>

#include "core/log.h"
#include "eula/eula.h"
#include "ui/dialogs.h"
#include "ui/library_versions.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

#ifndef MOXU_APP_VERSION
#error "MOXU_APP_VERSION comes from the project version in CMake"
#endif

namespace moxu::about_window {
namespace {

GtkWidget* g_window = nullptr;  // main thread only

GtkWidget* start_label(const std::string& text, std::string_view name = {}) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (!name.empty()) ui::set_widget_name(label, name);
    return label;
}

GtkWidget* markup_label(const std::string& markup, std::string_view name = {}) {
    GtkWidget* label = start_label({}, name);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    return label;
}

GtkWidget* bold(const std::string& text, std::string_view name = {}) {
    return markup_label("<b>" + ui::markup_escape(text) + "</b>", name);
}

void set_margins(GtkWidget* w, int margin) {
    gtk_widget_set_margin_top(w, margin);
    gtk_widget_set_margin_bottom(w, margin);
    gtk_widget_set_margin_start(w, margin);
    gtk_widget_set_margin_end(w, margin);
}

GtkWidget* scrolled(GtkWidget* child, std::string_view name) {
    GtkWidget* area = gtk_scrolled_window_new(nullptr, nullptr);
    // Up and down only: the texts wrap to the width, so nothing hides to the side.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(area), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    if (!GTK_IS_TEXT_VIEW(child)) ui::wrap_labels(child, 60);
    ui::set_widget_name(area, name);
    gtk_container_add(GTK_CONTAINER(area), child);
    return area;
}

GtkWidget* read_only_text(const std::string& text, std::string_view name) {
    GtkWidget* view =
        ui::text_view(name, {.editable = false, .side_margin = 20, .end_margin = 20, .monospace = true});
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
    return view;
}

void add_tab(GtkWidget* notebook, GtkWidget* page, const std::string& title, std::string_view name) {
    GtkWidget* label = gtk_label_new(title.c_str());
    ui::set_widget_name(label, std::string(name) + "_label");
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, label);
}

GtkWidget* about_tab(const LocalizationManager& tr) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    ui::set_widget_name(box, "about_tab_about");
    set_margins(box, 20);
    gtk_box_pack_start(GTK_BOX(box), bold(tr.t("about.features"), "about_features_heading"), FALSE, FALSE, 0);
    for (const char* key : {"about.feature_clipboard", "about.feature_notes", "about.feature_ocr", "about.feature_sync",
                            "about.feature_qr", "about.feature_themes"}) {
        gtk_box_pack_start(GTK_BOX(box), start_label("  • " + tr.t(key), "about_feature"), FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), start_label(""), FALSE, FALSE, 10);
    gtk_box_pack_start(GTK_BOX(box), start_label("Copyright © 2024-2026 Moxu Notes", "about_copyright"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), start_label("License: Proprietary", "about_license_line"), FALSE, FALSE, 0);
    return box;
}

GtkWidget* runtime_tab(const LocalizationManager& tr) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 15);
    set_margins(box, 20);
    gtk_box_pack_start(GTK_BOX(box), bold(tr.t("about.runtime_header"), "about_runtime_heading"), FALSE, FALSE, 0);
    GtkWidget* info = start_label(tr.t("about.runtime_info"), "about_runtime_info");
    gtk_label_set_line_wrap(GTK_LABEL(info), TRUE);
    gtk_box_pack_start(GTK_BOX(box), info, FALSE, FALSE, 10);
    for (const auto& c : ui::runtime_components()) {
        GtkWidget* block = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
        ui::set_widget_name(block, "about_runtime_component");
        gtk_box_pack_start(GTK_BOX(block),
                           markup_label(fmt::format("<b>{}</b> <i>({})</i>", ui::markup_escape(c.name),
                                                    ui::markup_escape(c.version)),
                                        "about_component_title"),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(block), start_label("  License: " + c.licence), FALSE, FALSE, 0);
        GtkWidget* description = start_label("  " + c.description);
        gtk_label_set_line_wrap(GTK_LABEL(description), TRUE);
        gtk_box_pack_start(GTK_BOX(block), description, FALSE, FALSE, 0);
        GtkWidget* url = start_label("  URL: " + c.url, "about_component_url");
        gtk_label_set_selectable(GTK_LABEL(url), TRUE);
        gtk_box_pack_start(GTK_BOX(block), url, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), block, FALSE, FALSE, 5);
    }
    return scrolled(box, "about_tab_runtime");
}

GtkWidget* build_tab(const LocalizationManager& tr) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    set_margins(box, 20);
    gtk_box_pack_start(GTK_BOX(box), bold(tr.t("about.libraries_header"), "about_libraries_heading"), FALSE, FALSE, 0);
    GtkWidget* info = start_label(tr.t("about.libraries_info"), "about_libraries_info");
    gtk_label_set_line_wrap(GTK_LABEL(info), TRUE);
    gtk_box_pack_start(GTK_BOX(box), info, FALSE, FALSE, 10);
    for (const auto& c : ui::build_components()) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
        ui::set_widget_name(row, "about_build_component");
        GtkWidget* name = markup_label(
            fmt::format("<tt>{}</tt>  <i>v{}</i>", ui::markup_escape(c.name), ui::markup_escape(c.version)));
        gtk_label_set_width_chars(GTK_LABEL(name), 30);
        gtk_box_pack_start(GTK_BOX(row), name, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), start_label("License: " + c.licence), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    }
    return scrolled(box, "about_tab_libraries");
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
    g_window = nullptr;
    return FALSE;
}

void on_destroy(GtkWidget* widget, gpointer) {
    if (g_window == widget) g_window = nullptr;
}

}  // namespace

const AppInfo& app_info() {
    static const AppInfo info{"Moxu Notes Tray", MOXU_APP_VERSION, "Linux system tray companion for Moxu Notes Android"};
    return info;
}

std::string credits_text() {
    std::string text = "RUNTIME DEPENDENCIES\n" + std::string(19, '=') + "\n\n";
    for (const auto& c : ui::runtime_components()) {
        text += fmt::format("{} ({})\n  License: {}\n  URL: {}\n  Description: {}\n\n", c.name, c.version, c.licence,
                            c.url, c.description);
    }
    text += "\n\nBUILD-TIME LIBRARIES\n" + std::string(27, '=') + "\n\n";
    for (const auto& c : ui::build_components()) {
        text += fmt::format("{} v{}\n  License: {}\n  URL: {}\n\n", c.name, c.version, c.licence, c.url);
    }
    text += fmt::format(
        "\n\nFull license texts are available in the installation directory:\n  - {}\n  - APACHE-LICENSE-2.0.txt\n",
        kThirdPartyNoticesFile);
    return text;
}

std::string system_info_text() {
    const AppInfo& info = app_info();
    return fmt::format("Application: {} v{}\n{}\nGTK: {}\nPlatform: linux\nArchitecture: {}", info.name, info.version,
                       ui::compiler_line(), ui::running_gtk_version(), ui::machine_architecture());
}

void show_system_info(GtkWindow* about, const LocalizationManager& localization) {
    const std::string title = localization.t("about.system_info_title");
    ui::show_message(about, title, title, system_info_text());
}

bool is_open() { return g_window != nullptr; }

GtkWidget* window() { return g_window; }

void show_about_window(std::shared_ptr<const LocalizationManager> localization, std::shared_ptr<ThemeManager> themes) {
    if (g_window) return;
    if (!gdk_display_get_default()) {
        LOG_WARN("GTK not initialized - cannot open About window");
        return;
    }
    const LocalizationManager& tr = *localization;
    const AppInfo& info = app_info();

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_window = window;
    ui::set_widget_name(window, "about_window");
    gtk_window_set_title(GTK_WINDOW(window), tr.t("about.title").c_str());
    ui::set_default_size_for_text(GTK_WINDOW(window), 650, 500);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    // The manager's lifetime is the program's; the handlers below read it through the window.
    g_object_set_data_full(G_OBJECT(window), "about_localization",
                           new std::shared_ptr<const LocalizationManager>(localization),
                           [](gpointer p) { delete static_cast<std::shared_ptr<const LocalizationManager>*>(p); });

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 15);
    set_margins(root, 20);
    gtk_container_add(GTK_CONTAINER(window), root);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
    GtkWidget* name = gtk_label_new(nullptr);
    ui::set_widget_name(name, "about_name");
    gtk_label_set_markup(GTK_LABEL(name),
                         ("<span size='xx-large' weight='bold'>" + ui::markup_escape(info.name) + "</span>").c_str());
    GtkWidget* version = gtk_label_new(("Version " + std::string(info.version)).c_str());
    ui::set_widget_name(version, "about_version");
    GtkWidget* description = gtk_label_new(std::string(info.description).c_str());
    ui::set_widget_name(description, "about_description");
    gtk_box_pack_start(GTK_BOX(header), name, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), version, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(header), description, FALSE, FALSE, 5);
    gtk_box_pack_start(GTK_BOX(root), header, FALSE, FALSE, 0);

    GtkWidget* notebook = gtk_notebook_new();
    ui::set_widget_name(notebook, "about_notebook");
    add_tab(notebook, about_tab(tr), tr.t("about.tab_about"), "about_tab_about");
    add_tab(notebook, runtime_tab(tr), tr.t("about.tab_runtime"), "about_tab_runtime");
    add_tab(notebook, build_tab(tr), tr.t("about.tab_libraries"), "about_tab_libraries");
    // The agreement the user accepted in the setup wizard, in the interface language.
    add_tab(notebook,
            scrolled(read_only_text(std::string(licence_text(tr.current_language())), "about_license_text"),
                     "about_tab_license"),
            tr.t("about.tab_license"), "about_tab_license");
    add_tab(notebook, scrolled(read_only_text(credits_text(), "about_credits_text"), "about_tab_credits"),
            tr.t("about.tab_third_party"), "about_tab_credits");
    gtk_box_pack_start(GTK_BOX(root), notebook, TRUE, TRUE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* system_info = gtk_button_new_with_label(tr.t("about.system_info").c_str());
    ui::set_widget_name(system_info, "about_system_info_button");
    GtkWidget* close = gtk_button_new_with_label(tr.t("about.close").c_str());
    ui::set_widget_name(close, "about_close_button");
    gtk_box_pack_start(GTK_BOX(buttons), system_info, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), close, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), buttons, FALSE, FALSE, 0);

    const bool dark = themes && themes->resolved_theme() == ResolvedTheme::Dark;
    ui::apply_theme_css(window, dark);

    g_signal_connect(system_info, "clicked", G_CALLBACK(+[](GtkButton*, gpointer w) {
                         auto* tr = static_cast<std::shared_ptr<const LocalizationManager>*>(
                             g_object_get_data(G_OBJECT(w), "about_localization"));
                         show_system_info(GTK_WINDOW(w), **tr);
                     }),
                     window);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_window_close), window);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
    gtk_widget_show_all(window);
}

}  // namespace moxu::about_window
