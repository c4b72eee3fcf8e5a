#include "automation/ui/automation_script_window.h"

#include <gdk/gdkkeysyms.h>

#include <memory>
#include <thread>

#include "automation/automation_service.h"
#include "automation/script_engine/lexer.h"
#include "automation/script_engine/runner.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

namespace moxu::automation_script_window {

std::atomic<bool> EDITOR_OPEN{false};

namespace {

namespace fs = std::filesystem;

constexpr unsigned kUserPriority = 800;

constexpr std::string_view kCss = R"(
#automation-editor, #automation-editor box { background-color: #1e1e1e; }
#automation-editor label { color: #d4d4d4; }
#automation-editor separator { background-color: #444; min-height: 1px; }
#automation-editor scrolledwindow { background-color: #1e1e1e; }
#automation-editor textview, #automation-editor textview text {
  background-color: #1e1e1e; color: #d4d4d4;
  font-family: 'Consolas', 'Courier New', monospace; font-size: 13px; caret-color: #55d6aa; }
#automation-editor button, #automation-editor button:focus, #automation-editor button:active {
  background-image: none; background-color: #3c3c3c; color: #d4d4d4;
  border: 1px solid #555; border-radius: 4px; padding: 4px 10px; }
#automation-editor button label { color: #d4d4d4; }
#automation-editor button:hover { background-color: #505050; background-image: none; }
#automation-editor #status { font-size: 11px; color: #888; }
)";

// What a run on the worker shares with the window: the window may be gone when it ends.
struct RunState {
    std::atomic<bool> cancel{false};
    std::atomic<bool> window_alive{true};
};

struct Editor {
    GtkWidget* window = nullptr;
    GtkTextBuffer* buffer = nullptr;
    GtkWidget* status = nullptr;
    std::optional<fs::path> current_file;
    std::optional<fs::path> folder;
    std::function<void()> on_closed;
    std::shared_ptr<RunState> run_state = std::make_shared<RunState>();
    bool running = false;
};

Editor* g_editor = nullptr;

DiscardQuestion& discard_question() {
    static DiscardQuestion ask;
    return ask;
}

std::string name_of(const fs::path& p) { return script_engine::utf8_lossy(p.filename().native()); }

void set_status(Editor& e, const std::string& text) { gtk_label_set_text(GTK_LABEL(e.status), text.c_str()); }

std::string buffer_text(Editor& e) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(e.buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(e.buffer, &start, &end, TRUE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool may_discard(Editor& e) {
    if (!gtk_text_buffer_get_modified(e.buffer)) return true;
    if (discard_question()) return discard_question()(GTK_WINDOW(e.window));
    return ui::confirm(GTK_WINDOW(e.window), "Alterações não salvas",
                       "O script tem alterações não salvas. Descartá-las?");
}

void save(Editor& e) {
    const std::string text = buffer_text(e);
    if (e.current_file) {
        AtomicWriteOptions options;
        options.mode = 0644;
        auto written = write_file_atomically(*e.current_file, text, options);
        if (!written) return set_status(e, "❌ Erro: " + written.error().message());
        gtk_text_buffer_set_modified(e.buffer, FALSE);
        return set_status(e, "Salvo: " + name_of(*e.current_file));
    }
    if (e.folder) {
        auto saved = automation_service::save_script(*e.folder, text);
        if (!saved) return set_status(e, "❌ Erro ao salvar: " + saved.error().message());
        e.current_file = saved.value();
        gtk_text_buffer_set_modified(e.buffer, FALSE);
        return set_status(e, "Salvo: " + name_of(saved.value()));
    }
    set_status(e, "⚠️ Nenhuma pasta — use Abrir ou defina a pasta de automação");
}

// Runs the buffer's script on a worker; `short_texts` gives the F5 key's status texts.
void run(Editor& e, bool short_texts) {
    if (!e.folder) return set_status(e, "⚠️ Nenhuma pasta selecionada");
    if (e.running) return;
    e.running = true;
    set_status(e, "⏳ Executando...");
    std::shared_ptr<RunState> state = e.run_state;
    std::thread([state, folder = *e.folder, script = buffer_text(e), short_texts] {
        auto result = script_engine::run_script(folder, script, &state->cancel);
        std::string text;
        if (result) text = (short_texts ? "✅ " : "✅ Concluído: ") + std::to_string(result.value()) + " imagens";
        else text = "❌ " + std::string(short_texts ? "" : "Erro: ") + result.error().message();
        ui::idle_once([state, text] {
            if (!state->window_alive || !g_editor || g_editor->run_state != state) return;
            g_editor->running = false;
            set_status(*g_editor, text);
        });
    }).detach();
}

void request_close(Editor& e) {
    // The same path as the title bar's close button.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(e.window)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* e = static_cast<Editor*>(data);
    if (!may_discard(*e)) return TRUE;  // the user kept the text: the window stays
    e->run_state->cancel = true;
    e->run_state->window_alive = false;
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<Editor*>(data);
    e->run_state->window_alive = false;
    if (g_editor == e) g_editor = nullptr;
    EDITOR_OPEN = false;
    if (e->on_closed) ui::idle_once(std::move(e->on_closed));
    delete e;
}

void on_open_clicked(GtkButton*, gpointer data) {
    auto* e = static_cast<Editor*>(data);
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Abrir Script Rhai", GTK_WINDOW(e->window),
                                                    GTK_FILE_CHOOSER_ACTION_OPEN, "Cancelar", GTK_RESPONSE_CANCEL,
                                                    "Abrir", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Rhai Scripts (*.rhai)");
    gtk_file_filter_add_pattern(filter, "*.rhai");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    // The chooser goes with the editor; the editor may go while it runs (its Editor with it), so
    // only the shared state is asked afterwards.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    g_object_ref(dialog);
    const std::shared_ptr<RunState> state = e->run_state;
    gtk_window_set_keep_above(GTK_WINDOW(e->window), FALSE);
    const int response = ui::run_modal(GTK_DIALOG(dialog));
    std::optional<fs::path> chosen;
    if (state->window_alive) {
        gtk_window_set_keep_above(GTK_WINDOW(e->window), TRUE);
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                chosen = fs::path(name);
                g_free(name);
            }
        }
    }
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    if (chosen) open_file(*chosen);
}

void on_save_clicked(GtkButton*, gpointer data) { save(*static_cast<Editor*>(data)); }
void on_run_clicked(GtkButton*, gpointer data) { run(*static_cast<Editor*>(data), false); }
void on_close_clicked(GtkButton*, gpointer data) { request_close(*static_cast<Editor*>(data)); }

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* e = static_cast<Editor*>(data);
    if (event->keyval == GDK_KEY_Escape) {
        request_close(*e);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_F5) {
        run(*e, true);
        return TRUE;
    }
    if ((event->state & GDK_CONTROL_MASK) && event->keyval == GDK_KEY_s) {
        save(*e);
        return TRUE;
    }
    return FALSE;
}

GtkWidget* button(const char* label, const char* name, GCallback handler, Editor* e) {
    GtkWidget* b = gtk_button_new_with_label(label);
    ui::set_widget_name(b, name);
    g_signal_connect(b, "clicked", handler, e);
    return b;
}

void build_window(std::string script, std::optional<fs::path> file, std::optional<fs::path> folder,
                  std::function<void()> on_closed) {
    LOG_INFO("Script editor: build_window() called (owns_main_loop=false)");
    auto* e = new Editor;
    e->current_file = std::move(file);
    e->folder = std::move(folder);
    e->on_closed = std::move(on_closed);
    g_editor = e;

    e->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(e->window), "Automation Script Editor — Moxu Notes");
    gtk_window_set_default_size(GTK_WINDOW(e->window), 700, 500);
    gtk_window_set_position(GTK_WINDOW(e->window), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(e->window), TRUE);
    ui::set_widget_name(e->window, "automation-editor");
    ui::add_screen_css(e->window, kCss, kUserPriority);

    GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_widget_set_margin_top(row, 6);
    gtk_widget_set_margin_bottom(row, 6);
    gtk_widget_set_margin_start(row, 8);
    gtk_widget_set_margin_end(row, 8);
    gtk_box_pack_start(GTK_BOX(row), button("Abrir", "open", G_CALLBACK(on_open_clicked), e), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), button("Salvar (Ctrl+S)", "save", G_CALLBACK(on_save_clicked), e), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), button("Executar (F5)", "run", G_CALLBACK(on_run_clicked), e), FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(row), button("Fechar", "close", G_CALLBACK(on_close_clicked), e), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    GtkWidget* view = ui::text_view("script", {.wrap = GTK_WRAP_NONE, .side_margin = 8, .end_margin = 8});
    e->buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    gtk_text_buffer_set_text(e->buffer, script.c_str(), int(script.size()));
    gtk_text_buffer_set_modified(e->buffer, FALSE);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(vbox), scroll, TRUE, TRUE, 0);

    e->status = gtk_label_new("Pronto");
    ui::set_widget_name(e->status, "status");
    gtk_widget_set_halign(e->status, GTK_ALIGN_START);
    gtk_widget_set_margin_start(e->status, 8);
    gtk_widget_set_margin_bottom(e->status, 4);
    gtk_box_pack_start(GTK_BOX(vbox), e->status, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(e->window), vbox);
    // The editor opens to be typed in: with the focus on the first button, the first space
    // typed would open the file chooser.
    gtk_window_set_focus(GTK_WINDOW(e->window), view);

    gtk_widget_add_events(e->window, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(e->window, "key-press-event", G_CALLBACK(on_key_press), e);
    g_signal_connect(e->window, "button-press-event", G_CALLBACK(ui::begin_move_drag_on_ctrl_press), nullptr);
    g_signal_connect(e->window, "delete-event", G_CALLBACK(on_delete), e);
    g_signal_connect(e->window, "destroy", G_CALLBACK(on_destroy), e);

    LOG_INFO("Script editor: calling show_all()");
    gtk_widget_show_all(e->window);
    LOG_INFO("Script editor: window shown (owns_main_loop=false)");
}

}  // namespace

bool open(std::string script, std::optional<fs::path> file, std::optional<fs::path> folder,
          std::function<void()> on_closed) {
    if (EDITOR_OPEN.exchange(true)) {
        LOG_INFO("Script editor already open");
        if (on_closed) ui::idle_once(std::move(on_closed));
        return false;
    }
    LOG_INFO("Script editor: scheduling on GTK thread via idle_add");
    ui::idle_once([script = std::move(script), file = std::move(file), folder = std::move(folder),
                   on_closed = std::move(on_closed)]() mutable {
        build_window(std::move(script), std::move(file), std::move(folder), std::move(on_closed));
    });
    return true;
}

GtkWidget* current_window() { return g_editor ? g_editor->window : nullptr; }

bool open_file(const fs::path& path) {
    if (!g_editor) return false;
    Editor& e = *g_editor;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return false;
    std::string text(contents, length);
    g_free(contents);
    if (!is_valid_utf8(text)) return false;
    if (!may_discard(e)) return false;
    gtk_text_buffer_set_text(e.buffer, text.c_str(), int(text.size()));
    gtk_text_buffer_set_modified(e.buffer, FALSE);
    e.current_file = path;
    set_status(e, "Aberto: " + name_of(path));
    return true;
}

void set_discard_question(DiscardQuestion ask) { discard_question() = std::move(ask); }

}  // namespace moxu::automation_script_window
