// Every window of the program, opened for real under the test X server in the light and the dark
// theme, in each interface language and at a doubled font resolution, judged as a user sees it:
// nothing cut off at the window's size, and every label readable against what is behind it.
// MOXU_LOOK_SHOTS=<folder> also writes each rendered window there as a PNG.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include "automation/ui/automation_script_window.h"
#include "capture/ui/captures_window.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/ui/clipboard_window.h"
#include "core/tray_command.h"
#include "phone_link/socket_server.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/ocr_language_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "ocr/ui/ocr_language_window.h"
#include "phone_link/ui/connection_window.h"
#include "support/gtk_test.h"
#include "themes/themes.h"
#include "ui/about_window.h"
#include "ui/dialogs.h"
#include "ui/password_dialog.h"
#include "ui/settings/settings_window.h"
#include "ui/window_look.h"
#include "ui/wizard/initial_wizard.h"

// Fontconfig keeps its font cache for the life of the process on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace moxu {
namespace {

using namespace std::chrono_literals;

// Noon UTC, which is 09:00 under the BRT3 time zone set in SetUp. An item 3600 seconds older is
// still from the same local day and one 86400 seconds older is from the day before, so the samples
// cover both.
constexpr int64_t kNow = 1773144000;

// One run of the whole test. The dpi is in plain dots per inch; SetUp scales it to the unit GTK
// wants.
struct LookCase {
    ThemePreference theme;
    Language language;
    int dpi;
};

// Joins all three fields, so no two different cases share a name. It is also used as the test's
// suffix, where GoogleTest accepts only letters, digits and underscores, so language_code must
// give nothing else.
std::string case_name(const LookCase& c) {
    return fmt::format("{}_{}_{}", c.theme == ThemePreference::Dark ? "dark" : "light", language_code(c.language), c.dpi);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LookCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LookCase& c, std::ostream* os) { *os << case_name(c); }

// Makes a sample picture whose red grows from left to right and green from top to bottom, each
// reaching 255 at the far edge: with w = 600, x = 599 gives 599 * 255 / 599 = 255. A picture that
// cannot be encoded comes back as an empty vector.
std::vector<uint8_t> png(uint32_t w, uint32_t h) {
    RgbaImage image(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Rows are packed with no padding, four bytes to a pixel. The cast widens the product
            // before it is multiplied, so the index is not computed in 32 bits.
            uint8_t* p = &image.pixels[(size_t(y) * w + x) * 4];
            // The max keeps a picture one pixel wide from dividing by zero.
            p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
            p[2] = 128;
            p[3] = 255;
        }
    auto bytes = image_io::encode_png(image);
    return bytes ? *bytes : std::vector<uint8_t>{};
}

// Runs `open` (which may run a nested loop) and, once a new window of `name` is on screen and
// laid out, judges it and closes it with `close`.
class ModalJudge {
public:
    // Must be built before the window is opened: toplevels that exist now are remembered and later
    // passed over. The timer keeps a pointer to this object, so it must neither move nor go away
    // while the timer runs, and the destructor sees to the latter.
    ModalJudge(std::string name, std::function<void(GtkWidget*)> judge, std::function<void(GtkWidget*)> close)
        : name_(std::move(name)), judge_(std::move(judge)), close_(std::move(close)) {
        // The list is ours to free but the widgets in it are not. They are kept only as addresses
        // to compare with, and no reference is taken.
        GList* all = gtk_window_list_toplevels();
        for (GList* it = all; it; it = it->next) before_.push_back(GTK_WIDGET(it->data));
        g_list_free(all);
        source_ = g_timeout_add(20, &ModalJudge::tick, this);
    }
    // Stops the timer when the window never came. After a successful tick source_ is 0, because
    // GLib has already dropped the source and removing it again would be an error.
    ~ModalJudge() {
        if (source_) g_source_remove(source_);
    }
    bool done() const { return done_; }

private:
    // Runs from whichever main loop is turning, including the nested loop of a modal dialog. That
    // is how the dialog gets judged and closed while the call that opened it is still blocked.
    static gboolean tick(gpointer data) {
        auto* self = static_cast<ModalJudge*>(data);
        GList* all = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* it = all; it; it = it->next) {
            GtkWidget* w = GTK_WIDGET(it->data);
            if (std::find(self->before_.begin(), self->before_.end(), w) != self->before_.end()) continue;
            if (self->name_ == gtk_widget_get_name(w) && gtk_widget_get_mapped(w)) found = w;
        }
        g_list_free(all);
        if (!found) return G_SOURCE_CONTINUE;
        // Judged once its size has stayed put for a few turns.
        const int w = gtk_widget_get_allocated_width(found);
        const int h = gtk_widget_get_allocated_height(found);
        // The counter rises only when the size equals the last one, as the earlier tests
        // short-circuit. The first sighting differs from -1 and resets it to 0, the next two ticks
        // make it 1 and 2, and the fourth makes it 3 and goes on. Any change of size starts the
        // count again.
        if (w != self->last_w_ || h != self->last_h_ || ++self->stable_ < 3) {
            if (w != self->last_w_ || h != self->last_h_) self->stable_ = 0;
            self->last_w_ = w;
            self->last_h_ = h;
            return G_SOURCE_CONTINUE;
        }
        // The judge may turn the main loop itself. GLib does not dispatch a timeout source again
        // while its callback is still running, so this function is not entered a second time
        // meanwhile.
        self->judge_(found);
        self->done_ = true;
        // Cleared by hand because returning G_SOURCE_REMOVE destroys the source.
        self->source_ = 0;
        self->close_(found);
        return G_SOURCE_REMOVE;
    }

    std::string name_;
    std::function<void(GtkWidget*)> judge_;
    std::function<void(GtkWidget*)> close_;
    // Toplevels present at construction. The pointers are compared and never dereferenced, so it
    // does not matter if one of those windows has since been destroyed.
    std::vector<GtkWidget*> before_;
    guint source_ = 0;
    bool done_ = false;
    // The sizes start at -1, which no allocation has, so the first measurement always counts as a
    // change.
    int last_w_ = -1, last_h_ = -1, stable_ = 0;
};

// Opens the windows one after another for a single LookCase. What the judge finds is gathered in
// findings_ instead of failing on the spot, so one run reports the troubles of all the windows it
// reached.
class WindowLookTest : public test::RepositoryTest, public ::testing::WithParamInterface<LookCase> {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // Skipping returns from SetUp and the test body is not run, but TearDown still is. It
        // therefore has to cope with the members below being unset.
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        env_.set("XDG_CONFIG_HOME", home_.config_home().string());
        env_.set("XDG_DATA_HOME", home_.data_home().string());
        // In POSIX notation this zone is three hours behind UTC with no summer time, so local
        // times do not depend on the machine. The C library takes up the new value at tzset.
        env_.set("TZ", "BRT3");
        tzset();
        clock_.set_unix(kNow);
        GtkSettings* gtk = gtk_settings_get_default();
        // Read before it is overwritten below, so that TearDown can put it back. GtkSettings is
        // shared by the whole process.
        g_object_get(gtk, "gtk-xft-dpi", &saved_dpi_, nullptr);
        // gtk-xft-dpi counts in 1024ths of a dot per inch: 96 becomes 98304 and 192 becomes
        // 196608. With animations off, a page or window is not judged halfway through a
        // transition.
        g_object_set(gtk, "gtk-enable-animations", FALSE, "gtk-recent-files-enabled", FALSE, "gtk-xft-dpi",
                     GetParam().dpi * 1024, nullptr);
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        // The repositories are given a constant time, so they do not follow clock_ when a step
        // advances it.
        clipboard_ = std::make_shared<database::ClipboardRepository>(connection_, [] { return kNow; });
        captures_ = std::make_shared<database::CapturesRepository>(connection_, [] { return kNow; });
        localization_ = *LocalizationManager::create(GetParam().language);
        themes_ = ThemeManager::create(GetParam().theme);
        ASSERT_TRUE(settings_->set("language", std::string(language_code(GetParam().language))));
        shots_ = std::getenv("MOXU_LOOK_SHOTS");
        // Message boxes take their buttons' words from the interface, as in the program.
        ui::set_dialog_texts([localization = localization_](std::string_view key) { return localization->t(key); });
    }
    // A failed ASSERT in a step returns from that step alone and may leave its window open.
    // Whatever is left is destroyed here, before the next case starts with another theme or
    // language.
    void TearDown() override {
        // Drops the callback, and with it the share of the localization manager it holds.
        ui::set_dialog_texts({});
        if (GtkWidget* w = ui::settings::settings_window_widget()) gtk_widget_destroy(w);
        if (GtkWidget* w = about_window::window()) gtk_widget_destroy(w);
        if (GtkWidget* w = connection_window::window()) gtk_widget_destroy(w);
        if (GtkWidget* w = ClipboardImagesWindow::widget()) gtk_widget_destroy(w);
        if (GtkWidget* w = clipboard_window_widget()) gtk_widget_destroy(w);
        if (GtkWidget* w = automation_script_window::current_window()) gtk_widget_destroy(w);
        // This flag is global and would otherwise carry over into the next case.
        CLIPBOARD_WINDOW_INVALIDATED = false;
        test::pump();
        // Still 0 if SetUp skipped before reading the setting, and then there is nothing to
        // restore.
        if (saved_dpi_) g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", saved_dpi_, nullptr);
    }

    // Lets the window settle (map, size, layout) before it is judged.
    void settle(GtkWidget* top) {
        // The -1 sizes make the first check count as a change. The size must then be found
        // unchanged three times running, with the window mapped, before the wait ends.
        int w = -1, h = -1, still = 0;
        test::pump_until(
            [&] {
                const int nw = gtk_widget_get_allocated_width(top);
                const int nh = gtk_widget_get_allocated_height(top);
                if (gtk_widget_get_mapped(top) && nw == w && nh == h && ++still >= 3) return true;
                if (nw != w || nh != h) still = 0;
                w = nw;
                h = nh;
                return false;
            },
            3s);
        // Two painted frames: the first may leave a resize that the second lays out.
        for (int frame = 0; frame < 2; ++frame) {
            // A widget that is not realized has no frame clock, and so no frame to wait for.
            GdkFrameClock* clock = gtk_widget_get_frame_clock(top);
            if (!clock) break;
            bool painted = false;
            // The unary plus turns the captureless lambda into a plain function pointer, which
            // G_CALLBACK can cast. The flag is reached through the user data pointer.
            const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer done) {
                                                   *static_cast<bool*>(done) = true;
                                               }),
                                               &painted);
            // An idle window may not paint at all, so a frame is asked for with both a redraw and
            // a layout phase. If none comes within the limit, the wait simply ends.
            gtk_widget_queue_draw(top);
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
            test::pump_until([&] { return painted; }, 2s);
            // The handler writes to a local of this loop turn, so it has to be gone before that
            // local is.
            g_signal_handler_disconnect(clock, id);
        }
        test::pump();
    }

    // The view is the last part of the name given to the judge, as in case name, underscore,
    // settings_ocr. A null window is a test failure, but it ends only this call and the caller
    // goes on.
    void judge(GtkWidget* top, const std::string& view) {
        ASSERT_NE(top, nullptr) << view;
        settle(top);
        const std::string name = case_name(GetParam()) + "_" + view;
        for (auto& f : test::look::judge(top, name, shots_)) findings_.push_back(f);
    }

    // The OCR language service on the test's home, with nowhere to download from.
    Result<std::shared_ptr<OCRLanguageService>> ocr_service() {
        OCRLanguageService::Options options;
        options.tessdata_path = home_.data_home() / "tessdata";
        options.base_url = "http://127.0.0.1:9/";
        return OCRLanguageService::create(options);
    }

    // On success it leaves a fresh settings window open, which ocr_languages needs behind it. The
    // test body destroys that window afterwards.
    void settings_pages() {
        ui::settings::SettingsWindowContext ctx;
        ctx.settings = settings_;
        ctx.clipboard = clipboard_;
        ctx.localization = localization_;
        ctx.themes = themes_;
        ctx.executable = std::filesystem::path("/opt/moxu/moxu-notes-tray");
        ASSERT_TRUE(ui::settings::open_settings_window(ctx));
        GtkWidget* window = ui::settings::settings_window_widget();
        ASSERT_NE(window, nullptr);
        GtkWidget* stack = test::find(window, "settings_stack");
        gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
        gtk_widget_grab_focus(test::find(window, "settings_cancel_btn"));
        // These must be the names of the stack's children. GTK only warns about an unknown name
        // and keeps the current page, which would then be judged twice under different names.
        for (const char* page : {"general", "confirmations", "appearance", "languages", "ocr", "capture", "shortcuts",
                                 "about", "protection"}) {
            gtk_stack_set_visible_child_name(GTK_STACK(stack), page);
            judge(window, std::string("settings_") + page);
        }
        // The message box that Save ends with, over the settings window.
        gtk_stack_set_visible_child_name(GTK_STACK(stack), "general");
        // Set up before the click so that the box counts as a new window.
        ModalJudge success("message_dialog", [&](GtkWidget* box) { judge(box, "settings_saved_message"); },
                           [](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK); });
        gtk_button_clicked(GTK_BUTTON(test::find(window, "settings_save_btn")));
        // Waits because the click may return before the box has been judged. The dialogs opened by
        // a blocking call are checked straight after it instead.
        EXPECT_TRUE(test::pump_until([&] { return success.done(); }, 10s));
        test::pump();
        // Save closed the window; the OCR language manager is opened over a new one.
        ASSERT_TRUE(ui::settings::open_settings_window(ctx));
    }

    void about_tabs() {
        about_window::show_about_window(localization_, themes_);
        GtkWidget* window = about_window::window();
        ASSERT_NE(window, nullptr);
        GtkNotebook* notebook = GTK_NOTEBOOK(test::find(window, "about_notebook"));
        // As after a Tab: the focus ring is drawn (and shows in the pictures).
        gtk_window_set_focus_visible(GTK_WINDOW(window), TRUE);
        gtk_widget_grab_focus(test::find(window, "about_close_button"));
        for (int i = 0; i < gtk_notebook_get_n_pages(notebook); ++i) {
            gtk_notebook_set_current_page(notebook, i);
            judge(window, "about_tab" + std::to_string(i));
        }
        // Must exist before the next call, which does not return until the box is answered. The
        // response sent here is what lets it return.
        ModalJudge info("message_dialog", [&](GtkWidget* box) { judge(box, "about_system_info"); },
                        [](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK); });
        about_window::show_system_info(GTK_WINDOW(window), *localization_);
        EXPECT_TRUE(info.done());
        gtk_widget_destroy(window);
        test::pump();
    }

    void wizard_pages() {
        auto ocr = ocr_service();
        ASSERT_TRUE(ocr);
        ui::wizard::WizardOptions options;
        options.launch = ui::wizard::WizardLaunch::from_settings;
        options.exit_process = [](int) {};
        options.open_uri = [](const std::string&) {};
        options.assets_folder = home_.path() / "assets";
        auto wizard = ui::wizard::InitialWizard::create(settings_, *ocr, localization_, options);
        GtkWidget* window = wizard->window();
        gtk_widget_show(window);
        // Pages 0 to 6 are judged in turn, moving on with the wizard's own Next button. A page
        // that refuses to advance would be judged again under the next number.
        for (int page = 0; page < 7; ++page) {
            judge(window, "wizard_page" + std::to_string(page));
            // The licence is accepted after the page has been judged, so the picture shows the box
            // as it first appears, and before Next is pressed.
            if (page == 1) {
                GtkWidget* check = test::find(window, "wizard_licence_check");
                if (check) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), TRUE);
            }
            GtkWidget* next = test::find(window, "wizard_next_button");
            // Next is not pressed on page 6, the last one, so the wizard is judged there but never
            // finished.
            if (page < 6 && next && gtk_widget_get_visible(next)) gtk_button_clicked(GTK_BUTTON(next));
        }
        wizard.reset();
        test::pump();
    }

    // Both dialogs share one widget name, so each has its own judge in its own scope. The second
    // is built after the first dialog has been cancelled and can only pick up the new one.
    void password_dialogs() {
        auto cancel = [](GtkWidget* w) { gtk_button_clicked(GTK_BUTTON(test::find(w, "password_dialog_cancel_btn"))); };
        {
            ModalJudge unlock("password_dialog_window", [&](GtkWidget* w) { judge(w, "password_unlock"); }, cancel);
            (void)ui::prompt_unlock_settings(*localization_);
            EXPECT_TRUE(unlock.done());
        }
        {
            ui::PasswordCard card;
            auto [sender, receiver] = make_rebuild_channel();
            ModalJudge set("password_dialog_window", [&](GtkWidget* w) { judge(w, "password_set"); }, cancel);
            ui::show_set_password_dialog(*settings_, card, sender);
            EXPECT_TRUE(set.done());
        }
    }

    void clipboard_history() {
        // ASSERT_TRUE needs a function returning void, which this lambda is. A failed save
        // therefore leaves the lambda, not the whole step.
        auto add = [&](const std::string& text, int64_t at, bool pinned, bool is_protected) {
            ClipboardItem item = ClipboardItem::create(text, "Windows");
            item.created_at = at;
            item.pinned = pinned;
            item.is_protected = is_protected;
            ASSERT_TRUE(clipboard_->save(item));
        };
        // In local time these three fall at 08:59 and 08:00 today and at 09:00 yesterday.
        add("https://example.org/some/page", kNow - 60, false, false);
        add("a secret token 1234", kNow - 3600, false, true);
        add("Plain words copied yesterday", kNow - 86400, false, false);
        ClipboardWindowContext ctx;
        ctx.clipboard = clipboard_;
        ctx.settings = settings_;
        ctx.themes = themes_;
        ctx.localization = localization_;
        ctx.cache = std::make_shared<ClipboardCache>(100);
        clock_.advance(1s);
        clipboard_window_open(ctx);
        GtkWidget* window = clipboard_window_widget();
        ASSERT_NE(window, nullptr);
        // The web address selected: its preview and its smart-action buttons show.
        GtkTreeView* recent = GTK_TREE_VIEW(test::find(window, "clipboard_recent_list"));
        // Lets pending work run before a row is selected, so that the list can be filled first.
        test::pump();
        GtkTreePath* first = gtk_tree_path_new_first();
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(recent), first);
        // Selecting does not take over the path, so it is freed here.
        gtk_tree_path_free(first);
        judge(window, "clipboard_history");
        // The question is asked directly with the texts for deleting an item and answered No. The
        // answer is thrown away and no item is deleted.
        ModalJudge question("confirm_dialog", [&](GtkWidget* box) { judge(box, "clipboard_confirm_delete"); },
                            [](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO); });
        (void)ui::confirm(GTK_WINDOW(window), localization_->t("messages.confirm_delete_title"),
                          localization_->t("messages.confirm_delete_item"));
        EXPECT_TRUE(question.done());
        gtk_widget_destroy(window);
        test::pump();
    }

    void captures_history() {
        auto store = [&](const std::string& id, int w, int h) {
            database::CaptureRecord r;
            r.id = id;
            r.timestamp = kNow - 100;
            r.width = w;
            r.height = h;
            r.image_data = png(uint32_t(w), uint32_t(h));
            // The thumbnail is 150 wide with its height in proportion: 1600 x 400 gives 37, 300 x
            // 900 gives 450 and 600 x 600 gives 150. The max keeps a very flat picture from
            // rounding down to no height at all.
            r.thumbnail_data = png(150, uint32_t(std::max(1, 150 * h / w)));
            r.size_bytes = int64_t(r.image_data.size());
            ASSERT_TRUE(captures_->save(r));
        };
        // A wide, a tall and a square picture put different shapes side by side in the grid.
        store("wide", 1600, 400);
        store("tall", 300, 900);
        store("square", 600, 600);
        clock_.advance(1s);
        ClipboardImagesWindow::toggle(captures_, themes_, 50, localization_, nullptr);
        GtkWidget* window = ClipboardImagesWindow::widget();
        ASSERT_NE(window, nullptr);
        GtkFlowBox* grid = GTK_FLOW_BOX(test::find(window, "captures_grid"));
        // Selects a cell so that the selected look is judged too.
        if (auto cells = test::children(GTK_WIDGET(grid)); !cells.empty())
            gtk_flow_box_select_child(grid, GTK_FLOW_BOX_CHILD(cells.front()));
        judge(window, "captures_history");
        gtk_widget_destroy(window);
        test::pump();
    }

    void connection() {
        ConnectionWindowServices s;
        s.localization = localization_;
        s.themes = themes_;
        s.settings = settings_;
        s.pending = std::make_shared<PendingSessionId>();
        // A fixed interface replaces the machine's own, so the window shows the same text wherever
        // the test runs.
        s.list_interfaces = []() -> Result<std::vector<NetworkInterface>> {
            NetworkInterface a;
            a.name = "eth0";
            a.ip = "192.168.50.2";
            a.description = "Wired network";
            return std::vector<NetworkInterface>{a};
        };
        ASSERT_TRUE(connection_window::show_connection_window(std::move(s), {false}));
        GtkWidget* window = connection_window::window();
        judge(window, "connection");
        gtk_widget_destroy(window);
        test::pump();
    }

    void ocr_languages() {
        auto service = ocr_service();
        ASSERT_TRUE(service);
        (*service)->set_repository(std::make_shared<database::OcrLanguageRepo>(connection_));
        ASSERT_TRUE(ocr_language_window::open(*service, localization_));
        GtkWidget* window = test::shown_toplevel("ocr_language_window");
        ASSERT_NE(window, nullptr);
        // Waits for the rows to be filled in. The 6 is the number of rows expected and has to
        // change along with the languages the window lists.
        test::pump_until([&] { return test::children(test::find(window, "ocr_languages_list")).size() == 6; });
        judge(window, "ocr_languages");
        gtk_widget_destroy(window);
        test::pump();
    }

    void script_editor() {
        ASSERT_TRUE(automation_script_window::open("let a = 1;\nprint(a);\n", std::nullopt, home_.path()));
        // The window may appear only after open has returned, and likewise may go only after it is
        // destroyed, hence the wait at both ends.
        test::pump_until([] { return automation_script_window::current_window() != nullptr; });
        GtkWidget* window = automation_script_window::current_window();
        judge(window, "script_editor");
        gtk_widget_destroy(window);
        test::pump_until([] { return automation_script_window::current_window() == nullptr; });
    }

    // Asked with no parent window, unlike the delete question in clipboard_history.
    void exit_question() {
        ModalJudge question("confirm_dialog", [&](GtkWidget* box) { judge(box, "exit_question"); },
                            [](GtkWidget* box) { gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO); });
        (void)ui::confirm(nullptr, localization_->t("messages.confirm_exit_title"),
                          localization_->t("messages.confirm_exit_app"));
        EXPECT_TRUE(question.done());
    }

    test::TestClock clock_;
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::ClipboardRepository> clipboard_;
    std::shared_ptr<database::CapturesRepository> captures_;
    std::shared_ptr<LocalizationManager> localization_;
    std::shared_ptr<ThemeManager> themes_;
    // Filled by judge and checked once, at the end of the test body.
    std::vector<std::string> findings_;
    // Null when MOXU_LOOK_SHOTS is not set.
    const char* shots_ = nullptr;
    int saved_dpi_ = 0;
};

std::string findings_text(const std::vector<std::string>& findings) {
    std::string out;
    for (const auto& f : findings) out += "  " + f + "\n";
    return out;
}

// The steps share one fixture, and the order matters at the start: ocr_languages relies on the
// window that settings_pages leaves open. The later steps open and close their own.
TEST_P(WindowLookTest, EveryWindowIsWholeAndReadable) {
    settings_pages();
    ocr_languages();  // over the settings window, as its OCR page opens it
    // The check covers the case where settings_pages stopped early and left no window.
    if (GtkWidget* w = ui::settings::settings_window_widget()) gtk_widget_destroy(w);
    about_tabs();
    wizard_pages();
    password_dialogs();
    clipboard_history();
    captures_history();
    connection();
    script_editor();
    exit_question();
    EXPECT_TRUE(findings_.empty()) << findings_.size() << " findings:\n" << findings_text(findings_);
}

// Two themes in seven languages at 96 make 14 cases, and two themes in four languages at 192 make
// 8 more, 22 in all.
std::vector<LookCase> cases() {
    std::vector<LookCase> out;
    for (ThemePreference theme : {ThemePreference::Light, ThemePreference::Dark})
        for (int i = 0; i < 7; ++i) out.push_back({theme, Language(i), 96});
    for (ThemePreference theme : {ThemePreference::Light, ThemePreference::Dark})
        for (Language l : {Language::English, Language::German, Language::Russian, Language::Chinese})
            out.push_back({theme, l, 192});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowLookTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace moxu
