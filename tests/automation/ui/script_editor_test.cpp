// The script editor window under the test session's X server, driven through its handlers.

#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include "automation/ui/automation_script_window.h"
#include "core/log.h"
#include "support/gtk_test.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace moxu;
namespace editor = moxu::automation_script_window;

namespace {

class ScriptEditor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        editor::set_discard_question([this](GtkWindow*) {
            ++questions;
            return discard_answer;
        });
    }
    void TearDown() override {
        discard_answer = true;
        if (GtkWidget* w = editor::current_window()) gtk_widget_destroy(w);
        test::pump_until([] { return !editor::EDITOR_OPEN.load(); });
        editor::set_discard_question({});
    }

    GtkWidget* open(const std::string& script, std::optional<fs::path> folder, std::optional<fs::path> file = {}) {
        closed = false;
        editor::open(script, std::move(file), std::move(folder), [this] { closed = true; });
        test::pump_until([] { return editor::current_window() != nullptr; });
        return editor::current_window();
    }
    std::string status() { return test::label_text(test::find(editor::current_window(), "status")); }
    GtkTextBuffer* buffer() {
        return gtk_text_view_get_buffer(GTK_TEXT_VIEW(test::find(editor::current_window(), "script")));
    }
    void type(const std::string& text) {
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer(), &end);
        gtk_text_buffer_insert(buffer(), &end, text.c_str(), -1);
    }
    std::string text() {
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer(), &a, &b);
        gchar* t = gtk_text_buffer_get_text(buffer(), &a, &b, TRUE);
        std::string out = t;
        g_free(t);
        return out;
    }
    static std::string read(const fs::path& p) {
        gchar* c = nullptr;
        gsize n = 0;
        if (!g_file_get_contents(p.c_str(), &c, &n, nullptr)) return "<missing>";
        std::string out(c, n);
        g_free(c);
        return out;
    }

    test::TempDir dir;
    int questions = 0;
    bool discard_answer = true;
    bool closed = false;
};

TEST_F(ScriptEditor, OpensOnceWithItsLayout) {
    GtkWidget* window = open("let a = 1;", dir.path());
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "Automation Script Editor — Moxu Notes");
    EXPECT_EQ(status(), "Pronto");
    EXPECT_EQ(text(), "let a = 1;");
    for (const char* name : {"open", "save", "run", "close"}) EXPECT_NE(test::find(window, name), nullptr) << name;

    log::Capture capture;
    bool second_closed = false;
    EXPECT_FALSE(editor::open("other", {}, {}, [&] { second_closed = true; }));
    test::pump_until([&] { return second_closed; });
    EXPECT_EQ(capture.count(log::Level::info, "Script editor already open"), 1u);
    EXPECT_EQ(editor::current_window(), window);
    EXPECT_EQ(text(), "let a = 1;");
}

// The first key typed goes into the script, not to a button (a space would open the chooser).
TEST_F(ScriptEditor, OpensWithTheFocusInTheText) {
    GtkWidget* window = open("let a = 1;", dir.path());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), test::find(window, "script"));
}

TEST_F(ScriptEditor, CtrlSSavesANewFileWithoutReplacingOneAndThenTheSameFile) {
    // Every name the save could pick in the next seconds is taken already.
    const std::time_t now = std::time(nullptr);
    std::vector<fs::path> taken;
    for (std::time_t t = now; t < now + 5; ++t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[64];
        std::strftime(name, sizeof name, "automation_%Y%m%d_%H%M%S.rhai", &tm);
        taken.push_back(dir.path() / name);
        test::write_file(taken.back(), "keep me");
    }
    GtkWidget* window = open("", dir.path());
    type("print(1);");
    EXPECT_FALSE(test::press_key(window, GDK_KEY_S, GDK_CONTROL_MASK));  // Caps Lock's S is not Ctrl+S
    EXPECT_EQ(status(), "Pronto");
    EXPECT_TRUE(test::press_key(window, GDK_KEY_s, GDK_CONTROL_MASK));
    ASSERT_EQ(status().rfind("Salvo: automation_", 0), 0u) << status();
    const fs::path saved = dir.path() / status().substr(std::string("Salvo: ").size());
    EXPECT_EQ(read(saved), "print(1);");
    for (const auto& p : taken) EXPECT_EQ(read(p), "keep me");

    type("\nprint(2);");
    EXPECT_TRUE(test::press_key(window, GDK_KEY_s, GDK_CONTROL_MASK));
    EXPECT_EQ(read(saved), "print(1);\nprint(2);");
    EXPECT_EQ(status(), "Salvo: " + saved.filename().string());
}

TEST_F(ScriptEditor, WithoutAFolderSaveAndRunSayWhy) {
    GtkWidget* window = open("x", std::nullopt);
    gtk_button_clicked(GTK_BUTTON(test::find(window, "save")));
    EXPECT_EQ(status(), "⚠️ Nenhuma pasta — use Abrir ou defina a pasta de automação");
    gtk_button_clicked(GTK_BUTTON(test::find(window, "run")));
    EXPECT_EQ(status(), "⚠️ Nenhuma pasta selecionada");
}

TEST_F(ScriptEditor, F5RunsOnAWorkerAndTheResultComesBack) {
    test::write_file(dir / "a.png", "x");
    GtkWidget* window = open("print(\"hello from the script\");\nwait_ms(300);\nsave_ocr_to_text(\"done\", \"marker.png\");",
                             dir.path());
    log::Capture capture;
    EXPECT_TRUE(test::press_key(window, GDK_KEY_F5));
    // The key returned before the script ended: the run is not on this thread.
    EXPECT_EQ(status(), "⏳ Executando...");
    EXPECT_FALSE(fs::exists(dir.path() / "output" / "marker.txt"));
    ASSERT_TRUE(test::pump_until([&] { return status() != "⏳ Executando..."; }));
    EXPECT_EQ(status(), "✅ 1 imagens");
    EXPECT_EQ(read(dir.path() / "output" / "marker.txt"), "done");
    EXPECT_EQ(capture.count(log::Level::info, "[script] hello from the script"), 1u);

    gtk_button_clicked(GTK_BUTTON(test::find(window, "run")));
    ASSERT_TRUE(test::pump_until([&] { return status() != "⏳ Executando..."; }));
    EXPECT_EQ(status(), "✅ Concluído: 1 imagens");
}

TEST_F(ScriptEditor, EscapeAsksBeforeDroppingUnsavedText) {
    GtkWidget* window = open("", dir.path());
    type("unsaved");
    discard_answer = false;
    EXPECT_TRUE(test::press_key(window, GDK_KEY_Escape));
    test::pump();
    EXPECT_EQ(questions, 1);
    EXPECT_EQ(editor::current_window(), window);  // kept
    discard_answer = true;
    EXPECT_TRUE(test::press_key(window, GDK_KEY_Escape));
    ASSERT_TRUE(test::pump_until([&] { return closed; }));
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(editor::current_window(), nullptr);
    EXPECT_FALSE(editor::EDITOR_OPEN.load());
}

TEST_F(ScriptEditor, SavedTextClosesWithoutAsking) {
    GtkWidget* window = open("print(1);", dir.path());
    gtk_button_clicked(GTK_BUTTON(test::find(window, "close")));
    ASSERT_TRUE(test::pump_until([&] { return closed; }));
    EXPECT_EQ(questions, 0);
}

TEST_F(ScriptEditor, OpeningAFileChangesTheFileButNotTheFolder) {
    const fs::path other = dir.path() / "elsewhere";
    fs::create_directories(other);
    test::write_file(other / "job.rhai", "save_ocr_to_text(\"ran\", \"here.png\");");
    open("", dir.path());
    type("draft");
    discard_answer = false;
    EXPECT_FALSE(editor::open_file(other / "job.rhai"));
    EXPECT_EQ(text(), "draft");
    discard_answer = true;
    ASSERT_TRUE(editor::open_file(other / "job.rhai"));
    EXPECT_EQ(status(), "Aberto: job.rhai");
    gtk_button_clicked(GTK_BUTTON(test::find(editor::current_window(), "run")));
    ASSERT_TRUE(test::pump_until([&] { return status() != "⏳ Executando..."; }));
    EXPECT_EQ(read(dir.path() / "output" / "here.txt"), "ran");  // the run used the folder
    type(" ");
    EXPECT_TRUE(test::press_key(editor::current_window(), GDK_KEY_s, GDK_CONTROL_MASK));
    EXPECT_EQ(status(), "Salvo: job.rhai");
}

// The Open chooser goes with the editor: an editor closed while its chooser waits (the overlay
// that opened it ending, the program stopping) leaves no chooser behind and nothing that acts on
// the closed window.
TEST_F(ScriptEditor, OpenChooserGoesWithTheEditor) {
    GtkWidget* window = open("", dir.path());
    struct Watch {
        GtkWidget* editor;
        bool closed_editor = false;
        bool chooser_outlived = false;
        int ticks_after = 0;
    } watch{window};
    const guint timer = g_timeout_add(20, +[](gpointer data) -> gboolean {
        auto& w = *static_cast<Watch*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* chooser = nullptr;
        for (GList* it = all; it; it = it->next)
            if (GTK_IS_FILE_CHOOSER(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) chooser = GTK_WIDGET(it->data);
        g_list_free(all);
        if (!w.closed_editor) {
            if (chooser) {
                w.closed_editor = true;
                gtk_widget_destroy(w.editor);
            }
            return G_SOURCE_CONTINUE;
        }
        // A chooser still up a while after its editor went is left over: end it for the test.
        if (chooser && ++w.ticks_after > 10) {
            w.chooser_outlived = true;
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        }
        return chooser ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, &watch);
    gtk_button_clicked(GTK_BUTTON(test::find(window, "open")));
    ASSERT_TRUE(watch.closed_editor);
    EXPECT_FALSE(watch.chooser_outlived);
    ASSERT_TRUE(test::pump_until([&] { return closed; }));
    EXPECT_EQ(editor::current_window(), nullptr);
    g_source_remove_by_user_data(&watch);
    (void)timer;
}

}  // namespace
