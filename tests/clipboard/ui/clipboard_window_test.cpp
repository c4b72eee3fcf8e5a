#include "clipboard/ui/clipboard_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "clipboard/paste_monitor.h"
#include "core/log.h"
#include "database/repository_fixture.h"
#include "database/schema.h"
#include "support/fakes/fake_input_injection.h"
#include "support/gtk_test.h"
#include "ui/history_time.h"
#include "ui/theme_css.h"

// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer run's
// leak check would count it against every test that renders text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;
using database::ClipboardRepository;

// 2026-03-10 12:00:00 UTC = 09:00 in a fixed UTC-3 zone without daylight saving.
constexpr int64_t kNow = 1773144000;
constexpr int64_t kHour = 3600;

// Runs `step` on the main context every 10 ms until it returns false; `step` must outlive that.
void every_10ms(std::function<bool()>& step) {
    g_timeout_add(10, [](gpointer f) -> gboolean {
        return (*static_cast<std::function<bool()>*>(f))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, &step);
}

class ClipboardWindowTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        {
            auto conn = connection_->lock();
            ASSERT_TRUE(database::create_analytics_tables(*conn));
        }
        env_.set("TZ", "BRT3");
        tzset();
        clock_.set_unix(kNow);
        clipboard_ = std::make_shared<ClipboardRepository>(connection_, [this] { return now_; });
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        analytics_ = std::make_shared<database::AnalyticsRepository>(connection_);
        cache_ = std::make_shared<ClipboardCache>(100);
        ctx_.clipboard = clipboard_;
        ctx_.settings = settings_;
        ctx_.themes = ThemeManager::create(ThemePreference::Dark);
        ctx_.list_limit = 30;
        ctx_.localization = *LocalizationManager::create(Language::English);
        ctx_.request_menu_rebuild = [this] { ++menu_rebuilds_; };
        ctx_.cache = cache_;
        ctx_.analytics = analytics_;
        ctx_.set_clipboard = [this](std::string text, std::function<void(Status)> done) {
            written_.push_back(text);
            done(write_result_);
        };
        ctx_.active_window = [this] { return input_->active_window(); };
        ctx_.inject_paste = [this](std::optional<platform::WindowId> target) {
            if (target) {
                InjectPasteOptions options;
                options.settle = 10ms;
                options.focus_wait = 200ms;
                spawn_inject_paste(input_, *target, options);
            }
        };
    }

    void TearDown() override {
        if (GtkWidget* w = clipboard_window_widget()) gtk_widget_destroy(w);
        CLIPBOARD_WINDOW_INVALIDATED = false;
        test::pump();
    }

    void open(std::chrono::milliseconds after = 1000ms) {
        clock_.advance(after);
        clipboard_window_open(ctx_);
        test::pump();
    }

    int64_t add(const std::string& text, int64_t at, bool pinned = false, bool is_protected = false) {
        ClipboardItem item = ClipboardItem::create(text, "Windows");
        item.created_at = at;
        item.pinned = pinned;
        item.is_protected = is_protected;
        auto id = clipboard_->save(item);
        EXPECT_TRUE(id) << id.error().render();
        return id ? *id : -1;
    }

    // Without a window manager the X server gives the keyboard to the window under the pointer,
    // and an earlier test on the shared display may have left the pointer anywhere. The window
    // takes the keyboard itself, as a window manager gives it to a window that opens, so the
    // focus checks see the window's own focus handling and not where the pointer happens to be.
    void take_keyboard_focus() {
        GtkWidget* window = clipboard_window_widget();
        ASSERT_NE(window, nullptr);
        gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
        ASSERT_TRUE(test::pump_until([&] { return gtk_window_is_active(GTK_WINDOW(window)); }));
    }

    GtkWidget* w(std::string_view name) { return test::find(clipboard_window_widget(), name); }
    GtkTreeView* recent() { return GTK_TREE_VIEW(w("clipboard_recent_list")); }
    GtkTreeView* pinned() { return GTK_TREE_VIEW(w("clipboard_pinned_list")); }
    GtkEntry* search() { return GTK_ENTRY(w("clipboard_search_entry")); }

    enum Column { kSource, kText, kTime };
    int rows(GtkTreeView* list) {
        GtkTreeModel* model = gtk_tree_view_get_model(list);
        return model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
    }
    // What a row draws in a column, through the column's own renderer.
    std::string cell(GtkTreeView* list, int row, Column column) {
        GtkTreeModel* model = gtk_tree_view_get_model(list);
        GtkTreeIter iter;
        if (!model || !gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return "?";
        GtkTreeViewColumn* col = gtk_tree_view_get_column(list, column);
        gtk_tree_view_column_cell_set_cell_data(col, model, &iter, FALSE, FALSE);
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
        gchar* text = nullptr;
        g_object_get(cells->data, "text", &text, nullptr);
        g_list_free(cells);
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    // The lines the list shows (a placeholder by its text).
    std::vector<std::string> shown(GtkTreeView* list) {
        std::vector<std::string> out;
        for (int i = 0; i < rows(list); ++i) out.push_back(cell(list, i, kText));
        return out;
    }

    std::optional<int> selected_row(GtkTreeView* list) {
        GtkTreeModel* model = nullptr;
        GtkTreeIter iter;
        if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(list), &model, &iter)) return std::nullopt;
        GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
        const int index = gtk_tree_path_get_indices(path)[0];
        gtk_tree_path_free(path);
        return index;
    }
    std::string selected_text(GtkTreeView* list) {
        auto row = selected_row(list);
        return row ? cell(list, *row, kText) : "";
    }

    // As a click on the row does.
    void select(GtkTreeView* list, int index) {
        ASSERT_LT(index, rows(list));
        GtkTreePath* path = gtk_tree_path_new_from_indices(index, -1);
        gtk_tree_view_set_cursor(list, path, nullptr, FALSE);
        gtk_tree_path_free(path);
    }

    std::string preview() {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w("clipboard_preview")));
        GtkTextIter a, b;
        gtk_text_buffer_get_bounds(buffer, &a, &b);
        gchar* text = gtk_text_buffer_get_text(buffer, &a, &b, FALSE);
        std::string out(text);
        g_free(text);
        return out;
    }

    std::string tooltip(std::string_view name) {
        gchar* text = gtk_widget_get_tooltip_text(w(name));
        std::string out = text ? text : "";
        g_free(text);
        return out;
    }

    int64_t counter(const std::string& name) {
        auto v = analytics_->counter(name);
        return v && *v ? **v : 0;
    }

    // Answers the next modal dialog named `name` with `response` once it shows.
    void answer_dialog(const char* name, int response) {
        struct Answer {
            std::string name;
            int response;
        };
        auto* answer = new Answer{name, response};
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 20,
            [](gpointer data) -> gboolean {
                auto* a = static_cast<Answer*>(data);
                GList* tops = gtk_window_list_toplevels();
                GtkWidget* found = nullptr;
                for (GList* it = tops; it; it = it->next)
                    if (a->name == gtk_widget_get_name(GTK_WIDGET(it->data)) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                        found = GTK_WIDGET(it->data);
                g_list_free(tops);
                if (!found) return G_SOURCE_CONTINUE;
                gtk_dialog_response(GTK_DIALOG(found), a->response);
                return G_SOURCE_REMOVE;
            },
            answer, [](gpointer data) { delete static_cast<Answer*>(data); });
    }

    test::TestClock clock_;
    int64_t now_ = kNow;
    std::shared_ptr<ClipboardRepository> clipboard_;
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::AnalyticsRepository> analytics_;
    std::shared_ptr<ClipboardCache> cache_;
    std::shared_ptr<test::FakeInputInjection> input_ = std::make_shared<test::FakeInputInjection>();
    ClipboardWindowContext ctx_;
    std::vector<std::string> written_;
    Status write_result_ = ok();
    int menu_rebuilds_ = 0;
};

TEST_F(ClipboardWindowTest, OpenToggleDebounceCloseAndRebuild) {
    add("first", kNow - 60);
    open();
    GtkWidget* window = clipboard_window_widget();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_TRUE(clipboard_window_is_open());
    EXPECT_EQ(counter("window_clipboard_history_opened"), 1);
    EXPECT_EQ(counter("clipboard_reads"), 1);

    open(200ms);  // too soon: ignored, not even counted
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_EQ(counter("clipboard_reads"), 1);

    // Closed through the close signal: the window goes, not only out of sight.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_entry_set_text(search(), "fir");
    open(500ms);
    EXPECT_TRUE(test::pump_until([&] { return window == nullptr; }));
    EXPECT_EQ(clipboard_window_widget(), nullptr);
    EXPECT_FALSE(clipboard_window_is_open());
    EXPECT_EQ(counter("clipboard_reads"), 2);

    open(500ms);  // a new window with the search as it was
    window = clipboard_window_widget();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_STREQ(gtk_entry_get_text(search()), "fir");

    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Escape));
    EXPECT_TRUE(test::pump_until([&] { return window == nullptr; }));

    // After a settings save the next opening starts afresh, and still hears refreshes.
    log::Capture logs;
    CLIPBOARD_WINDOW_INVALIDATED = true;
    open();
    EXPECT_EQ(logs.count(log::Level::info, "Clipboard window invalidated by settings change — rebuilding"), 1u);
    EXPECT_FALSE(CLIPBOARD_WINDOW_INVALIDATED);
    ASSERT_NE(clipboard_window_widget(), nullptr);
    EXPECT_STREQ(gtk_entry_get_text(search()), "");
    add("second", kNow - 30);
    clipboard_window_notify();
    EXPECT_TRUE(test::pump_until([&] { return shown(recent()).size() == 2; }));
    EXPECT_EQ(shown(recent()).front(), "second");
}

// However it closes, the window is destroyed; the next one shows the search, "Show all" and the
// selected entry (in either list) as the user left them.
TEST_F(ClipboardWindowTest, AClosedWindowGoesAndTheNextOneShowsTheViewAsItWas) {
    for (int i = 0; i < 35; ++i) add("entry " + std::to_string(i), kNow - 1000 + i);
    const int64_t pinned_id = add("pinned entry", kNow - 5000, /*pinned=*/true);
    const struct {
        const char* how;
        std::function<void(GtkWidget*)> close;
    } closings[] = {
        {"window manager", [](GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); }},
        {"close button", [this](GtkWidget*) { gtk_button_clicked(GTK_BUTTON(w("clipboard_close_button"))); }},
        {"Escape", [this](GtkWidget*) { ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Escape)); }},
    };
    for (const auto& closing : closings) {
        SCOPED_TRACE(closing.how);
        open();
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all")), TRUE);
        gtk_entry_set_text(search(), "entry 1");  // 1 and 10-19
        select(recent(), 3);
        const std::string chosen = selected_text(recent());
        GtkWidget* window = clipboard_window_widget();
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        closing.close(window);
        ASSERT_TRUE(test::pump_until([&] { return window == nullptr; }));

        open();
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all"))));
        EXPECT_STREQ(gtk_entry_get_text(search()), "entry 1");
        // Entry 1 is older than the 30 the list shows without "Show all".
        EXPECT_EQ(shown(recent()).size(), 11u);
        EXPECT_EQ(selected_text(recent()), chosen);
        EXPECT_EQ(preview(), chosen);
        gtk_widget_destroy(clipboard_window_widget());
        test::pump();
    }

    // A pinned entry stays the one selected; an entry deleted meanwhile is simply not.
    open();
    gtk_entry_set_text(search(), "");
    select(pinned(), 0);
    gtk_window_close(GTK_WINDOW(clipboard_window_widget()));
    test::pump();
    open();
    EXPECT_EQ(selected_text(pinned()), "pinned entry");
    EXPECT_FALSE(selected_row(recent()));
    gtk_window_close(GTK_WINDOW(clipboard_window_widget()));
    test::pump();
    ASSERT_TRUE(clipboard_->remove(pinned_id));
    open();
    EXPECT_FALSE(selected_row(pinned()));
}

TEST_F(ClipboardWindowTest, PositionMemoryStoresWhereItClosedAndPlacesTheNextThere) {
    ASSERT_TRUE(settings_->set("clipboard_remember_window_position", "true"));
    open();
    GtkWindow* window = GTK_WINDOW(clipboard_window_widget());
    int x = -1, y = -1;
    ASSERT_TRUE(test::pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        return x > 0;
    }));
    EXPECT_NEAR(x, (1920 - 400) / 2, 40);  // no stored position: centred
    gtk_window_move(window, 50, 60);
    ASSERT_TRUE(test::pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        return x == 50 && y == 60;
    }));
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Escape));
    ASSERT_TRUE(test::pump_until([&] { return window == nullptr; }));
    EXPECT_EQ(settings_->get("clipboard_window.x")->value_or(""), "50");
    EXPECT_EQ(settings_->get("clipboard_window.y")->value_or(""), "60");

    // The next window, also one rebuilt after a settings save, opens where the last one was.
    CLIPBOARD_WINDOW_INVALIDATED = true;
    open();
    window = GTK_WINDOW(clipboard_window_widget());
    EXPECT_TRUE(test::pump_until([&] {
        gtk_window_get_position(window, &x, &y);
        return x == 50 && y == 60;
    }));
}

TEST_F(ClipboardWindowTest, RecentListSourceByTrigger) {
    for (int i = 0; i < 35; ++i) add("db " + std::to_string(i), kNow - 1000 + i);
    add("kept", kNow - 5000, /*pinned=*/true);

    // An empty cache: the database with the limit, newest first.
    open();
    auto rows = shown(recent());
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.front(), "db 34");
    EXPECT_EQ(shown(pinned()), std::vector<std::string>{"kept"});

    GtkToggleButton* show_all = GTK_TOGGLE_BUTTON(w("clipboard_show_all"));
    gtk_toggle_button_set_active(show_all, TRUE);
    EXPECT_EQ(shown(recent()).size(), 35u);
    gtk_toggle_button_set_active(show_all, FALSE);
    EXPECT_EQ(shown(recent()).size(), 30u);
    gtk_widget_destroy(clipboard_window_widget());

    // A cache with entries serves the list; show-all still reads every row of the database.
    ClipboardItem cached = ClipboardItem::create(std::string("from cache"), "Android");
    cached.created_at = kNow - 10;
    cache_->add(999, cached);
    open();
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"from cache"});
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all")), TRUE);
    EXPECT_EQ(shown(recent()).size(), 35u);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all")), FALSE);
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"from cache"});

    // A refresh signal reads the database, cache or not.
    clipboard_window_notify();
    EXPECT_TRUE(test::pump_until([&] { return shown(recent()).size() == 30; }));
}

TEST_F(ClipboardWindowTest, ARefreshDuringASearchShowsTheMatchesOfTheNewLists) {
    add("needle old", kNow - 30);
    add("hay", kNow - 20);
    open();
    gtk_entry_set_text(search(), "needle");
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"needle old"});
    add("needle new", kNow - 10);
    add("more hay", kNow - 5);
    clipboard_window_notify();
    EXPECT_TRUE(test::pump_until([&] { return shown(recent()).size() == 2; }));
    EXPECT_EQ(shown(recent()), (std::vector<std::string>{"needle new", "needle old"}));
    gtk_entry_set_text(search(), "");
    EXPECT_EQ(shown(recent()).size(), 4u);
}

TEST_F(ClipboardWindowTest, EmptyHistoryPlaceholdersHideWhileSearching) {
    open();
    EXPECT_EQ(shown(pinned()), std::vector<std::string>{"No pinned items"});
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"No history yet"});
    gtk_entry_set_text(search(), "x");
    EXPECT_TRUE(shown(pinned()).empty());
    EXPECT_TRUE(shown(recent()).empty());
    gtk_entry_set_text(search(), "");
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"No history yet"});
}

TEST(ClipboardRowText, CutsMasksAndFlattens) {
    struct Case {
        std::string text;
        bool is_protected;
        std::string expected;
    };
    const std::string a80(80, 'a');
    const std::string e81 = std::string(76, 'e') + "éé" + "abc";  // 81 characters, 83 bytes
    const Case cases[] = {
        {a80, false, a80},
        {std::string(81, 'b'), false, std::string(77, 'b') + "..."},
        {e81, false, std::string(76, 'e') + "é..."},
        {std::string(79, 'c') + "é", false, std::string(79, 'c') + "é"},
        {"one\r\ntwo\nthree", false, "one two three"},
        {"my password", true, "🔒 " + mask_protected_text("my password")},
        // A long entry: only its beginning is looked at, with the same result.
        {std::string(1 << 20, 'x'), false, std::string(77, 'x') + "..."},
        {std::string(5000, '\r') + "after the returns", false, "after the returns"},
        {std::string(2000, '\n') , false, std::string(77, ' ') + "..."},
        {std::string(400, 'y') + "\xff", false, std::string(77, 'y') + "..."},
        {"broken \xff\xfe end", false, "broken \uFFFD\uFFFD end"},
        {std::string(78, 'z') + "\xe2\x82", false, std::string(78, 'z') + "\uFFFD\uFFFD"},
        {std::string(1 << 20, 's'), true, "🔒 " + mask_protected_text("s")},
    };
    for (const Case& c : cases) {
        ClipboardItem item = ClipboardItem::create(c.text, "Windows");
        item.is_protected = c.is_protected;
        EXPECT_EQ(clipboard_row_text(item), c.expected) << c.text;
    }
}

// The lists' own sheets are appended to the theme sheet, which is dropped whole if they do not
// parse.
TEST(ClipboardListSheets, Parse) {
    if (!test::gtk_ready()) GTEST_SKIP() << "no display";
    for (const char* name : {"css/clipboard_lists_dark.css", "css/clipboard_lists_light.css"})
        EXPECT_EQ(test::embedded_sheet_error(name), "") << name;
}

TEST(HistoryTimeLabel, TodayYesterdayElseTimeThenDayMonth) {
    test::ScopedEnv env;
    env.set("TZ", "BRT3");
    tzset();
    // kNow is 2026-03-10 09:00 local.
    const int64_t today_0805 = kNow - 55 * 60;
    const int64_t yesterday_2359 = kNow - 9 * kHour - 60;
    const int64_t two_days_2359 = yesterday_2359 - 24 * kHour;
    const int64_t march_3_1430 = kNow - 7 * 24 * kHour + 5 * kHour + 30 * 60;
    EXPECT_EQ(ui::history_time_label(today_0805, kNow, "today", "yesterday"), "today 08:05");
    EXPECT_EQ(ui::history_time_label(kNow - 9 * kHour, kNow, "today", "yesterday"), "today 00:00");
    EXPECT_EQ(ui::history_time_label(yesterday_2359, kNow, "today", "yesterday"), "yesterday 23:59");
    EXPECT_EQ(ui::history_time_label(two_days_2359, kNow, "today", "yesterday"), "23:59 08/03");
    EXPECT_EQ(ui::history_time_label(march_3_1430, kNow, "today", "yesterday"), "14:30 03/03");
    env.unset("TZ");
    tzset();
}

TEST_F(ClipboardWindowTest, RowsShowSourceTimeAndMaskedProtectedText) {
    add("copied this morning", kNow - 55 * 60);
    add("hunter2 secret", kNow - 9 * kHour - 60, false, true);
    open();
    ASSERT_EQ(rows(recent()), 2);
    EXPECT_EQ(cell(recent(), 0, kTime), "today 08:05");
    EXPECT_EQ(cell(recent(), 0, kSource), "🖥️");
    EXPECT_EQ(cell(recent(), 1, kTime), "yesterday 23:59");
    EXPECT_EQ(cell(recent(), 1, kText), "🔒 " + mask_protected_text("x"));

    // The search finds the protected entry by its real text without showing it.
    gtk_entry_set_text(search(), "HUNTER");
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"🔒 " + mask_protected_text("x")});
    EXPECT_EQ(selected_text(recent()), "🔒 " + mask_protected_text("x"));
    EXPECT_EQ(preview(), mask_protected_text("hunter2 secret"));
    EXPECT_EQ(preview().find("hunter"), std::string::npos);
}

TEST_F(ClipboardWindowTest, UpAndDownWrapAroundVisibleRowsKeepingTheSearchFocused) {
    add("apple one", kNow - 30);
    add("banana", kNow - 20);
    add("apple two", kNow - 10);
    add("apple three", kNow - 5);
    open();
    take_keyboard_focus();
    gtk_entry_set_text(search(), "apple");  // selects the first visible row
    EXPECT_EQ(selected_text(recent()), "apple three");
    GtkWidget* entry = GTK_WIDGET(search());
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Up));
    EXPECT_EQ(selected_text(recent()), "apple one");
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Down));
    EXPECT_EQ(selected_text(recent()), "apple three");
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Down));
    EXPECT_EQ(selected_text(recent()), "apple two");
    test::pump();
    EXPECT_TRUE(gtk_widget_has_focus(entry));
    // Delete never edits the search text.
    answer_dialog("confirm_dialog", GTK_RESPONSE_NO);
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Delete));
    EXPECT_STREQ(gtk_entry_get_text(search()), "apple");
}

// A search that leaves a few rows of a long "Show all" list: only they show, the first is
// selected, the keys move among them, the search keeps the keyboard, and every row comes back.
TEST_F(ClipboardWindowTest, SearchOverALongListShowsOnlyItsMatches) {
    constexpr int kRows = 400;
    ASSERT_TRUE(settings_->set("clipboard_history_max_items", "0"));  // no cap on the history
    add("needle old", kNow - 2 * kRows);
    for (int i = 0; i < kRows - 2; ++i) add("hay " + std::to_string(i), kNow - 2 * kRows + 1 + i);
    add("needle new", kNow - 1);
    open();
    take_keyboard_focus();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all")), TRUE);
    ASSERT_EQ(shown(recent()).size(), static_cast<size_t>(kRows));
    GtkWidget* entry = GTK_WIDGET(search());
    gtk_widget_grab_focus(entry);

    struct Step {
        const char* query;
        std::vector<std::string> shown;
        const char* selected;
    };
    const Step steps[] = {
        {"needl", {"needle new", "needle old"}, "needle new"},
        {"needle", {"needle new", "needle old"}, "needle new"},  // the first row stays selected
        {"needle o", {"needle old"}, "needle old"},
        {"needle ox", {}, ""},
        {"needle", {"needle new", "needle old"}, "needle new"},
    };
    for (const Step& step : steps) {
        gtk_entry_set_text(search(), step.query);
        test::pump();
        EXPECT_EQ(shown(recent()), step.shown) << step.query;
        EXPECT_EQ(selected_text(recent()), step.selected) << step.query;
        if (*step.selected) {
            EXPECT_EQ(preview(), step.selected) << step.query;
        }
        EXPECT_TRUE(gtk_widget_has_focus(entry)) << step.query;
        EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(recent()))) << step.query;
    }
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Up));
    EXPECT_EQ(selected_text(recent()), "needle old");
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Down));
    EXPECT_EQ(selected_text(recent()), "needle new");

    gtk_entry_set_text(search(), "");
    auto rows = shown(recent());
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(rows.front(), "needle new");
    EXPECT_EQ(rows.back(), "needle old");
    EXPECT_EQ(selected_text(recent()), "needle new");
}

TEST_F(ClipboardWindowTest, NextSelectionAfterDeleteOnEachPath) {
    ASSERT_TRUE(settings_->set("confirm.remove_items", "false"));
    for (int i = 0; i < 6; ++i) add("row " + std::to_string(i), kNow - 100 + i);  // shown 5 .. 0
    open();
    take_keyboard_focus();
    auto count = [&] { return rows(recent()); };

    // Button: the row that followed, then after the last one the row before it.
    select(recent(), 1);  // "row 4"
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    test::pump();
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(selected_text(recent()), "row 3");
    select(recent(), 4);  // "row 0", the last
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    test::pump();
    EXPECT_EQ(selected_text(recent()), "row 1");
    EXPECT_EQ(menu_rebuilds_, 2);

    // Delete key in the search field: selects at once, focus stays in the field.
    select(recent(), 0);  // "row 5"
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Delete));
    EXPECT_EQ(selected_text(recent()), "row 3");
    test::pump();
    EXPECT_TRUE(gtk_widget_has_focus(GTK_WIDGET(search())));

    // Delete key in the list: the visible row now at the deleted one's place.
    select(recent(), 1);  // "row 2"
    ASSERT_TRUE(test::press_key(GTK_WIDGET(recent()), GDK_KEY_Delete));
    test::pump();
    EXPECT_EQ(selected_text(recent()), "row 1");
    EXPECT_EQ(shown(recent()), (std::vector<std::string>{"row 3", "row 1"}));
    auto stored = clipboard_->list_unpinned();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
    EXPECT_FALSE(gtk_widget_get_visible(w("clipboard_smart_box")));
}

TEST_F(ClipboardWindowTest, DeleteAsksUnlessSwitchedOffAndNoKeepsTheEntry) {
    add("a", kNow - 20);
    add("b", kNow - 10);
    open();
    select(recent(), 0);
    answer_dialog("confirm_dialog", GTK_RESPONSE_NO);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    EXPECT_EQ(shown(recent()).size(), 2u);
    answer_dialog("confirm_dialog", GTK_RESPONSE_YES);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"a"});

    ASSERT_TRUE(settings_->set("confirm.disable_all", "true"));
    select(recent(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));  // no question: would block otherwise
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"No history yet"});
    auto left = clipboard_->list_all();
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

// A copy that arrives while the deletion question is open refreshes the lists inside the
// question's loop: Yes still deletes the entry that was asked about, and the window shows
// exactly the entries left.
TEST_F(ClipboardWindowTest, DeleteAnsweredAfterARefreshRemovesTheEntryItAskedAbout) {
    add("a", kNow - 30);
    const int64_t b = add("b", kNow - 20);
    add("c", kNow - 10);
    open();
    ASSERT_EQ(shown(recent()), (std::vector<std::string>{"c", "b", "a"}));
    select(recent(), 1);

    // Once the question shows: a copy arrives, and Yes only after the lists were read again.
    bool copied = false;
    bool answered = false;
    std::function<bool()> step = [&] {
        GtkWidget* question = test::shown_toplevel("confirm_dialog");
        if (!question) return true;
        if (!copied) {
            copied = true;
            add("d", kNow - 5);
            clipboard_window_notify();
            return true;
        }
        if (shown(recent()).size() != 4) return true;
        answered = true;
        gtk_dialog_response(GTK_DIALOG(question), GTK_RESPONSE_YES);
        return false;
    };
    every_10ms(step);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    ASSERT_TRUE(answered);
    test::pump();

    EXPECT_EQ(shown(recent()), (std::vector<std::string>{"d", "c", "a"}));
    EXPECT_EQ(selected_text(recent()), "a");  // the row that followed the deleted one
    auto left = clipboard_->list_all();
    ASSERT_TRUE(left);
    for (const auto& [id, item] : *left) EXPECT_NE(id, b) << *item.text_content;
    EXPECT_EQ(left->size(), 3u);
    EXPECT_EQ(menu_rebuilds_, 1);
}

// The window goes while its deletion question is open (the question goes with it): the
// deletion ends there, and nothing is deleted.
TEST_F(ClipboardWindowTest, DeleteQuestionOutlivedByItsWindowDeletesNothing) {
    add("stays", kNow - 10);
    open();
    select(recent(), 0);
    bool destroyed = false;
    std::function<bool()> step = [&] {
        if (!test::shown_toplevel("confirm_dialog")) return true;
        destroyed = true;
        gtk_widget_destroy(clipboard_window_widget());
        return false;
    };
    every_10ms(step);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    ASSERT_TRUE(destroyed);
    test::pump();
    EXPECT_EQ(clipboard_window_widget(), nullptr);
    EXPECT_EQ(test::shown_toplevel("confirm_dialog"), nullptr);
    auto left = clipboard_->list_all();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
    EXPECT_EQ(menu_rebuilds_, 0);
}

TEST_F(ClipboardWindowTest, PinAndProtectMoveAndMaskRows) {
    const int64_t older = add("older entry", kNow - 100);
    add("newer entry", kNow - 50);
    open();
    select(recent(), 1);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_pin_button")));
    EXPECT_EQ(shown(pinned()), std::vector<std::string>{"older entry"});
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"newer entry"});
    EXPECT_EQ(tooltip("clipboard_pin_button"), "Unpin");

    // A press on the pinned list makes delete unavailable.
    test::press_button(GTK_WIDGET(pinned()), GDK_BUTTON_PRESS);
    EXPECT_FALSE(gtk_widget_get_sensitive(w("clipboard_delete_button")));
    select(pinned(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_pin_button")));
    EXPECT_EQ(tooltip("clipboard_pin_button"), "Pin");
    // Unpinned, it returns at the time it was pinned: now, so at the top.
    EXPECT_EQ(shown(recent()), (std::vector<std::string>{"older entry", "newer entry"}));
    test::press_button(GTK_WIDGET(recent()), GDK_BUTTON_PRESS);
    EXPECT_TRUE(gtk_widget_get_sensitive(w("clipboard_delete_button")));

    select(recent(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_protect_button")));
    EXPECT_EQ(shown(recent()).front(), "🔒 " + mask_protected_text("x"));
    EXPECT_EQ(tooltip("clipboard_protect_button"), "Unprotect (unmask content)");
    auto rows = clipboard_->list_all();
    ASSERT_TRUE(rows);
    for (const auto& [id, item] : *rows) {
        if (id == older) {
            EXPECT_EQ(item.text_content, "older entry");
        }
    }

    // Copying the protected entry puts its real text on the clipboard and counts once.
    select(recent(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_copy_button")));
    test::pump();
    EXPECT_EQ(written_, std::vector<std::string>{"older entry"});
    EXPECT_EQ(counter("clipboard_copy_from_history"), 1);
    EXPECT_TRUE(gtk_widget_get_visible(clipboard_window_widget()));
}

// One row is selected in the whole window: picking a row in one list unselects the other, the
// buttons act on that row, and a refresh keeps it selected.
TEST_F(ClipboardWindowTest, OneSelectionAcrossBothListsAndTheButtonsActOnIt) {
    add("kept", kNow - 100, /*pinned=*/true);
    add("older", kNow - 20);
    add("newer", kNow - 10);
    open();
    select(recent(), 1);
    select(pinned(), 0);
    EXPECT_EQ(selected_row(recent()), std::nullopt);
    EXPECT_EQ(preview(), "kept");
    EXPECT_EQ(tooltip("clipboard_pin_button"), "Unpin");
    EXPECT_FALSE(gtk_widget_get_sensitive(w("clipboard_delete_button")));
    gtk_button_clicked(GTK_BUTTON(w("clipboard_copy_button")));
    test::pump();
    EXPECT_EQ(written_, std::vector<std::string>{"kept"});

    select(recent(), 1);
    EXPECT_EQ(selected_row(pinned()), std::nullopt);
    EXPECT_EQ(preview(), "older");
    EXPECT_EQ(tooltip("clipboard_pin_button"), "Pin");
    EXPECT_TRUE(gtk_widget_get_sensitive(w("clipboard_delete_button")));

    // A copy arrives: the lists are read again and "older" stays the one selected.
    add("newest", kNow - 5);
    clipboard_window_notify();
    ASSERT_TRUE(test::pump_until([&] { return rows(recent()) == 3; }));
    EXPECT_EQ(selected_text(recent()), "older");
    EXPECT_EQ(selected_row(pinned()), std::nullopt);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_copy_button")));
    test::pump();
    EXPECT_EQ(written_, (std::vector<std::string>{"kept", "older"}));

    // Pinned, it stays selected, now in the pinned list, where the pin button unpins it.
    now_ = kNow + 60;
    gtk_button_clicked(GTK_BUTTON(w("clipboard_pin_button")));
    EXPECT_EQ(shown(pinned()), (std::vector<std::string>{"older", "kept"}));
    EXPECT_EQ(selected_text(pinned()), "older");
    EXPECT_EQ(selected_row(recent()), std::nullopt);
    EXPECT_EQ(tooltip("clipboard_pin_button"), "Unpin");
}

TEST_F(ClipboardWindowTest, ProtectingTheSelectedEntryMasksItsPreviewAtOnce) {
    add("other", kNow - 20);
    add("my pin 4711", kNow - 10);
    open();
    select(recent(), 0);
    EXPECT_EQ(preview(), "my pin 4711");
    gtk_button_clicked(GTK_BUTTON(w("clipboard_protect_button")));
    EXPECT_EQ(selected_text(recent()), "🔒 " + mask_protected_text("x"));
    EXPECT_EQ(preview(), mask_protected_text("my pin 4711"));
    EXPECT_EQ(preview().find("4711"), std::string::npos);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_protect_button")));
    EXPECT_EQ(selected_text(recent()), "my pin 4711");
    EXPECT_EQ(preview(), "my pin 4711");
}

// A megabyte-long entry shows its beginning and its size in the preview, its row shows its
// first characters, and copying it still copies all of it.
TEST_F(ClipboardWindowTest, ALongEntryPreviewsItsBeginningWithItsFullSize) {
    std::string big;
    for (int line = 0; big.size() < (1u << 20); ++line) big += "line " + std::to_string(line) + " of a long log\n";
    big.resize(1u << 20);
    add("short", kNow - 20);
    add(big, kNow - 10);
    open();
    select(recent(), 0);
    const std::string shown_text = preview();
    EXPECT_LT(shown_text.size(), 20u * 1024);
    EXPECT_EQ(shown_text.rfind("line 0 of a long log\nline 1 of a long log\n", 0), 0u);
    // Cut after a whole line, the note under it.
    EXPECT_NE(shown_text.find("of a long log\n\n[Only the first"), std::string::npos)
        << shown_text.substr(shown_text.size() - 80);
    EXPECT_NE(shown_text.find("of 1.0\u00a0MB are shown here]"), std::string::npos)
        << shown_text.substr(shown_text.size() - 80);
    EXPECT_EQ(cell(recent(), 0, kText), clipboard_row_text(ClipboardItem::create(big, "Windows")));
    gtk_button_clicked(GTK_BUTTON(w("clipboard_copy_button")));
    test::pump();
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_[0], big);

    select(recent(), 1);
    EXPECT_EQ(preview(), "short");
}

// Copies made while the window is closed cost nothing; the next window reads them.
TEST_F(ClipboardWindowTest, CopiesWhileClosedReachTheNextWindow) {
    add("first", kNow - 20);
    open();
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Escape));
    test::pump();
    ASSERT_EQ(clipboard_window_widget(), nullptr);
    log::Capture logs;
    add("copied while closed", kNow - 10);
    clipboard_window_notify();
    test::pump_until([] { return false; }, 300ms);
    EXPECT_EQ(logs.count(log::Level::info, "Refreshing clipboard lists..."), 0u);

    clock_.advance(1000ms);
    clipboard_window_open(ctx_);
    EXPECT_EQ(shown(recent()), (std::vector<std::string>{"copied while closed", "first"}));
}

// "Show all" over more entries than the view is handed at once: scrolling towards the end hands
// it more, the keys reach the last entry, and the search looks through every entry.
TEST_F(ClipboardWindowTest, ShowAllOverTenThousandEntriesHandsTheViewMoreAsItScrolls) {
    constexpr int kRows = 10000;
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows - 1) +
         ") INSERT INTO clipboard_history (content, source, created_at, size) "
         "SELECT 'entry ' || i, 'Windows', " + std::to_string(kNow - kRows) + " + i, 10 FROM n;");
    open();
    take_keyboard_focus();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w("clipboard_show_all")), TRUE);
    test::pump();
    const int first_page = rows(recent());
    EXPECT_LT(first_page, kRows);
    EXPECT_EQ(cell(recent(), 0, kText), "entry 9999");

    GtkAdjustment* scroll = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(recent()));
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));
    ASSERT_TRUE(test::pump_until([&] { return rows(recent()) > first_page; }));

    GtkWidget* entry = GTK_WIDGET(search());
    gtk_widget_grab_focus(entry);
    select(recent(), 0);
    ASSERT_TRUE(test::press_key(entry, GDK_KEY_Up));  // from the first to the last entry
    EXPECT_EQ(rows(recent()), kRows);
    EXPECT_EQ(selected_text(recent()), "entry 0");
    EXPECT_EQ(preview(), "entry 0");

    gtk_entry_set_text(search(), "entry 1");
    EXPECT_EQ(rows(recent()), 1111);  // "entry 1", "entry 10".."entry 19", ... "entry 1999"
    EXPECT_EQ(selected_text(recent()), "entry 1999");
    gtk_entry_set_text(search(), "entry 12");
    EXPECT_EQ(shown(recent()).back(), "entry 12");
}

TEST(EditDialogPosition, LeftRightAboveBelowAndClamped) {
    struct Case {
        int wx, wy, ww, wh;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        {600, 300, 400, 480, {172, 300}},   // room on the left
        {0, 300, 400, 480, {408, 300}},     // left edge: to the right
        {100, 500, 1800, 400, {790, 112}},  // no room either side: centred above
        {100, 200, 1800, 400, {790, 608}},  // nor above: below
        {0, 900, 1800, 400, {690, 512}},    // above, clamped inside the screen
    };
    for (const Case& c : cases)
        EXPECT_EQ(edit_dialog_position(c.wx, c.wy, c.ww, c.wh, 1920, 1080), c.expected) << c.wx << "," << c.wy;
}

TEST_F(ClipboardWindowTest, EditDialogOpensBesideTheWindowSavesAndShowsFailures) {
    const int64_t id = add("before edit", kNow - 10);
    open();
    GtkWindow* window = GTK_WINDOW(clipboard_window_widget());
    gtk_window_move(window, 0, 100);
    ASSERT_TRUE(test::pump_until([&] {
        int x = -1, y = -1;
        gtk_window_get_position(window, &x, &y);
        return x == 0 && y == 100;
    }));
    select(recent(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_edit_button")));
    GtkWidget* dialog = nullptr;
    for (GList* tops = gtk_window_list_toplevels(), *it = tops; it || (g_list_free(tops), false); it = it->next)
        if (std::string_view("clipboard_edit_dialog") == gtk_widget_get_name(GTK_WIDGET(it->data)))
            dialog = GTK_WIDGET(it->data);
    ASSERT_NE(dialog, nullptr);
    int ww = 0, wh = 0, dx = -1, dy = -1;
    gtk_window_get_size(window, &ww, &wh);
    ASSERT_TRUE(test::pump_until([&] {
        gtk_window_get_position(GTK_WINDOW(dialog), &dx, &dy);
        return dx == ww + 8;
    }));
    EXPECT_EQ(dy, 100);

    // A failed save keeps the dialog with the user's text and says why.
    GtkTextView* text = GTK_TEXT_VIEW(test::find(dialog, "clipboard_edit_text"));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(text), "after edit", -1);
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF content ON clipboard_history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    answer_dialog("error_dialog", GTK_RESPONSE_OK);
    ASSERT_TRUE(test::press_key(GTK_WIDGET(text), GDK_KEY_Return, GDK_CONTROL_MASK));
    EXPECT_TRUE(GTK_IS_WINDOW(dialog) && gtk_widget_get_visible(dialog));
    exec("DROP TRIGGER refuse;");

    gtk_button_clicked(GTK_BUTTON(test::find(dialog, "clipboard_edit_save")));
    test::pump();
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"after edit"});
    EXPECT_EQ(selected_text(recent()), "after edit");
    auto rows = clipboard_->list_all();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().first, id);
    EXPECT_EQ(rows->front().second.text_content, "after edit");

    // The edit button toggles the dialog.
    gtk_button_clicked(GTK_BUTTON(w("clipboard_edit_button")));
    GtkWidget* second = nullptr;
    for (GList* tops = gtk_window_list_toplevels(), *it = tops; it || (g_list_free(tops), false); it = it->next)
        if (std::string_view("clipboard_edit_dialog") == gtk_widget_get_name(GTK_WIDGET(it->data)))
            second = GTK_WIDGET(it->data);
    ASSERT_NE(second, nullptr);
    g_object_add_weak_pointer(G_OBJECT(second), reinterpret_cast<gpointer*>(&second));
    gtk_button_clicked(GTK_BUTTON(w("clipboard_edit_button")));
    test::pump();
    EXPECT_EQ(second, nullptr);
}

// Closed while its edit dialog is open, the window waits out of sight (an opening shows it
// again as it was): the edit is saved, and the window goes with the dialog.
TEST_F(ClipboardWindowTest, ClosedWhileEditingTheWindowGoesWithTheEditDialog) {
    const int64_t id = add("draft", kNow - 10);
    open();
    select(recent(), 0);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_edit_button")));
    GtkWidget* dialog = test::shown_toplevel("clipboard_edit_dialog");
    ASSERT_NE(dialog, nullptr);
    GtkWidget* window = clipboard_window_widget();
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));

    gtk_window_close(GTK_WINDOW(window));
    test::pump();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(window));
    EXPECT_FALSE(clipboard_window_is_open());
    EXPECT_TRUE(gtk_widget_get_visible(dialog));
    open();
    EXPECT_EQ(clipboard_window_widget(), window);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    EXPECT_EQ(selected_text(recent()), "draft");
    gtk_window_close(GTK_WINDOW(window));
    test::pump();
    ASSERT_NE(window, nullptr);

    GtkTextView* text = GTK_TEXT_VIEW(test::find(dialog, "clipboard_edit_text"));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(text), "final", -1);
    gtk_button_clicked(GTK_BUTTON(test::find(dialog, "clipboard_edit_save")));
    EXPECT_TRUE(test::pump_until([&] { return window == nullptr; }));
    auto rows = clipboard_->list_all();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().first, id);
    EXPECT_EQ(rows->front().second.text_content, "final");
    open();
    EXPECT_EQ(selected_text(recent()), "final");
}

TEST_F(ClipboardWindowTest, ActivationPastesIntoThePreviouslyActiveWindowOnly) {
    ASSERT_TRUE(settings_->set("clipboard_paste_on_double_click", "true"));
    add("paste me", kNow - 10);
    input_->set_active_window(0x4200001);
    open();
    input_->set_active_window(0x5500001);  // our window has the focus now
    select(recent(), 0);
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Return));
    ASSERT_TRUE(test::pump_until([&] { return clipboard_window_widget() == nullptr; }));
    EXPECT_EQ(written_, std::vector<std::string>{"paste me"});
    input_->set_active_window(0x4200001);  // the user's window is back
    EXPECT_TRUE(test::pump_until([&] { return input_->sent().size() == 4; }));
    EXPECT_EQ(input_->sent()[1].keysym, static_cast<uint32_t>(GDK_KEY_v));

    // Another window took the focus: nothing is typed anywhere.
    input_->set_active_window(0x4200001);
    open();
    input_->set_active_window(0x5500001);
    select(recent(), 0);
    GtkTreePath* first = gtk_tree_path_new_first();
    gtk_tree_view_row_activated(recent(), first, gtk_tree_view_get_column(recent(), kText));
    gtk_tree_path_free(first);
    ASSERT_TRUE(test::pump_until([&] { return clipboard_window_widget() == nullptr; }));
    input_->set_active_window(0x6600001);
    test::pump_until([] { return false; }, 600ms);  // past the injector's focus wait
    EXPECT_EQ(input_->sent().size(), 4u);
}

TEST_F(ClipboardWindowTest, FailedCopyShowsAnErrorAndKeepsTheWindow) {
    add("x", kNow - 10);
    open();
    write_result_ = fail("Failed to set clipboard: busy");
    select(recent(), 0);
    answer_dialog("error_dialog", GTK_RESPONSE_OK);
    ASSERT_TRUE(test::press_key(GTK_WIDGET(search()), GDK_KEY_Return));
    test::pump();
    EXPECT_TRUE(gtk_widget_get_visible(clipboard_window_widget()));
    EXPECT_EQ(counter("clipboard_copy_from_history"), 0);
}

TEST_F(ClipboardWindowTest, FailedDeleteShowsAnErrorAndKeepsTheRow) {
    ASSERT_TRUE(settings_->set("confirm.remove_items", "false"));
    add("stays", kNow - 10);
    open();
    exec("CREATE TRIGGER refuse BEFORE DELETE ON clipboard_history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    select(recent(), 0);
    bool shown_error = false;
    g_timeout_add(10, [](gpointer flag) -> gboolean {
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next) {
            if (std::string_view("error_dialog") != gtk_widget_get_name(GTK_WIDGET(it->data))) continue;
            *static_cast<bool*>(flag) = true;
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
        }
        g_list_free(tops);
        return *static_cast<bool*>(flag) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, &shown_error);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_delete_button")));
    EXPECT_TRUE(shown_error);
    EXPECT_EQ(shown(recent()), std::vector<std::string>{"stays"});
    EXPECT_EQ(menu_rebuilds_, 0);
}

TEST_F(ClipboardWindowTest, SendShowsNoActiveConnectionWithoutAPhone) {
    add("to phone", kNow - 10);
    ctx_.send_to_phone = phone_sender(nullptr);
    open();
    select(recent(), 0);
    bool asked = false;
    answer_dialog("error_dialog", GTK_RESPONSE_OK);
    g_timeout_add(10, [](gpointer flag) -> gboolean {
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next) {
            GtkWidget* top = GTK_WIDGET(it->data);
            if (std::string_view("error_dialog") != gtk_widget_get_name(top)) continue;
            GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(top));
            for (GtkWidget* label : test::children(area))
                if (GTK_IS_LABEL(label) && test::label_text(label) == "No active connection") *static_cast<bool*>(flag) = true;
        }
        g_list_free(tops);
        return *static_cast<bool*>(flag) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, &asked);
    gtk_button_clicked(GTK_BUTTON(w("clipboard_send_button")));
    EXPECT_TRUE(test::pump_until([&] { return asked; }));
    test::pump();
}

TEST_F(ClipboardWindowTest, SmartActionsForAWebAddressAndNoneForPlainText) {
    add("plain words", kNow - 20);
    add("https://example.org/page", kNow - 10);
    open();
    select(recent(), 0);
    auto buttons = test::find_all(w("clipboard_smart_box"), "smart_action_btn");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_TRUE(gtk_widget_get_visible(w("clipboard_smart_box")));
    gchar* first = gtk_widget_get_tooltip_text(buttons[0]);
    EXPECT_STREQ(first, "🌐 Open in browser");
    g_free(first);
    gtk_button_clicked(GTK_BUTTON(buttons[1]));  // copy domain
    test::pump();
    EXPECT_EQ(written_, std::vector<std::string>{"example.org"});
    select(recent(), 1);
    EXPECT_FALSE(gtk_widget_get_visible(w("clipboard_smart_box")));
}

}  // namespace
}  // namespace moxu
