#include "ui/wizard/initial_wizard.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/time_util.h"
#include "eula/eula.h"
#include "platform/desktop_integration.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"
#include "ui/wizard/wizard_pages.h"
#include "ui/main_loop.h"

namespace moxu::ui::wizard {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStepNames[kStepCount] = {"Language", "License", "Welcome", "OCR Setup",
                                                "Desktop",  "Tutorial", "Android"};
constexpr const char* kActiveMarks[5] = {"*", "**", "***", "**", "*"};
constexpr unsigned kRefreshMs = 400;

void add_class(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}
void remove_class(GtkWidget* widget, const char* name) {
    gtk_style_context_remove_class(gtk_widget_get_style_context(widget), name);
}

struct StepRow {
    GtkWidget* box = nullptr;   // the event box
    GtkWidget* name = nullptr;
    GtkWidget* mark = nullptr;
};

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

void open_with_desktop(const std::string& uri) {
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(nullptr, uri.c_str(), GDK_CURRENT_TIME, &error)) {
        LOG_DEBUG("Wizard: cannot open {}: {}", uri, error ? error->message : "unknown");
        if (error) g_error_free(error);
    }
}

gint saturate(gdouble v) {
    if (std::isnan(v)) return 0;
    if (v >= double(std::numeric_limits<gint>::max())) return std::numeric_limits<gint>::max();
    if (v <= double(std::numeric_limits<gint>::min())) return std::numeric_limits<gint>::min();
    return gint(v);
}

}  // namespace

struct InitialWizard::State {
    std::shared_ptr<database::SettingsRepository> settings;
    std::shared_ptr<OCRLanguageService> ocr;
    std::shared_ptr<LocalizationManager> texts;
    WizardOptions options;

    uint32_t current = 0;
    std::shared_ptr<Language> selected = std::make_shared<Language>(Language::English);
    uint32_t tick = 0;
    bool last_page = false;

    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;
    GtkWidget* pages[kStepCount] = {};
    std::vector<StepRow> rows;
    GtkWidget* back = nullptr;
    GtkWidget* next = nullptr;
    GtkWidget* finish = nullptr;
    GtkWidget* indicator = nullptr;
    DownloadRow download_row;
    DownloadStatePtr download = std::make_shared<WizardDownloadState>();
    PageContext page_context;
    GMainLoop* loop = nullptr;
    guint timer = 0;
    // Set while the wizard itself destroys its window, so that is not taken for a close.
    bool tearing_down = false;
};

namespace {

using State = InitialWizard::State;

void update_step_sidebar(State& s) {
    const char* mark = kActiveMarks[s.tick % 5];
    for (uint32_t i = 0; i < s.rows.size(); ++i) {
        const StepRow& row = s.rows[i];
        for (const char* c : {"wiz-step-active-eb", "wiz-step-done-eb", "wiz-step-inactive-eb"}) remove_class(row.box, c);
        for (const char* c : {"wiz-step-active", "wiz-step-done", "wiz-step-inactive"}) remove_class(row.name, c);
        if (i == s.current) {
            add_class(row.box, "wiz-step-active-eb");
            add_class(row.name, "wiz-step-active");
            gtk_label_set_markup(GTK_LABEL(row.mark),
                                 (std::string("<span foreground='#00e5ff' size='x-small'>") + mark + "</span>").c_str());
        } else {
            add_class(row.box, i < s.current ? "wiz-step-done-eb" : "wiz-step-inactive-eb");
            add_class(row.name, i < s.current ? "wiz-step-done" : "wiz-step-inactive");
            gtk_label_set_text(GTK_LABEL(row.mark), " ");
        }
    }
}

void update_step_indicator(State& s) {
    const std::string step = std::to_string(s.current + 1);
    const std::string count = std::to_string(kStepCount);
    gtk_label_set_text(GTK_LABEL(s.indicator), s.texts->t_args_ref("wizard.step_of", {step, count}).c_str());
}

// On the first run both entries are offered; run again, the checks show what is there now, so
// moving on without touching them changes nothing.
DesktopChecks initial_desktop_checks(const State& s) {
    if (s.options.launch == WizardLaunch::first_run) return {};
    DesktopChecks checks;
    std::error_code ec;
    const auto launcher = platform::desktop_launcher_entry_path();
    checks.launcher = launcher && fs::exists(*launcher, ec);
    checks.start_at_login = platform::is_start_with_login_enabled().value_or(false);
    return checks;
}

GtkWidget* build_page(State& s, uint32_t index) {
    switch (index) {
        case 0: return build_language_page(*s.texts, s.selected);
        case 1: return build_license_page(*s.texts, s.next, is_eula_accepted());
        case 2: return build_welcome_page(s.page_context);
        case 3: return build_ocr_page(s.page_context);
        case 4: return build_desktop_page(*s.texts, initial_desktop_checks(s));
        case 5: return build_tutorial_page(s.page_context);
        default: return build_phone_page(s.page_context);
    }
}

void add_page(State& s, uint32_t index) {
    s.pages[index] = build_page(s, index);
    set_widget_name(s.pages[index], "wizard_page_" + std::to_string(index));
    gtk_stack_add_named(GTK_STACK(s.stack), s.pages[index], ("page" + std::to_string(index)).c_str());
    gtk_widget_show_all(s.pages[index]);
}

void show_page(State& s, uint32_t index, GtkStackTransitionType transition) {
    gtk_stack_set_visible_child_full(GTK_STACK(s.stack), ("page" + std::to_string(index)).c_str(), transition);
}

gboolean update_download_progress(gpointer data);

void ensure_timer(State& s) {
    if (s.timer == 0) s.timer = g_timeout_add(kRefreshMs, update_download_progress, &s);
}

// Both desktop entries follow their check: on creates (or refreshes) the entry, off removes it.
void apply_desktop_choices(State& s) {
    GtkWidget* launcher = find_widget(s.pages[4], "wizard_desktop_launcher");
    GtkWidget* login = find_widget(s.pages[4], "wizard_start_at_login");
    if (!launcher || !login) return;
    const auto executable = s.options.executable ? s.options.executable() : running_executable();
    const auto apply = [&](GtkWidget* check, const char* what, auto create, auto remove) {
        const bool on = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
        Status done = ok();
        if (!on) {
            done = remove();
        } else if (!executable) {
            done = fail("The running program cannot be found");
        } else {
            done = create(*executable);
        }
        if (!done) LOG_WARN("Wizard: failed to update the {}: {}", what, done.error().message());
    };
    apply(launcher, "desktop launcher", platform::create_desktop_launcher, platform::remove_desktop_launcher);
    apply(login, "start at login entry", platform::enable_start_with_login, platform::disable_start_with_login);
    // The setting follows the entry, so the settings window and the next start agree with it.
    if (auto enabled = platform::is_start_with_login_enabled())
        (void)s.settings->set("start_with_windows", *enabled ? "true" : "false");
}

void write_licence_marker(State& s) {
    auto marker = eula_marker_path();
    if (!marker) {
        LOG_WARN("EULA: cannot determine marker path — acceptance not persisted");
        return;
    }
    const int64_t now = s.options.unix_now ? s.options.unix_now() : unix_now();
    if (Status written = write_eula_marker(*marker, now); !written) {
        LOG_WARN("EULA: failed to write acceptance marker: {}", written.error().render());
    } else {
        LOG_INFO("EULA accepted — marker written to {}", marker->string());
    }
}

void on_next(GtkButton*, gpointer data) {
    State& s = *static_cast<State*>(data);
    const uint32_t cur = s.current;
    if (cur >= kStepCount - 1) return;
    if (cur == 0) {
        const Language language = *s.selected;
        (void)s.settings->set("language", language_code(language));
        if (s.texts->set_language(language)) {
            for (uint32_t i = 1; i < kStepCount; ++i) gtk_container_remove(GTK_CONTAINER(s.stack), s.pages[i]);
            for (uint32_t i = 1; i < kStepCount; ++i) add_page(s, i);
            gtk_button_set_label(GTK_BUTTON(s.back), s.texts->t("wizard.back").c_str());
            gtk_button_set_label(GTK_BUTTON(s.next), s.texts->t("wizard.next").c_str());
            gtk_button_set_label(GTK_BUTTON(s.finish), s.texts->t("wizard.finish").c_str());
        }
    } else if (cur == 1) {
        write_licence_marker(s);
        gtk_widget_set_sensitive(s.next, TRUE);
    } else if (cur == 4) {
        apply_desktop_choices(s);
    }
    show_page(s, cur + 1, GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT);
    s.current = cur + 1;
    update_step_indicator(s);
    update_step_sidebar(s);
    const bool accepted = is_eula_accepted();
    if (cur == 0 && !accepted) {
        GtkWidget* check = find_widget(s.pages[1], "wizard_licence_check");
        gtk_widget_set_sensitive(s.next, check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)));
    }
    gtk_widget_set_sensitive(s.back, !accepted || s.current >= 3);
    if (cur == kStepCount - 2) {
        gtk_widget_hide(s.next);
        s.last_page = true;
        if (!download_running(*s.download)) gtk_widget_show(s.finish);
    }
}

void on_back(GtkButton*, gpointer data) {
    State& s = *static_cast<State*>(data);
    const uint32_t cur = s.current;
    const bool accepted = is_eula_accepted();
    // An accepted agreement cannot be revisited, nor the language page before it.
    if (cur == 0 || (cur < 3 && accepted)) return;
    show_page(s, cur - 1, GTK_STACK_TRANSITION_TYPE_SLIDE_RIGHT);
    s.current = cur - 1;
    update_step_indicator(s);
    update_step_sidebar(s);
    s.last_page = false;
    gtk_widget_set_sensitive(s.back, s.current != 0 && (!accepted || cur >= 4));
    gtk_widget_show(s.next);
    if (s.current == 0) gtk_widget_set_sensitive(s.next, TRUE);
    gtk_widget_hide(s.finish);
}

void quit_loop(State& s) {
    if (s.loop && g_main_loop_is_running(s.loop)) g_main_loop_quit(s.loop);
}

void on_finish(GtkButton*, gpointer data) {
    LOG_INFO("Wizard: finish");
    quit_loop(*static_cast<State*>(data));
}

// The user closed the wizard: before the licence is accepted on the first run that ends the
// program, otherwise it is the same as Finish.
void close_requested(State& s) {
    if (s.current <= 1 && !is_eula_accepted() && s.options.launch == WizardLaunch::first_run) {
        LOG_INFO("Wizard: closed before the licence agreement was accepted — exiting");
        if (s.options.exit_process) {
            s.options.exit_process(0);
        } else {
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return;
    }
    quit_loop(s);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    close_requested(*static_cast<State*>(data));
    return TRUE;
}

// Another program may destroy the window itself (without a window manager nothing asks first):
// GTK then lets the window and its widgets go, so nothing may touch them any more, and the
// wizard counts as closed.
void on_destroyed(GtkWidget*, gpointer data) {
    State& s = *static_cast<State*>(data);
    s.window = nullptr;
    if (s.timer) {
        g_source_remove(s.timer);
        s.timer = 0;
    }
    if (s.tearing_down) return;
    LOG_WARN("Wizard: its window was destroyed from outside — taken as closed");
    close_requested(s);
}

void on_close_clicked(GtkButton*, gpointer data) {
    State& s = *static_cast<State*>(data);
    // Before acceptance on the first run the wizard can only be left through the window's close.
    if (is_eula_accepted() || s.options.launch == WizardLaunch::from_settings) gtk_window_close(GTK_WINDOW(s.window));
}

gboolean on_header_drag(GtkWidget*, GdkEventButton* event, gpointer data) {
    State& s = *static_cast<State*>(data);
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
        gtk_window_begin_move_drag(GTK_WINDOW(s.window), int(event->button), saturate(event->x_root),
                                   saturate(event->y_root), event->time);
    return FALSE;
}

gboolean update_download_progress(gpointer data) {
    State& s = *static_cast<State*>(data);
    ++s.tick;
    update_step_sidebar(s);
    bool active = false;
    {
        std::lock_guard lock(s.download->mutex);
        active = s.download->active;
    }
    if (!active && s.last_page && !gtk_widget_get_visible(s.finish)) gtk_widget_show(s.finish);
    if (render_download_row(*s.download, s.download_row, s.finish, s.last_page)) return G_SOURCE_CONTINUE;
    s.timer = 0;
    return G_SOURCE_REMOVE;
}

GtkWidget* build_header(State& s) {
    GtkWidget* header = gtk_event_box_new();
    add_class(header, "wiz-header");
    set_widget_name(header, "wizard_header");
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    add_class(inner, "wiz-header-inner");
    GtkWidget* brand = markup_label(
        "<span foreground='#00e5ff' weight='bold' size='medium'>MOXU NOTES</span>  "
        "<span foreground='#6d8dab' size='small'>Setup Wizard</span>",
        GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(inner), brand, TRUE, TRUE, 0);
    GtkWidget* close = gtk_button_new_with_label("x");
    gtk_widget_set_tooltip_text(close, s.texts->t("dialog.close").c_str());
    add_class(close, "wiz-header-close");
    gtk_widget_set_tooltip_text(close, "Close");
    set_widget_name(close, "wizard_close_button");
    g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked), &s);
    gtk_box_pack_end(GTK_BOX(inner), close, FALSE, FALSE, 0);
    GtkWidget* title = markup_label(
        "<span foreground='#6d8dab' size='small'>" + markup_escape(s.texts->t("app.title")) + "</span>", GTK_ALIGN_END);
    set_widget_name(title, "wizard_header_title");
    gtk_box_pack_end(GTK_BOX(inner), title, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(header), inner);
    gtk_widget_add_events(header, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(header, "button-press-event", G_CALLBACK(on_header_drag), &s);
    return header;
}

GtkWidget* build_sidebar(State& s) {
    GtkWidget* sidebar = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(sidebar, 176, -1);
    add_class(sidebar, "wiz-sidebar");
    GtkWidget* brand = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    add_class(brand, "wiz-brand-box");
    gtk_box_pack_start(GTK_BOX(brand),
                       markup_label("<span foreground='#00e5ff' weight='bold' size='medium'>Moxu Notes</span>",
                                    GTK_ALIGN_START),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(brand),
                       markup_label("<span foreground='#6d8dab' size='x-small'>Initial Setup</span>", GTK_ALIGN_START),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(sidebar), brand, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(sidebar), header_separator(), FALSE, FALSE, 0);
    for (uint32_t i = 0; i < kStepCount; ++i) {
        StepRow row;
        row.box = gtk_event_box_new();
        add_class(row.box, i == 0 ? "wiz-step-active-eb" : "wiz-step-inactive-eb");
        set_widget_name(row.box, "wizard_step_" + std::to_string(i));
        GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        add_class(inner, "wiz-step-row");
        char number[3];
        std::snprintf(number, sizeof number, "%02u", unsigned(i + 1) % 100u);
        gtk_box_pack_start(GTK_BOX(inner),
                           markup_label(std::string("<span foreground='#6d8dab' size='x-small'>") + number + "</span>",
                                        GTK_ALIGN_START),
                           FALSE, FALSE, 0);
        row.name = gtk_label_new(kStepNames[i]);
        gtk_widget_set_halign(row.name, GTK_ALIGN_START);
        add_class(row.name, i == 0 ? "wiz-step-active" : "wiz-step-inactive");
        set_widget_name(row.name, "wizard_step_name_" + std::to_string(i));
        gtk_box_pack_start(GTK_BOX(inner), row.name, TRUE, TRUE, 0);
        row.mark = gtk_label_new(" ");
        set_widget_name(row.mark, "wizard_step_mark_" + std::to_string(i));
        gtk_box_pack_end(GTK_BOX(inner), row.mark, FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(row.box), inner);
        gtk_box_pack_start(GTK_BOX(sidebar), row.box, FALSE, FALSE, 0);
        s.rows.push_back(row);
    }
    gtk_box_pack_start(GTK_BOX(sidebar), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0), TRUE, TRUE, 0);
    GtkWidget* version = markup_label("<span foreground='#6d8dab' size='x-small'>  v1.0.110</span>", GTK_ALIGN_START);
    gtk_widget_set_margin_bottom(version, 10);
    set_widget_name(version, "wizard_version");
    gtk_box_pack_start(GTK_BOX(sidebar), version, FALSE, FALSE, 0);
    return sidebar;
}

GtkWidget* build_footer(State& s) {
    GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    add_class(footer, "wiz-footer");
    s.download_row = build_download_row();
    gtk_box_pack_start(GTK_BOX(footer), s.download_row.row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(footer), header_separator(), FALSE, FALSE, 0);

    GtkWidget* nav = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    add_class(nav, "wiz-nav-row");
    s.indicator = gtk_label_new(nullptr);
    gtk_widget_set_halign(s.indicator, GTK_ALIGN_START);
    add_class(s.indicator, "wiz-step-indicator");
    set_widget_name(s.indicator, "wizard_step_indicator");
    gtk_box_pack_start(GTK_BOX(nav), s.indicator, TRUE, TRUE, 0);
    s.back = gtk_button_new_with_label("< Back");
    add_class(s.back, "wiz-btn-secondary");
    set_widget_name(s.back, "wizard_back_button");
    gtk_widget_set_sensitive(s.back, FALSE);
    s.next = gtk_button_new_with_label("Next  >");
    add_class(s.next, "wiz-btn-primary");
    set_widget_name(s.next, "wizard_next_button");
    s.finish = gtk_button_new_with_label("Finish");
    add_class(s.finish, "wiz-btn-primary");
    set_widget_name(s.finish, "wizard_finish_button");
    gtk_widget_set_no_show_all(s.finish, TRUE);
    if (s.texts->current_language() != Language::English) {
        // Run again in another language, the buttons speak it from the start, as after the
        // language page.
        gtk_button_set_label(GTK_BUTTON(s.back), s.texts->t("wizard.back").c_str());
        gtk_button_set_label(GTK_BUTTON(s.next), s.texts->t("wizard.next").c_str());
        gtk_button_set_label(GTK_BUTTON(s.finish), s.texts->t("wizard.finish").c_str());
    }
    for (GtkWidget* b : {s.back, s.next, s.finish}) gtk_box_pack_start(GTK_BOX(nav), b, FALSE, FALSE, 6);
    g_signal_connect(s.back, "clicked", G_CALLBACK(on_back), &s);
    g_signal_connect(s.next, "clicked", G_CALLBACK(on_next), &s);
    g_signal_connect(s.finish, "clicked", G_CALLBACK(on_finish), &s);
    gtk_box_pack_start(GTK_BOX(footer), nav, FALSE, FALSE, 0);
    return footer;
}

}  // namespace

InitialWizard::InitialWizard(std::unique_ptr<State> state) : state_(std::move(state)) {}

InitialWizard::~InitialWizard() {
    State& s = *state_;
    if (s.timer) g_source_remove(s.timer);
    s.timer = 0;
    quit_loop(s);
    s.tearing_down = true;
    if (s.window) gtk_widget_destroy(s.window);
    if (s.loop) g_main_loop_unref(s.loop);
}

std::shared_ptr<InitialWizard> InitialWizard::create(std::shared_ptr<database::SettingsRepository> settings,
                                                     std::shared_ptr<OCRLanguageService> ocr_languages,
                                                     std::shared_ptr<LocalizationManager> texts,
                                                     WizardOptions options) {
    LOG_INFO("Wizard: starting");
    auto owned = std::make_unique<State>();
    State& s = *owned;
    s.settings = std::move(settings);
    s.ocr = std::move(ocr_languages);
    s.texts = std::move(texts);
    s.options = std::move(options);
    if (!s.options.assets_folder) {
        if (auto exe = s.options.executable ? s.options.executable() : running_executable())
            s.options.assets_folder = exe->parent_path() / "assets";
    }

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    set_widget_name(s.window, "wizard_window");
    const auto sheet = resource("css/wizard.css");
    add_screen_css(s.window, {reinterpret_cast<const char*>(sheet.data()), sheet.size()}, 800);
    gtk_window_set_title(GTK_WINDOW(s.window), "Moxu Notes — Setup");
    gtk_window_set_default_size(GTK_WINDOW(s.window), 1100, 520);
    gtk_window_set_resizable(GTK_WINDOW(s.window), FALSE);
    gtk_window_set_position(GTK_WINDOW(s.window), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(s.window), FALSE);
    gtk_window_set_modal(GTK_WINDOW(s.window), TRUE);
    add_class(s.window, "wiz-window");
    mark_own_palette(s.window);
    s.loop = g_main_loop_new(nullptr, FALSE);

    Language language = Language::English;
    if (auto stored = s.settings->get("language"); stored && *stored) {
        if (auto known = language_from_code(**stored)) language = *known;
    }
    s.texts->set_language(language);
    *s.selected = language;

    s.page_context = PageContext{s.texts,
                                 s.ocr,
                                 s.settings,
                                 s.download,
                                 s.options.start_thread,
                                 [&s] { ensure_timer(s); },
                                 s.options.open_uri ? s.options.open_uri : open_with_desktop,
                                 s.options.assets_folder};

    GtkWidget* root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    add_class(root, "wiz-window");
    gtk_box_pack_start(GTK_BOX(root), build_header(s), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(root), header_separator(), FALSE, FALSE, 0);
    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_box_pack_start(GTK_BOX(body), build_sidebar(s), FALSE, FALSE, 0);
    GtkWidget* vsep = gtk_separator_new(GTK_ORIENTATION_VERTICAL);
    add_class(vsep, "wiz-sep-v");
    gtk_box_pack_start(GTK_BOX(body), vsep, FALSE, FALSE, 0);
    s.stack = gtk_stack_new();
    add_class(s.stack, "wiz-content");
    set_widget_name(s.stack, "wizard_stack");
    gtk_stack_set_transition_duration(GTK_STACK(s.stack), 250);
    gtk_box_pack_start(GTK_BOX(body), s.stack, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), body, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(root), header_separator(), FALSE, FALSE, 0);
    // The footer first: the licence page needs the Next button.
    GtkWidget* footer = build_footer(s);
    for (uint32_t i = 0; i < kStepCount; ++i) add_page(s, i);
    gtk_stack_set_visible_child_name(GTK_STACK(s.stack), "page0");
    gtk_box_pack_start(GTK_BOX(root), footer, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(s.window), root);

    update_step_indicator(s);
    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroyed), &s);
    ensure_timer(s);
    gtk_widget_show_all(root);
    return std::shared_ptr<InitialWizard>(new InitialWizard(std::move(owned)));
}

GtkWidget* InitialWizard::window() const { return state_->window; }

bool InitialWizard::running() const { return state_->loop && g_main_loop_is_running(state_->loop); }

void InitialWizard::run() {
    State& s = *state_;
    if (!s.window) return;
    gtk_widget_show(s.window);
    LOG_INFO("Wizard: displayed");
    g_main_loop_run(s.loop);
    if (s.window) gtk_widget_hide(s.window);
    // Lets the hidden window leave the screen, within a bound.
    ui::pump_pending(std::chrono::milliseconds(200));
    LOG_INFO("Wizard: done");
}

void run_initial_wizard(std::shared_ptr<database::SettingsRepository> settings,
                        std::shared_ptr<OCRLanguageService> ocr_languages, std::shared_ptr<LocalizationManager> texts,
                        WizardOptions options) {
    auto wizard = InitialWizard::create(std::move(settings), std::move(ocr_languages), std::move(texts),
                                        std::move(options));
    wizard->run();
}

void run_setup_wizard(std::shared_ptr<database::SettingsRepository> settings,
                      std::shared_ptr<OCRLanguageService> ocr_languages, std::shared_ptr<LocalizationManager> texts) {
    WizardOptions options;
    options.launch = WizardLaunch::from_settings;
    run_initial_wizard(std::move(settings), std::move(ocr_languages), std::move(texts), std::move(options));
}

FirstRunWizard first_run_wizard(WizardOptions options) {
    options.launch = WizardLaunch::first_run;
    return [options](std::shared_ptr<database::SettingsRepository> settings,
                     std::shared_ptr<OCRLanguageService> ocr_languages, std::shared_ptr<LocalizationManager> texts) {
        run_initial_wizard(std::move(settings), std::move(ocr_languages), std::move(texts), options);
    };
}

}  // namespace moxu::ui::wizard
