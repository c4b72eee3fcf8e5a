// (Xlib defines None and Status as macros, hence CaptureMode(0) below.)
// The toolbars, the clipboard copy, the automatic save and the dialogs against the real X
// server: xdotool moves and clicks while the overlay's loop runs on the test's thread.

#include "capture/ui/overlay_toolbar_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <thread>

#include "capture/ui/area_selection_overlay.h"
#include "automation/automation_service.h"
#include "capture/drawing_tools.h"
#include "capture/toolbar_painter.h"
#include "capture/ui/capture_dialogs.h"
#include "core/time_util.h"
#include "core/log.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "image/image_geometry.h"
#include "image/image_io.h"
#include "platform/system_clipboard.h"
#include "support/fakes/fake_screen.h"
#include "support/gtk_test.h"
#include "support/temp_home.h"
#include "support/test_images.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"

// Xlib last: it defines Status and None as macros.
#include <X11/Xlib.h>

#include "platform/x11_input_test_support.h"
#include "capture/overlay_x11_test_support.h"

namespace moxu::capture {
namespace {

namespace fs = std::filesystem;
using x11_test::Driver;
using x11_test::grab;
using x11_test::wait_for_window;
constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

std::string run(const std::string& command) { return x11_test::command_output(command); }

// Each test leaves the display's keyboard focus and pointer as it found them: without a window
// manager the focus follows them, and later tests on the same display count on that.
class DisplayStateKeeper : public ::testing::Environment {
public:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        XGetInputFocus(display_, &focus_, &revert_);
        Window root_return, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child, &x_, &y_, &wx, &wy, &mask);
    }
    void TearDown() override {
        if (!display_) return;
        // Only the server's own focus values can be given back; a window that went away cannot.
        if (focus_ == PointerRoot || focus_ == None || focus_ == DefaultRootWindow(display_))
            XSetInputFocus(display_, focus_, revert_, CurrentTime);
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x_, y_);
        XSync(display_, False);
        XCloseDisplay(display_);
        display_ = nullptr;
    }

private:
    Display* display_ = nullptr;
    Window focus_ = PointerRoot;
    int revert_ = RevertToPointerRoot;
    int x_ = 0, y_ = 0;
};
::testing::Environment* const display_state_keeper = ::testing::AddGlobalTestEnvironment(new DisplayStateKeeper);


// Two of the figures xwininfo gives for a window found by name; (-1, -1) when there is none.
std::pair<int, int> xwininfo_pair(const std::string& name, const std::string& first, const std::string& second) {
    const std::string info = run("xwininfo -name '" + name + "' 2>/dev/null");
    const auto read = [&](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    return {read(first), read(second)};
}

std::pair<int, int> window_origin(const std::string& name) {
    return xwininfo_pair(name, "Absolute upper-left X:", "Absolute upper-left Y:");
}

std::pair<int, int> window_size(const std::string& name) { return xwininfo_pair(name, "Width:", "Height:"); }

bool window_viewable(const std::string& name) {
    return run("xwininfo -name '" + name + "' 2>/dev/null").find("IsViewable") != std::string::npos;
}

// Drags the selection (100, 100)-(400, 300) and waits until the toolbars `shown` are up.
bool select_area(std::initializer_list<const char*> shown = {"ToolbarVerticalToolbar"}) {
    moxu::test::xdotool("mousemove 100 100 mousedown 1 mousemove 250 200 mousemove 400 300 mouseup 1");
    return std::all_of(shown.begin(), shown.end(), [](const char* name) { return wait_for_window(name); });
}

// Runs one overlay over the grabbed screen with the host, and hands back its state's end.
struct OverlayEnd {
    std::shared_ptr<SharedOverlay> shared;
};

OverlayEnd run_overlay(OverlayToolbarHost& host, Screen& screen) {
    OverlayOptions options;
    options.screen = &screen;
    options.hooks = &host;
    AreaSelectionOverlay overlay(options);
    EXPECT_TRUE(overlay.grab_virtual_screen());
    EXPECT_TRUE(overlay.create_window());
    overlay.run_message_loop();
    overlay.teardown();
    return {overlay.shared()};
}

TEST(OverlayToolbarsX11, ToolbarsStandBesideTheSelectionAndTheirClicksActAndCopy) {
    x11_test::Picture picture;
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    auto clipboard = open_system_clipboard();
    ASSERT_TRUE(clipboard);
    const RgbaImage expected = grab({100, 100, 300, 200});
    ToolbarHostOptions o;
    o.screen = screen->get();
    o.clipboard = clipboard->get();
    OverlayToolbarHost host(o);
    set_overlay_automation_enabled(false);

    std::pair<int, int> vertical{-2, -2}, horizontal{-2, -2};
    std::atomic<bool> tooltip_seen{false};
    std::atomic<bool> hover_cleared{false};
    Driver driver([&] {
        if (!select_area({"ToolbarVerticalToolbar", "ToolbarHorizontalToolbar"})) return;
        vertical = window_origin("ToolbarVerticalToolbar");
        horizontal = window_origin("ToolbarHorizontalToolbar");
        // Hover the pen: the tooltip shows above the cursor.
        moxu::test::xdotool("mousemove 438 118 mousemove 440 120");
        tooltip_seen = moxu::test::eventually([] { return window_viewable("FloatingTooltip"); });
        // Onto the gap between pen and highlighter: it hides again.
        moxu::test::xdotool("mousemove 440 132");
        hover_cleared = moxu::test::eventually([] { return !window_viewable("FloatingTooltip"); });
        // The highlighter, then Copy on the horizontal toolbar.
        moxu::test::xdotool("mousemove 440 147 click 1");
        moxu::test::xdotool("mousemove 267 341 click 1");
    });
    log::Capture logs;
    OverlayEnd r = run_overlay(host, **screen);
    EXPECT_TRUE(driver.finish()) << "the overlay needed an Escape to end";

    EXPECT_EQ(vertical, (std::pair<int, int>{420, 100})) << "20 px right of the selection";
    EXPECT_EQ(horizontal, (std::pair<int, int>{143, 320})) << "centred 20 px below it";
    EXPECT_TRUE(tooltip_seen);
    EXPECT_TRUE(hover_cleared);
    EXPECT_EQ(logs.count(log::Level::info, "Toolbar button clicked: 2002"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Toolbar button clicked: 1004"), 1u);
    {
        std::lock_guard lock(r.shared->mutex);
        EXPECT_EQ(r.shared->state.tool, DrawingTool::Highlighter);
        EXPECT_EQ(r.shared->state.mode, CaptureMode::Copy);
        ASSERT_TRUE(r.shared->state.result_image);
        EXPECT_TRUE(*r.shared->state.result_image == expected);
    }
    EXPECT_FALSE(window_viewable("ToolbarVerticalToolbar")) << "toolbars go with the overlay";

    // What another program reads from the clipboard.
    const std::string png = run("timeout 10 xclip -selection clipboard -o -t image/png");
    auto decoded = image_io::decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(decoded) << "no PNG on the clipboard";
    EXPECT_TRUE(*decoded == expected) << "equal pixels";
    EXPECT_NE(run("timeout 10 xclip -selection clipboard -o -t TARGETS").find("image/bmp"), std::string::npos);
}

bool red(const uint8_t* p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }

size_t pixels_differing(const RgbaImage& a, const RgbaImage& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i += 4)
        if (!std::equal(&a.pixels[i], &a.pixels[i] + 4, &b.pixels[i])) ++n;
    return n;
}

// What the editor shows is what it returns: after a turn, with the text entry still open, and
// while a page curve is being bent.
TEST(OverlayToolbarsX11, TheCaptureIsWhatTheEditorShows) {
    x11_test::Picture picture(true);
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    set_overlay_automation_enabled(false);
    const auto result_of = [](OverlayEnd& r) {
        std::lock_guard lock(r.shared->mutex);
        return r.shared->state.result_image;
    };
    {
        SCOPED_TRACE("a stroke after a turn");
        const RgbaImage area = grab({100, 100, 500, 300});
        OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
        Driver driver([&] {
            moxu::test::xdotool("mousemove 100 100 mousedown 1 mousemove 350 250 mousemove 600 400 mouseup 1");
            if (!wait_for_window("ToolbarVerticalToolbar")) return;
            // Rotate (the vertical toolbar stands at (620, 100)), then a horizontal stroke across
            // the turned picture (200, 0)-(500, 500).
            moxu::test::xdotool("mousemove 641 566 click 1");
            moxu::test::xdotool("mousemove 250 300 mousedown 1 mousemove 350 300 mousemove 450 300 mouseup 1 key ctrl+c");
        });
        OverlayEnd r = run_overlay(host, **screen);
        EXPECT_TRUE(driver.finish());
        const auto image = result_of(r);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 300u);
        ASSERT_EQ(image->height, 500u);
        for (uint32_t x : {60u, 150u, 240u}) EXPECT_TRUE(red(image->pixel(x, 300))) << x;
        EXPECT_FALSE(red(image->pixel(150, 200))) << "not turned into a vertical line";
        const RgbaImage turned = image_geometry::rotate_quarter_turns(area, 1);
        EXPECT_TRUE(std::equal(image->pixel(0, 0), image->pixel(0, 290), turned.pixel(0, 0)))
            << "above the stroke: the selection turned a quarter clockwise";
    }
    {
        SCOPED_TRACE("text still open when Copy is clicked");
        const RgbaImage area = grab({100, 100, 300, 200});
        OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
        Driver driver([&] {
            if (!select_area()) return;
            moxu::test::xdotool("mousemove 441 207 click 1");  // the text tool
            moxu::test::xdotool("mousemove 150 150 click 1 type Hello");
            moxu::test::xdotool("mousemove 267 341 click 1");  // Copy
        });
        OverlayEnd r = run_overlay(host, **screen);
        EXPECT_TRUE(driver.finish());
        const auto image = result_of(r);
        ASSERT_TRUE(image);
        EXPECT_GT(pixels_differing(*image, area), 50u) << "the typed text is in the capture";
    }
    {
        SCOPED_TRACE("Ctrl+C while a page curve is bent");
        const RgbaImage area = grab({100, 100, 300, 200});
        OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
        Driver driver([&] {
            if (!select_area()) return;
            moxu::test::xdotool("mousemove 441 531 click 1");  // page curve
            // The top handle, from the top edge's middle 60 pixels down.
            moxu::test::xdotool("mousemove 250 100 mousedown 1 mousemove 250 130 mousemove 250 160 mouseup 1 key ctrl+c");
        });
        OverlayEnd r = run_overlay(host, **screen);
        EXPECT_TRUE(driver.finish());
        const auto image = result_of(r);
        ASSERT_TRUE(image);
        EXPECT_TRUE(*image == image_geometry::apply_arc_dewarp(area, 60, 0)) << "the bent area that was shown";
    }
}

// A full-screen capture over monitors of unequal size (as measured on a real desktop: 1920 x 1080
// and 1280 x 720 to its lower right): every toolbar stands on a monitor, where it can be reached.
TEST(OverlayToolbarsX11, FullScreenToolbarsStandOnAMonitor) {
    moxu::test::FakeScreen screen(moxu::test::random_image(3200, 1080, 5));
    const std::vector<Rect> monitors = {{0, 0, 1920, 1080}, {1920, 360, 3200, 1080}};
    screen.set_monitors({Monitor{"left", {0, 0, 1920, 1080}, true}, Monitor{"right", {1920, 360, 1280, 720}, false}});
    OverlayToolbarHost host(ToolbarHostOptions{.screen = &screen});
    set_overlay_automation_enabled(true);
    std::pair<int, int> vertical{-2, -2}, horizontal{-2, -2}, automation{-2, -2};
    Driver driver([&] {
        if (!wait_for_window("ToolbarVerticalToolbar") || !wait_for_window("ToolbarHorizontalToolbar")) return;
        vertical = window_origin("ToolbarVerticalToolbar");
        horizontal = window_origin("ToolbarHorizontalToolbar");
        automation = window_origin("ToolbarAutomation");
        moxu::test::xdotool("key Escape");
    });
    auto result = AreaSelectionOverlay::capture_full_screen(0, true, {&screen, &host});
    driver.finish();
    set_overlay_automation_enabled(false);
    EXPECT_FALSE(result);
    const auto on_a_monitor = [&](std::pair<int, int> at, ToolbarKind kind) {
        const ToolbarSize size = toolbar_size(kind);
        const Rect r{at.first, at.second, at.first + size.width, at.second + size.height};
        return std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
            return r.left >= m.left && r.top >= m.top && r.right <= m.right && r.bottom <= m.bottom;
        });
    };
    EXPECT_TRUE(on_a_monitor(vertical, ToolbarKind::vertical)) << vertical.first << "," << vertical.second;
    EXPECT_TRUE(on_a_monitor(horizontal, ToolbarKind::horizontal)) << horizontal.first << "," << horizontal.second;
    EXPECT_TRUE(on_a_monitor(automation, ToolbarKind::automation)) << automation.first << "," << automation.second;
}

// On a doubled desktop the toolbars are drawn twice as large, and their buttons answer where
// they are drawn.
TEST(OverlayToolbarsX11, DoubledDesktopDoublesTheToolbars) {
    test::ScopedEnv env;
    env.set("GDK_SCALE", "2");
    x11_test::Picture picture;
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    ASSERT_DOUBLE_EQ((*screen)->ui_scale(), 2.0);
    OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
    set_overlay_automation_enabled(false);
    std::pair<int, int> vertical{-2, -2}, horizontal{-2, -2}, vertical_size{-2, -2}, horizontal_size{-2, -2},
        tooltip_size{-2, -2};
    Driver driver([&] {
        if (!select_area({"ToolbarVerticalToolbar", "ToolbarHorizontalToolbar"})) return;
        vertical = window_origin("ToolbarVerticalToolbar");
        horizontal = window_origin("ToolbarHorizontalToolbar");
        vertical_size = window_size("ToolbarVerticalToolbar");
        horizontal_size = window_size("ToolbarHorizontalToolbar");
        // The highlighter's button, drawn at (14, 66)-(70, 122) of the toolbar.
        moxu::test::xdotool("mousemove 480 180 mousemove 482 182");
        if (moxu::test::eventually([] { return window_viewable("FloatingTooltip"); }))
            tooltip_size = window_size("FloatingTooltip");
        moxu::test::xdotool("click 1 key Escape");
    });
    OverlayEnd r = run_overlay(host, **screen);
    driver.finish();
    EXPECT_EQ(vertical_size, (std::pair<int, int>{84, 994}));
    EXPECT_EQ(horizontal_size, (std::pair<int, int>{426, 84}));
    EXPECT_EQ(vertical, (std::pair<int, int>{440, 86})) << "40 px right of the selection, raised to fit";
    EXPECT_EQ(horizontal, (std::pair<int, int>{37, 340})) << "centred 40 px below it";
    const LabelSize text = measure_tooltip_text("Marca-texto (H)");
    EXPECT_EQ(tooltip_size, (std::pair<int, int>{2 * (text.width + 20), 2 * (text.height + 14)}));
    std::lock_guard lock(r.shared->mutex);
    EXPECT_EQ(r.shared->state.tool, DrawingTool::Highlighter);
    EXPECT_DOUBLE_EQ(r.shared->state.ui_scale, 2.0);
}

TEST(OverlayToolbarsX11, AutomationToolbarRecordsAConfirmedAreaAndStops) {
    x11_test::Picture picture;
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
    set_overlay_automation_enabled(true);
    std::pair<int, int> automation{-2, -2};
    Driver driver([&] {
        if (!select_area({"ToolbarAutomation"})) return;
        automation = window_origin("ToolbarAutomation");
        // Record, confirm with Copy (the overlay stays open while recording), stop, close.
        moxu::test::xdotool("mousemove 486 155 click 1");
        moxu::test::xdotool("mousemove 267 341 click 1");
        moxu::test::eventually([] { return !window_viewable("ToolbarVerticalToolbar"); });
        moxu::test::xdotool("mousemove 486 155 click 1");
        moxu::test::xdotool("key Escape");
    });
    log::Capture logs;
    OverlayEnd r = run_overlay(host, **screen);
    driver.finish();
    set_overlay_automation_enabled(false);
    EXPECT_EQ(automation, (std::pair<int, int>{466, 100})) << "46 px right of the vertical toolbar";
    EXPECT_EQ(logs.count(log::Level::info, "⏺ Recording started"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "⏹ Recording stopped (2 actions)"), 1u);
    std::lock_guard lock(r.shared->mutex);
    EXPECT_EQ(r.shared->state.last_recording,
              (std::vector<AutomationAction>{AutomationAction::capture_area({100, 100, 300, 200}),
                                             AutomationAction::of(AutomationActionKind::CopyToClipboard)}));
    EXPECT_FALSE(r.shared->state.recording);
}

class AutoSaveX11 : public test::RepositoryTest {};

TEST_F(AutoSaveX11, FullScreenCaptureIsSavedUnderItsName) {
    env_.set("TZ", "UTC");
    tzset();
    database::SettingsRepository settings(connection_);
    const fs::path folder = home_.data_home() / "shots";
    ASSERT_TRUE(settings.set("capture_auto_save_screenshots", "true"));
    ASSERT_TRUE(settings.set("capture_screenshots_folder", folder.string()));
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    ToolbarHostOptions o;
    o.screen = screen->get();
    o.settings = &settings;
    o.clock = [] { return kNow; };
    std::vector<std::string> shown;
    o.notify = [&](std::string_view name) { shown.emplace_back(name); };
    OverlayToolbarHost host(o);
    OverlayOptions options;
    options.screen = screen->get();
    options.hooks = &host;
    Driver driver([] { moxu::test::xdotool("key Return"); });
    auto result = AreaSelectionOverlay::capture_full_screen(0, true, options);
    driver.finish();
    ASSERT_TRUE(result) << result.error().render();
    const fs::path saved = folder / "screenshot_2023-11-14_22-13-20.png";
    auto image = image_io::load(saved);
    ASSERT_TRUE(image) << "missing " << saved;
    EXPECT_TRUE(*image == result->image);
    EXPECT_EQ(shown, std::vector<std::string>{"screenshot_2023-11-14_22-13-20.png"});
}

class CaptureDialogsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ensure_gtk()) GTEST_SKIP() << "no display";
        env_.set("TZ", "UTC");
        tzset();
    }
    test::ScopedEnv env_;
};

GtkFileFilter* filter_named(GtkFileChooser* chooser, const char* name) {
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    GtkFileFilter* found = nullptr;
    for (GSList* f = filters; f; f = f->next)
        if (std::string(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data))) == name) found = GTK_FILE_FILTER(f->data);
    g_slist_free(filters);
    return found;
}

TEST_F(CaptureDialogsX11, SaveDialogFlowThroughItsHandler) {
    test::TempDir dir;
    const RgbaImage image = moxu::test::coordinate_image(32, 24);
    std::vector<std::string> shown;
    {
        SaveDialog dialog(image, kNow, nullptr, [&](std::string_view n) { shown.emplace_back(n); });
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.widget());
        EXPECT_EQ(std::string(gtk_widget_get_name(dialog.widget())), "capture_save_dialog");
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(name, "Screenshot_2023-11-14_22-13-20.png");
        g_free(name);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(g_slist_length(filters), 4u);
        g_slist_free(filters);

        // A name the encoders cannot write keeps the dialog open with an error.
        gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
        gtk_file_chooser_set_current_name(chooser, "notes.txt");
        moxu::test::pump();
        EXPECT_FALSE(dialog.respond(GTK_RESPONSE_ACCEPT));
        EXPECT_EQ(dialog.last_error(), "Unsupported image format: txt");
        EXPECT_FALSE(fs::exists(dir / "notes.txt"));

        // Without an extension under the JPEG filter: ".jpg" is added.
        gtk_file_chooser_set_filter(chooser, filter_named(chooser, "JPEG Image"));
        gtk_file_chooser_set_current_name(chooser, "shot");
        moxu::test::pump();
        ASSERT_TRUE(dialog.respond(GTK_RESPONSE_ACCEPT));
        ASSERT_TRUE(dialog.outcome() && *dialog.outcome()) << dialog.outcome()->error().render();
        EXPECT_EQ(moxu::test::read_file(dir / "shot.jpg").substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(shown, std::vector<std::string>{"shot.jpg"});
    }
    SaveDialog cancelled(image, kNow, nullptr);
    ASSERT_TRUE(cancelled.respond(GTK_RESPONSE_CANCEL));
    ASSERT_FALSE(*cancelled.outcome());
    EXPECT_EQ(cancelled.outcome()->error().message(), "Save dialog cancelled");
}

// Answers every dialog of the given widget names that the code under test shows, and notes
// what each said and whether an overlay was open then.
class MessageBoxes {
public:
    struct Seen {
        std::string title;
        std::string text;
        bool overlay_open = false;
    };
    explicit MessageBoxes(std::vector<std::string> names = {"capture_message_box"}, int response = GTK_RESPONSE_OK)
        : names_(std::move(names)), response_(response) {
        timer_ = g_timeout_add(
            30,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<MessageBoxes*>(data);
                GList* tops = gtk_window_list_toplevels();
                for (GList* l = tops; l; l = l->next) {
                    GtkWidget* w = GTK_WIDGET(l->data);
                    const std::string name = gtk_widget_get_name(w);
                    if (std::find(self->names_.begin(), self->names_.end(), name) == self->names_.end() ||
                        !gtk_widget_get_visible(w) || !GTK_IS_DIALOG(w))
                        continue;
                    Seen seen{gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "", "",
                              current_overlay() != nullptr};
                    if (GTK_IS_MESSAGE_DIALOG(w)) {
                        gchar* text = nullptr;
                        g_object_get(w, "text", &text, nullptr);
                        seen.text = text ? text : "";
                        g_free(text);
                    }
                    self->seen.push_back(std::move(seen));
                    ++self->answered;
                    gtk_dialog_response(GTK_DIALOG(w), self->response_);
                }
                g_list_free(tops);
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~MessageBoxes() { g_source_remove(timer_); }
    std::vector<Seen> seen;       // the main thread's
    std::atomic<int> answered{0};  // for the driver's thread

private:
    std::vector<std::string> names_;
    int response_;
    guint timer_ = 0;
};

TEST_F(CaptureDialogsX11, MessageBoxShowsItsTextAndReturnsOnOk) {
    MessageBoxes boxes;
    show_message_box("▶ Sem pasta", "Clique em F para selecionar a pasta de trabalho.");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "▶ Sem pasta");
    EXPECT_EQ(boxes.seen[0].text, "Clique em F para selecionar a pasta de trabalho.");
}

// The automation contract as the replay and the script editor will see it.
class FakeAutomation : public AutomationContract {
public:
    void play(std::filesystem::path folder, std::vector<AutomationAction> steps) override {
        std::lock_guard lock(mutex);
        played.emplace_back(std::move(folder), std::move(steps));
    }
    void open_script_editor(std::string text, std::optional<std::string> folder,
                            std::optional<std::filesystem::path> path, std::function<void()> on_closed) override {
        editor_text = std::move(text);
        editor_folder = std::move(folder);
        editor_path = std::move(path);
        on_closed();
    }
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::vector<AutomationAction>>> played;
    std::string editor_text;
    std::optional<std::string> editor_folder;
    std::optional<std::filesystem::path> editor_path;
};

TEST_F(CaptureDialogsX11, AutomationButtonsRecordSaveRunAndEdit) {
    test::TempDir dir;
    const std::string folder = (dir / "work \"dir\"").string();
    fs::create_directories(folder);
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    FakeAutomation automation;
    ToolbarHostOptions o;
    o.screen = screen->get();
    o.automation = &automation;
    o.clock = [] { return kNow; };
    MessageBoxes boxes;
    std::vector<AutomationAction> last;
    {
        OverlayToolbarHost host(o);
        OverlayOptions options;
        options.screen = screen->get();
        options.hooks = &host;
        AreaSelectionOverlay overlay(options);
        ASSERT_TRUE(overlay.grab_virtual_screen());
        ASSERT_TRUE(overlay.create_window());
        auto& shared = *overlay.shared();

        // Run before a folder, then with a folder before any recording: message boxes only.
        host.handle_automation_button(3004);
        {
            std::lock_guard lock(shared.mutex);
            shared.state.automation_folder = folder;
        }
        host.handle_automation_button(3004);

        host.handle_automation_button(3002);  // start
        {
            std::lock_guard lock(shared.mutex);
            OverlayState& s = shared.state;
            s.selection = {200, 150, 500, 350};
            s.selection_done = true;
            begin_tool_action(s, 250, 200);
            continue_stroke(s, 400, 300);
            s.drawings_pending = true;
        }
        host.handle_automation_button(3002);  // stop
        {
            std::lock_guard lock(shared.mutex);
            last = shared.state.last_recording;
        }
        // Run with images in the folder hands the recording to the replay.
        ASSERT_TRUE(save_image_to(moxu::test::coordinate_image(8, 8), fs::path(folder) / "b.png", nullptr,
                                  [](std::string_view) {}));
        ASSERT_TRUE(save_image_to(moxu::test::coordinate_image(8, 8), fs::path(folder) / "a.png", nullptr,
                                  [](std::string_view) {}));
        host.handle_automation_button(3004);
        // The host lives as long as the program: each of its threads is joined once it has
        // finished, not when the host goes.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.unjoined_workers() > 0 && std::chrono::steady_clock::now() < limit) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(host.unjoined_workers(), 0u);
        overlay.teardown();
    }

    ASSERT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(boxes.seen[0].title, "▶ Sem pasta");
    EXPECT_EQ(boxes.seen[1].title, "▶ Nada gravado");
    EXPECT_EQ(boxes.seen[1].text, "Clique em ⏺ para gravar uma sequência primeiro.");
    EXPECT_EQ(boxes.seen[2].title, "▶ Iniciando");
    EXPECT_EQ(boxes.seen[2].text, "Processando 2 imagem(ns):\n  a.png\n  b.png");

    const std::string stamp = format_local_time("%Y%m%d_%H%M%S", kNow);
    const fs::path png = fs::path(folder) / ("automation_" + stamp + "_overlay.png");
    const fs::path script = fs::path(folder) / ("automation_" + stamp + ".rhai");
    ASSERT_TRUE(fs::exists(png));
    auto drawn = image_io::load(png);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->width, 300u);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0], AutomationAction::capture_area({200, 150, 300, 200}));
    EXPECT_EQ(last[1], AutomationAction::apply_drawings(png.string()));
    EXPECT_EQ(last[2], AutomationAction::of(AutomationActionKind::SaveToFolder));
    ASSERT_TRUE(fs::exists(script));
    EXPECT_EQ(moxu::test::read_file(script), automation_service::generate_script(last, folder, kNow));
    ASSERT_EQ(automation.played.size(), 1u);
    EXPECT_EQ(automation.played[0].first, fs::path(folder));
    EXPECT_EQ(automation.played[0].second, last);

    // The editor opens the folder's newest script.
    test::write_file(fs::path(folder) / "older.rhai", "old");
    fs::last_write_time(fs::path(folder) / "older.rhai", fs::last_write_time(script) - std::chrono::hours(1));
    {
        OverlayToolbarHost host(o);
        OverlayOptions options;
        options.screen = screen->get();
        options.hooks = &host;
        AreaSelectionOverlay overlay(options);
        ASSERT_TRUE(overlay.grab_virtual_screen());
        ASSERT_TRUE(overlay.create_window());
        host.handle_automation_button(3005);
        EXPECT_FALSE(automation.editor_path) << "no folder: the recording's template";
        EXPECT_NE(automation.editor_text.find("let img  = load_image(image_path);"), std::string::npos);
        {
            std::lock_guard lock(overlay.shared()->mutex);
            overlay.shared()->state.automation_folder = folder;
        }
        host.handle_automation_button(3005);
        EXPECT_EQ(automation.editor_path, script);
        EXPECT_EQ(automation.editor_folder, folder);
        EXPECT_EQ(automation.editor_text, moxu::test::read_file(script));
        overlay.teardown();
    }
}


// The screen's colour at one point, as another program reads it.
uint32_t screen_rgb(int x, int y) {
    const RgbaImage pixel = grab({x, y, 1, 1});
    if (pixel.pixels.size() < 3) return 0;
    return uint32_t(pixel.pixels[0]) << 16 | uint32_t(pixel.pixels[1]) << 8 | pixel.pixels[2];
}

// The custom colour's dialog hides the overlay and its toolbars and shows them again within one
// turn of the loop: afterwards they are painted, not left black.
TEST_F(CaptureDialogsX11, OverlayAndToolbarsPaintAgainAfterTheColourDialog) {
    x11_test::Picture picture;
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    OverlayToolbarHost host(ToolbarHostOptions{.screen = screen->get()});
    set_overlay_automation_enabled(false);
    MessageBoxes colour_dialogs({"capture_color_dialog"}, GTK_RESPONSE_CANCEL);

    std::atomic<uint32_t> overlay_before{0}, overlay_after{1}, toolbar_before{0}, toolbar_after{1};
    Driver driver([&] {
        if (!select_area()) return;
        const auto [vx, vy] = window_origin("ToolbarVerticalToolbar");
        // Outside the selection the overlay shows the picture dimmed (the screen itself shows it
        // bright while the overlay is hidden); below the buttons the toolbar shows its background.
        const auto overlay_pixel = [] { return screen_rgb(80, 400); };
        const auto toolbar_pixel = [&] { return screen_rgb(vx + 21, vy + 248); };
        moxu::test::eventually(
            [&] { return overlay_pixel() != 0 && overlay_pixel() != 0xff0000u && toolbar_pixel() != 0; });
        overlay_before = overlay_pixel();
        toolbar_before = toolbar_pixel();
        // "Cor Personalizada...", cancelled by the test's answer.
        moxu::test::xdotool("mousemove " + std::to_string(vx + 21) + " " + std::to_string(vy + 369) + " click 1");
        if (!moxu::test::eventually([&] { return colour_dialogs.answered > 0; })) return;
        moxu::test::eventually(
            [] { return window_viewable("Area Selection") && window_viewable("ToolbarVerticalToolbar"); });
        moxu::test::eventually([&] { return overlay_pixel() == overlay_before && toolbar_pixel() == toolbar_before; });
        overlay_after = overlay_pixel();
        toolbar_after = toolbar_pixel();
        moxu::test::xdotool("key Escape");
    });
    run_overlay(host, **screen);
    EXPECT_TRUE(driver.finish()) << "the overlay needed more than its own Escape to end";
    EXPECT_EQ(colour_dialogs.answered, 1);
    EXPECT_NE(overlay_before, 0u);
    EXPECT_NE(overlay_before, 0xff0000u) << "the overlay, not the screen below it";
    EXPECT_EQ(overlay_after, overlay_before) << "the overlay is shown again with its picture";
    EXPECT_NE(toolbar_before, 0u);
    EXPECT_EQ(toolbar_after, toolbar_before) << "the toolbar is shown again with its buttons";
}

// The replay's thread has the main loop show its closing box and waits until it is closed, as
// the automation runner does.
class ReplayWithClosingBox : public AutomationContract {
public:
    void play(std::filesystem::path, std::vector<AutomationAction>) override {
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        ui::idle_once([closed] {
            ui::show_message(nullptr, "▶ Automação concluída", "✅ Concluído: 1/1 imagens processadas");
            closed->set_value();
        });
        box_closed = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    void open_script_editor(std::string, std::optional<std::string>, std::optional<std::filesystem::path>,
                            std::function<void()> on_closed) override {
        on_closed();
    }
    std::atomic<bool> box_closed{false};
};

// While the overlay is open its loop runs the main context: the box that Run shows is gone from
// the screen once answered, and the replay's closing box comes up before the overlay closes.
TEST_F(CaptureDialogsX11, ReplayBoxesComeAndGoWhileTheOverlayIsOpen) {
    test::TempDir dir;
    const std::string folder = (dir / "work").string();
    fs::create_directories(folder);
    ASSERT_TRUE(save_image_to(moxu::test::coordinate_image(8, 8), fs::path(folder) / "a.png", nullptr,
                              [](std::string_view) {}));
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    ReplayWithClosingBox automation;
    ToolbarHostOptions o;
    o.screen = screen->get();
    o.automation = &automation;
    MessageBoxes boxes({"capture_message_box", "message_dialog"});
    set_overlay_automation_enabled(true);
    std::atomic<bool> starting_box_gone{false};
    {
        OverlayToolbarHost host(o);
        OverlayOptions options;
        options.screen = screen->get();
        options.hooks = &host;
        AreaSelectionOverlay overlay(options);
        ASSERT_TRUE(overlay.grab_virtual_screen());
        ASSERT_TRUE(overlay.create_window());
        {
            std::lock_guard lock(overlay.shared()->mutex);
            overlay.shared()->state.automation_folder = folder;
            overlay.shared()->state.last_recording = {AutomationAction::of(AutomationActionKind::SaveToFolder)};
        }
        Driver driver([&] {
            if (!select_area({"ToolbarAutomation"})) return;
            const auto [ax, ay] = window_origin("ToolbarAutomation");
            moxu::test::xdotool("mousemove " + std::to_string(ax + 21) + " " + std::to_string(ay + 126) + " click 1");
            if (!moxu::test::eventually([&] { return boxes.answered >= 1; })) return;
            starting_box_gone = moxu::test::eventually(
                [] { return run("xdotool search --onlyvisible --name 'Iniciando' 2>/dev/null").empty(); });
            moxu::test::eventually([&] { return automation.box_closed.load(); });
            moxu::test::xdotool("key Escape");
        });
        overlay.run_message_loop();
        overlay.teardown();
        driver.finish();
    }
    set_overlay_automation_enabled(false);
    EXPECT_TRUE(starting_box_gone) << "the answered box left the screen while the overlay was open";
    EXPECT_TRUE(automation.box_closed);
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[0].title, "▶ Iniciando");
    EXPECT_EQ(boxes.seen[1].title, "▶ Automação concluída");
    EXPECT_TRUE(boxes.seen[1].overlay_open) << "shown by the overlay's loop, not after it";
}

}  // namespace
}  // namespace moxu::capture
