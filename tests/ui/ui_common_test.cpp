#include <gtest/gtest.h>

#include <string_view>
#include <thread>

#include "core/heap_trim.h"
#include "support/gtk_test.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"
#include "ui/theme_css.h"
#include "ui/widgets.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

// The widget name of the box the closing timer waits for.
std::string& which_box() {
    static std::string name;
    return name;
}

class UiCommonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    }
};

// What is ready runs; a source that is ready again at once cannot keep the caller for good.
TEST_F(UiCommonTest, PumpingRunsWhatIsReadyWithinItsBudget) {
    test::pump();
    int once = 0;
    ui::idle_once([&] { ++once; });
    EXPECT_FALSE(ui::pump_pending(std::chrono::seconds(5)));
    EXPECT_EQ(once, 1);

    int spins = 0;
    const guint forever = g_idle_add(+[](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
    }, &spins);
    EXPECT_TRUE(ui::pump_pending(std::chrono::milliseconds(30)));  // it comes back, the source still ready
    EXPECT_GT(spins, 0);
    g_source_remove(forever);
}

// The message dialogs tell their guard (the capture overlay, which steps aside) when the first
// opens and the last closes. The program's shutdown, from its signal's thread, answers an open
// question "no" and ends every modal loop that begins afterwards.
TEST_F(UiCommonTest, DialogsTellTheirGuardAndTheShutdownEndsModalLoops) {
    std::vector<bool> guard_calls;
    ui::set_dialog_guard([&](bool open) { guard_calls.push_back(open); });
    const guint answer = g_timeout_add(
        20, +[](gpointer) -> gboolean {
            if (GtkWidget* box = test::shown_toplevel("message_dialog"))
                gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    ui::show_message(nullptr, "▶ Automação concluída", "✅ Concluído: 1/1 imagens processadas");
    g_source_remove(answer);
    ui::set_dialog_guard({});
    EXPECT_EQ(guard_calls, (std::vector<bool>{true, false}));

    EXPECT_FALSE(ui::modal_loops_ended());
    std::thread signal_thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        ui::end_modal_loops();
    });
    EXPECT_FALSE(ui::confirm(nullptr, "Exit Application", "Exit Moxu Notes Tray?"));
    signal_thread.join();
    EXPECT_TRUE(ui::modal_loops_ended());

    bool ended = false;
    ui::ModalLoopEnd later([&] { ended = true; });
    EXPECT_FALSE(ended) << "not before its loop runs";
    EXPECT_TRUE(test::pump_until([&] { return ended; }));
}

// A message box goes with its parent; a parent closed while the box waits (by a timer, another
// window) ends the box, and nothing touches it after it is gone.
TEST_F(UiCommonTest, MessageBoxesEndWithTheirParent) {
    // A box freed with its parent and then destroyed again shows as GTK's complaint about a
    // widget that is none (the memory itself goes back to GLib's slices, out of the sanitizer's view).
    int criticals = 0;
    const guint handler = g_log_set_handler(
        "Gtk", G_LOG_LEVEL_CRITICAL, [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); },
        &criticals);
    for (int which = 0; which < 2; ++which) {
        GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
        const guint closer = g_timeout_add(20, +[](gpointer p) -> gboolean {
            GtkWidget* box = test::shown_toplevel(which_box());
            if (!box || !gtk_widget_get_mapped(box)) return G_SOURCE_CONTINUE;
            gtk_widget_destroy(GTK_WIDGET(p));
            return G_SOURCE_REMOVE;
        }, parent);
        if (which == 0) {
            which_box() = "message_dialog";
            ui::show_message(GTK_WINDOW(parent), "Title", "Text");
        } else {
            which_box() = "confirm_dialog";
            EXPECT_FALSE(ui::confirm(GTK_WINDOW(parent), "Title", "Question?"));
        }
        EXPECT_EQ(test::shown_toplevel(which_box()), nullptr);
        (void)closer;
        test::pump();
    }
    g_log_remove_handler("Gtk", handler);
    EXPECT_EQ(criticals, 0);
}

// The buttons' words of the box on screen, in order.
std::vector<std::string> button_words(GtkWidget* box) {
    std::vector<std::string> words;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* actions = gtk_dialog_get_action_area(GTK_DIALOG(box));
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(actions));
    for (GList* it = buttons; it; it = it->next) words.emplace_back(gtk_button_get_label(GTK_BUTTON(it->data)));
    g_list_free(buttons);
    return words;
}

// Message boxes speak the interface's language, not the system's, and their buttons still give
// the answers they stand for.
// A box takes the palette of the window it belongs to: the settings' and the wizard's own
// palettes whatever the theme, and for every other window (or none) the theme's light or dark.
TEST_F(UiCommonTest, MessageBoxesTakeThePaletteOfTheirWindow) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean saved = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &saved, nullptr);
    struct Case {
        const char* parent;  // widget name of the parent window; null for none
        gboolean dark;
        const char* palette;  // the class expected; null for the dark default
    };
    const Case cases[] = {
        {nullptr, FALSE, "light-palette"},          {nullptr, TRUE, nullptr},
        {"clipboard_window", FALSE, "light-palette"}, {"clipboard_window", TRUE, nullptr},
        {"settings_window", FALSE, "settings-palette"}, {"wizard_window", TRUE, "wizard-palette"},
    };
    for (const Case& c : cases) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", c.dark, nullptr);
        GtkWidget* parent = nullptr;
        if (c.parent) {
            parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_widget_set_name(parent, c.parent);
        }
        GtkWidget* box = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                                                GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", "Text");
        ui::style_message_box(box, parent ? GTK_WINDOW(parent) : nullptr);
        GtkStyleContext* style = gtk_widget_get_style_context(box);
        for (const char* palette : {"light-palette", "settings-palette", "wizard-palette"}) {
            const bool expected = c.palette && std::string_view(c.palette) == palette;
            EXPECT_EQ(gtk_style_context_has_class(style, palette), expected)
                << (c.parent ? c.parent : "no parent") << (c.dark ? ", dark: " : ", light: ") << palette;
        }
        gtk_widget_destroy(box);
        if (parent) gtk_widget_destroy(parent);
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", saved, nullptr);
}

TEST_F(UiCommonTest, MessageBoxButtonsSpeakTheInterfacesLanguage) {
    ui::set_dialog_texts([](std::string_view key) -> std::string {
        if (key == "dialog.yes") return "Ja";
        if (key == "dialog.no") return "Nein";
        if (key == "dialog.ok") return "Verstanden";
        return std::string(key);
    });
    static std::vector<std::string> seen;
    static std::string press;
    seen.clear();
    const guint answer = g_timeout_add(20, +[](gpointer) -> gboolean {
        GtkWidget* box = test::shown_toplevel("confirm_dialog");
        if (!box) box = test::shown_toplevel("message_dialog");
        if (!box || !gtk_widget_get_mapped(box)) return G_SOURCE_CONTINUE;
        seen = button_words(box);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(box))));
        G_GNUC_END_IGNORE_DEPRECATIONS
        for (GList* it = buttons; it; it = it->next)
            if (press == gtk_button_get_label(GTK_BUTTON(it->data))) gtk_button_clicked(GTK_BUTTON(it->data));
        g_list_free(buttons);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    press = "Ja";
    EXPECT_TRUE(ui::confirm(nullptr, "Beenden", "Moxu Notes Tray beenden?"));
    EXPECT_EQ(seen, (std::vector<std::string>{"Nein", "Ja"}));
    press = "Nein";
    EXPECT_FALSE(ui::confirm(nullptr, "Beenden", "Moxu Notes Tray beenden?"));
    press = "Verstanden";
    ui::show_message(nullptr, "Info", "Gespeichert");
    EXPECT_EQ(seen, (std::vector<std::string>{"Verstanden"}));
    g_source_remove(answer);
    ui::set_dialog_texts({});
}

// The heap goes back once the last shown window closes, however it closes; a window still
// shown, or a popup, keeps it waiting.
TEST_F(UiCommonTest, TrimsTheHeapOnceTheLastWindowIsClosed) {
    using namespace std::chrono_literals;
    ui::trim_heap_when_windows_close(20ms);
    GtkWidget* first = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    for (GtkWidget* w : {first, second, popup}) gtk_widget_show(w);
    test::pump();
    const uint64_t before = heap_trims();

    gtk_window_close(GTK_WINDOW(first));  // as the title bar's close button does
    const auto until = std::chrono::steady_clock::now() + 200ms;
    test::pump_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(heap_trims(), before) << "the second window is still shown";

    gtk_widget_hide(second);  // a window kept hidden counts as closed
    ASSERT_TRUE(test::pump_until([&] { return heap_trims() == before + 1; }));
    gtk_widget_show(second);
    test::pump();
    gtk_widget_destroy(second);
    ASSERT_TRUE(test::pump_until([&] { return heap_trims() == before + 2; }));
    EXPECT_TRUE(gtk_widget_get_visible(popup));
    gtk_widget_destroy(popup);
    test::pump();
}

TEST_F(UiCommonTest, EveryEmbeddedSheetParses) {
    for (const char* name : {"css/theme_dark.css", "css/theme_light.css", "css/clipboard_window.css",
                             "css/flat_button.css", "css/smart_button.css"})
        EXPECT_EQ(test::embedded_sheet_error(name), "") << name;
    EXPECT_NE(ui::theme_sheet(true).find("#f5f6f8"), std::string_view::npos);
    EXPECT_NE(ui::theme_sheet(false).find("#1f1f1f"), std::string_view::npos);
}

// A window keeps exactly one provider on the screen: re-applying replaces it and destroying
// the window takes it off (the screen's reference is the last one, so the old provider dies).
TEST_F(UiCommonTest, OneProviderPerWindowReplacedAndRemoved) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ui::apply_theme_css(window, true);
    struct Held {
        GdkScreen* screen;
        GtkCssProvider* provider;
    };
    auto provider_of = [&] {
        auto* held = static_cast<Held*>(g_object_get_data(G_OBJECT(window), "theme_css_provider"));
        return held ? held->provider : nullptr;
    };
    GtkCssProvider* first = provider_of();
    ASSERT_NE(first, nullptr);
    g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
    ui::apply_theme_css(window, false);
    GtkCssProvider* second = provider_of();
    EXPECT_EQ(first, nullptr);
    ASSERT_NE(second, nullptr);
    g_object_add_weak_pointer(G_OBJECT(second), reinterpret_cast<gpointer*>(&second));

    // A broken sheet leaves the working one in place.
    ui::apply_theme_css(window, false, "this is { not css");
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(provider_of(), second);

    gtk_widget_destroy(window);
    EXPECT_EQ(second, nullptr);
}

TEST_F(UiCommonTest, FollowThemeAppliesNowAndOnEachChangeUntilTheWindowGoes) {
    auto themes = ThemeManager::create(ThemePreference::Light);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::vector<bool> applied;
    ui::follow_theme(window, *themes, [&](bool dark) { applied.push_back(dark); });
    EXPECT_EQ(applied, std::vector<bool>{false});
    themes->set_theme(ThemePreference::Dark);
    EXPECT_TRUE(test::pump_until([&] { return applied.size() == 2; }));
    EXPECT_TRUE(applied.back());
    gtk_widget_destroy(window);
    test::pump();
    themes->set_theme(ThemePreference::Light);
    test::pump_until([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_EQ(applied.size(), 2u);
}

TEST_F(UiCommonTest, IconButtonsAre28PixelsAndFlatEvenWithoutAPicture) {
    GtkWidget* button = ui::icon_button_from_png(ui::resource("icons/copy.png"));
    GtkWidget* image = gtk_button_get_image(GTK_BUTTON(button));
    ASSERT_NE(image, nullptr);
    GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image));
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 28);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 28);
    EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(button)), GTK_RELIEF_NONE);
    const uint8_t junk[] = {1, 2, 3};
    GtkWidget* bare = ui::icon_button_from_png(junk);
    EXPECT_EQ(gtk_button_get_image(GTK_BUTTON(bare)), nullptr);
    EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(bare)), GTK_RELIEF_NONE);
    g_object_ref_sink(button);
    g_object_ref_sink(bare);
    g_object_unref(button);
    g_object_unref(bare);
}

}  // namespace
}  // namespace moxu
