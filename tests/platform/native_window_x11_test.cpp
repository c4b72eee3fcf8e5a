// Native windows against a real X server: xdotool clicks, drags and types, a second client
// reads the pixels back and tries to take the grab.

#include "platform/native_window.h"

#include <gtest/gtest.h>

#include "platform/x11_input_test_support.h"
#include "support/temp_home.h"

#include <glib.h>

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <atomic>
#include <thread>

namespace moxu::platform {
namespace {

using test::OtherClient;

struct Rgb {
    double r, g, b;
};

class Recorder : public NativeWindowHandler {
public:
    void on_paint(cairo_t* cr, int width, int height) override {
        ++paints;
        // Left half `left`, right half `right`: a picture whose place and orientation show.
        cairo_set_source_rgb(cr, left.r, left.g, left.b);
        cairo_rectangle(cr, 0, 0, width / 2.0, height);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, right.r, right.g, right.b);
        cairo_rectangle(cr, width / 2.0, 0, width / 2.0, height);
        cairo_fill(cr);
    }
    void on_mouse(const MouseEvent& e) override { mouse.push_back(e); }
    void on_key(const KeyEvent& e) override { keys.push_back(e); }
    void on_text(std::string_view t) override { text += t; }
    void on_close_request() override { ++close_requests; }

    const MouseEvent* find(MouseAction action) const {
        for (const auto& e : mouse)
            if (e.action == action) return &e;
        return nullptr;
    }

    Rgb left{1, 0, 0};
    Rgb right{0, 0, 1};
    int paints = 0;
    int close_requests = 0;
    std::vector<MouseEvent> mouse;
    std::vector<KeyEvent> keys;
    std::string text;
};

// Runs xdotool while this thread keeps handling its windows' events, until `done` holds.
bool drive(const std::string& xdotool_args, const std::function<bool()>& done) {
    std::atomic<bool> finished{false};
    std::thread tool([&] {
        test::xdotool(xdotool_args);
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!(finished && done()) && std::chrono::steady_clock::now() < deadline)
        pump_native_events(std::chrono::milliseconds(10));
    tool.join();
    return done();
}

std::unique_ptr<NativeWindow> open(const WindowOptions& options, NativeWindowHandler& handler) {
    auto window = NativeWindow::create(options, handler);
    if (!window) ADD_FAILURE() << window.error().render();
    return window ? std::move(*window) : nullptr;
}

WindowOptions popup_at(int x, int y, int w, int h) {
    WindowOptions o;
    o.kind = WindowKind::popup;
    o.x = x;
    o.y = y;
    o.width = w;
    o.height = h;
    o.title = "test popup";
    return o;
}

WindowOptions full_screen_overlay() {
    WindowOptions o;
    o.kind = WindowKind::overlay;
    o.width = 1920;
    o.height = 1080;
    o.title = "Area Selection";
    o.cursor = MouseCursor::cross;
    return o;
}

// The colour of a screen pixel as another client reads it. Our drawing reaches the server
// asynchronously, so the read is retried (handling our events meanwhile) until it shows
// `expected` or a time-out passes; the last colour read is returned.
unsigned long screen_pixel(OtherClient& reader, int x, int y, unsigned long expected,
                           std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    unsigned long got = 0;
    test::eventually(
        [&] {
            pump_native_events(std::chrono::milliseconds(5));
            XImage* img =
                XGetImage(reader.display(), DefaultRootWindow(reader.display()), x, y, 1, 1, AllPlanes, ZPixmap);
            got = XGetPixel(img, 0, 0) & 0xffffff;
            XDestroyImage(img);
            return got == expected;
        },
        timeout);
    return got;
}

TEST(NativeWindowTest, ClickReachesTheHandlerInWindowCoordinates) {
    Recorder rec;
    auto window = open(popup_at(300, 200, 200, 150), rec);
    ASSERT_TRUE(window);
    ASSERT_TRUE(drive("mousemove 350 260 click 1", [&] { return rec.find(MouseAction::release) != nullptr; }));
    const MouseEvent* press = rec.find(MouseAction::press);
    const MouseEvent* release = rec.find(MouseAction::release);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->button, MouseButton::left);
    EXPECT_EQ(press->x, 50);
    EXPECT_EQ(press->y, 60);
    EXPECT_FALSE(press->left_down);
    EXPECT_EQ(release->button, MouseButton::left);
    EXPECT_TRUE(release->left_down);
}

TEST(NativeWindowTest, DragGivesPressMovesWithTheButtonHeldAndRelease) {
    Recorder rec;
    auto window = open(popup_at(300, 200, 300, 200), rec);
    ASSERT_TRUE(window);
    ASSERT_TRUE(drive("mousemove 310 210 mousedown 1 mousemove 360 250 mousemove 400 300 mouseup 1",
                      [&] { return rec.find(MouseAction::release) != nullptr; }));
    const MouseEvent* press = rec.find(MouseAction::press);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->x, 10);
    EXPECT_EQ(press->y, 10);
    // The last move before the release is where the drag ended, with the button held.
    const MouseEvent* last_move = nullptr;
    for (const auto& e : rec.mouse) {
        if (e.action == MouseAction::release) break;
        if (e.action == MouseAction::move) last_move = &e;
    }
    ASSERT_TRUE(last_move);
    EXPECT_EQ(last_move->x, 100);
    EXPECT_EQ(last_move->y, 100);
    EXPECT_TRUE(last_move->left_down);
    EXPECT_EQ(rec.mouse.back().action, MouseAction::release);
    EXPECT_EQ(rec.mouse.back().x, 100);
}

// Binds keysyms to spare keycodes for the test's lifetime. Without it xdotool remaps a keycode
// for each character it cannot find and puts the map back right after; a window that reads its
// key event after that (a loaded machine) would look it up in the restored map.
class SpareKeysyms {
public:
    explicit SpareKeysyms(std::initializer_list<KeySym> keysyms) : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(display_, &min, &max);
        KeySym* map = XGetKeyboardMapping(display_, KeyCode(min), max - min + 1, &per);
        auto keysym_it = keysyms.begin();
        for (int code = max; code >= min && keysym_it != keysyms.end(); --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
            if (!empty) continue;
            KeySym sym = *keysym_it++;
            XChangeKeyboardMapping(display_, code, 1, &sym, 1);
            bound_.push_back(code);
        }
        XFree(map);
        XSync(display_, False);
    }
    ~SpareKeysyms() {
        if (display_ == nullptr) return;
        for (int code : bound_) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, code, 1, &none, 1);
        }
        XCloseDisplay(display_);
    }

private:
    Display* display_;
    std::vector<int> bound_;
};

TEST(NativeWindowTest, OverlayGetsTypedTextAndKeysThroughItsGrab) {
    SpareKeysyms accents({XK_ccedilla, XK_atilde});
    OtherClient other;  // has the focus, yet the overlay gets the keys
    other.open_window();
    other.focus();
    Recorder rec;
    auto overlay = open(full_screen_overlay(), rec);
    ASSERT_TRUE(overlay);

    ASSERT_TRUE(drive("type --delay 30 'ção?'", [&] { return rec.text.size() >= std::string("ção?").size(); }));
    EXPECT_EQ(rec.text, "ção?");
    ASSERT_FALSE(rec.keys.empty());
    EXPECT_EQ(rec.keys.front().keysym, 0xe7u);  // ç

    rec.keys.clear();
    rec.text.clear();
    ASSERT_TRUE(drive("key ctrl+z BackSpace Escape", [&] { return rec.text.size() >= 3; }));
    EXPECT_EQ(rec.text, std::string("\x1a\b\x1b"));  // what a WM_CHAR would carry
    ASSERT_FALSE(rec.keys.empty());
    const auto z = std::find_if(rec.keys.begin(), rec.keys.end(), [](const KeyEvent& k) { return k.keysym == 'z'; });
    ASSERT_NE(z, rec.keys.end());
    EXPECT_EQ(z->modifiers, uint32_t(kModControl));
    EXPECT_TRUE(other.drain_key_presses().empty());
}

TEST(NativeWindowTest, OverlayHoldsKeyboardAndPointerUntilClosed) {
    OtherClient other;
    Display* d = other.display();
    const Window root = DefaultRootWindow(d);
    Recorder rec;
    auto overlay = open(full_screen_overlay(), rec);
    ASSERT_TRUE(overlay);
    EXPECT_EQ(XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), AlreadyGrabbed);
    EXPECT_EQ(XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              AlreadyGrabbed);

    overlay->close();
    EXPECT_EQ(XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XUngrabKeyboard(d, CurrentTime);
    EXPECT_EQ(XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(d, CurrentTime);
    XSync(d, False);
}

TEST(NativeWindowTest, HiddenOverlayGivesItsGrabBackAndTakesItAgainWhenShown) {
    OtherClient other;
    Display* d = other.display();
    const Window root = DefaultRootWindow(d);
    Recorder rec;
    auto overlay = open(full_screen_overlay(), rec);
    ASSERT_TRUE(overlay);
    // Hidden: another program (a dialog) gets the keyboard and pointer.
    overlay->hide();
    EXPECT_EQ(XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XUngrabKeyboard(d, CurrentTime);
    EXPECT_EQ(XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    // Shown again: the overlay holds both once more.
    overlay->show();
    EXPECT_EQ(XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), AlreadyGrabbed);
    EXPECT_EQ(XGrabPointer(d, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              AlreadyGrabbed);
    overlay->close();
    XSync(d, False);
}

TEST(NativeWindowTest, OverlayFailsWhenAnotherProgramKeepsTheKeyboard) {
    OtherClient other;
    Display* d = other.display();
    ASSERT_EQ(XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(d, False);
    const size_t windows_before = other.root_children();
    Recorder rec;
    auto overlay = NativeWindow::create(full_screen_overlay(), rec);
    ASSERT_FALSE(overlay);
    EXPECT_EQ(overlay.error().message(), "Cannot grab the keyboard");
    EXPECT_EQ(other.root_children(), windows_before);
    EXPECT_EQ(native_window_count(), 0u);
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
}

TEST(NativeWindowTest, ToolbarGetsItsOwnClicksWhileTheOverlayHoldsThePointer) {
    Recorder overlay_rec;
    Recorder toolbar_rec;
    auto overlay = open(full_screen_overlay(), overlay_rec);
    ASSERT_TRUE(overlay);
    auto toolbar = open(popup_at(100, 100, 42, 200), toolbar_rec);
    ASSERT_TRUE(toolbar);
    ASSERT_TRUE(drive("mousemove 120 150 click 1", [&] { return toolbar_rec.find(MouseAction::release) != nullptr; }));
    const MouseEvent* press = toolbar_rec.find(MouseAction::press);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->x, 20);
    EXPECT_EQ(press->y, 50);
    EXPECT_EQ(overlay_rec.find(MouseAction::press), nullptr);

    // Outside the toolbar the overlay gets it.
    ASSERT_TRUE(drive("mousemove 700 500 click 1", [&] { return overlay_rec.find(MouseAction::release) != nullptr; }));
    EXPECT_EQ(overlay_rec.find(MouseAction::press)->x, 700);
}

TEST(NativeWindowTest, MouseTransparentWindowLetsClicksThrough) {
    Recorder below;
    Recorder tooltip;
    auto window = open(popup_at(600, 400, 100, 100), below);
    WindowOptions tip = popup_at(600, 400, 100, 30);
    tip.mouse_transparent = true;
    auto tip_window = open(tip, tooltip);
    ASSERT_TRUE(window && tip_window);
    ASSERT_TRUE(drive("mousemove 610 410 click 1", [&] { return below.find(MouseAction::release) != nullptr; }));
    EXPECT_EQ(tooltip.find(MouseAction::press), nullptr);
}

TEST(NativeWindowTest, PaintedWindowShowsOnScreenAndRepaints) {
    Recorder rec;
    auto window = open(popup_at(500, 400, 120, 80), rec);
    ASSERT_TRUE(window);
    ASSERT_TRUE(test::eventually([&] {
        pump_native_events(std::chrono::milliseconds(10));
        return rec.paints > 0;
    }));

    OtherClient reader;
    EXPECT_EQ(screen_pixel(reader, 500 + 5, 400 + 5, 0xff0000u), 0xff0000u);
    EXPECT_EQ(screen_pixel(reader, 500 + 59, 400 + 79, 0xff0000u), 0xff0000u);
    EXPECT_EQ(screen_pixel(reader, 500 + 60, 400 + 0, 0x0000ffu), 0x0000ffu);
    EXPECT_EQ(screen_pixel(reader, 500 + 119, 400 + 79, 0x0000ffu), 0x0000ffu);
    EXPECT_NE(screen_pixel(reader, 500 + 120, 400 + 40, 0x0000ffu, std::chrono::milliseconds(0)), 0x0000ffu);  // outside

    rec.left = {0, 1, 0};
    window->request_repaint();
    window->request_repaint();
    const int paints = rec.paints;
    pump_native_events(std::chrono::milliseconds(0));
    EXPECT_EQ(rec.paints, paints + 1);  // requests in one turn paint once
    XSync(reader.display(), False);
    EXPECT_EQ(screen_pixel(reader, 500 + 5, 400 + 5, 0x00ff00u), 0x00ff00u);
}

// A dialog shown from a handler hides the window and shows it again before the loop turns on:
// the hide's UnmapNotify is then still queued behind the show.
TEST(NativeWindowTest, WindowHiddenAndShownInOneTurnKeepsPainting) {
    Recorder rec;
    auto window = open(popup_at(700, 300, 100, 60), rec);
    ASSERT_TRUE(window);
    OtherClient reader;
    ASSERT_EQ(screen_pixel(reader, 705, 305, 0xff0000u), 0xff0000u);

    window->hide();
    window->show();
    rec.left = {0, 1, 0};
    window->request_repaint();
    EXPECT_EQ(screen_pixel(reader, 705, 305, 0x00ff00u), 0x00ff00u);
    // Later repaints reach the screen too.
    rec.left = {1, 1, 0};
    window->request_repaint();
    EXPECT_EQ(screen_pixel(reader, 705, 305, 0xffff00u), 0xffff00u);
}

// The loop is the main context's: what other threads post to it runs while the windows' loop
// waits, and ends it when it says so.
TEST(NativeWindowTest, EventLoopRunsWhatIsPostedToTheMainContext) {
    Recorder rec;
    auto window = open(popup_at(100, 700, 60, 40), rec);
    ASSERT_TRUE(window);
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<std::atomic<bool>*>(data)->store(true);
                return G_SOURCE_REMOVE;
            },
            &ran);
    });
    std::atomic<bool> gave_up{false};
    const guint limit = g_timeout_add(
        5000,
        [](gpointer data) -> gboolean {
            static_cast<std::atomic<bool>*>(data)->store(true);
            return G_SOURCE_REMOVE;
        },
        &gave_up);
    const auto start = std::chrono::steady_clock::now();
    run_native_event_loop([&] {
        return ran.load() || gave_up.load() || std::chrono::steady_clock::now() - start > std::chrono::seconds(6);
    });
    poster.join();
    if (!gave_up) g_source_remove(limit);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(window->is_open());
}

TEST(NativeWindowTest, RoundedCornersShowWhatLiesBelow) {
    OtherClient reader;
    Recorder under_rec;
    under_rec.left = under_rec.right = {0, 1, 0};
    auto under = open(popup_at(780, 580, 140, 140), under_rec);
    Recorder rec;
    WindowOptions o = popup_at(800, 600, 100, 100);
    o.corner_radius = 8;
    auto window = open(o, rec);
    ASSERT_TRUE(under && window);
    ASSERT_TRUE(test::eventually([&] {
        pump_native_events(std::chrono::milliseconds(10));
        return rec.paints > 0 && under_rec.paints > 0;
    }));
    XSync(reader.display(), False);
    EXPECT_EQ(screen_pixel(reader, 800, 600, 0x00ff00u), 0x00ff00u);        // the corner is cut: the window below shows
    EXPECT_EQ(screen_pixel(reader, 899, 699, 0x00ff00u), 0x00ff00u);
    EXPECT_EQ(screen_pixel(reader, 800, 650, 0xff0000u), 0xff0000u);        // the edge between the corners is ours
    EXPECT_EQ(screen_pixel(reader, 850 + 20, 650, 0x0000ffu), 0x0000ffu);

    window->resize(60, 60);  // the shape follows the size
    pump_native_events(std::chrono::milliseconds(10));
    XSync(reader.display(), False);
    EXPECT_EQ(screen_pixel(reader, 859, 659, 0x00ff00u), 0x00ff00u);
    EXPECT_EQ(screen_pixel(reader, 859, 630, 0x0000ffu), 0x0000ffu);
}

TEST(NativeWindowTest, OpacityHintAndCloseRequest) {
    Recorder rec;
    WindowOptions o = popup_at(50, 50, 100, 30);
    o.opacity = 240.0 / 255.0;
    auto window = open(o, rec);
    ASSERT_TRUE(window);
    OtherClient other;
    Display* d = other.display();
    const Atom opacity = XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False);
    const auto read_opacity = [&]() -> std::optional<unsigned long> {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, Window(window->id()), opacity, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data);
        std::optional<unsigned long> value;
        if (data && count == 1) value = *reinterpret_cast<unsigned long*>(data) & 0xffffffffu;
        if (data) XFree(data);
        return value;
    };
    EXPECT_EQ(read_opacity(), 0xf0f0f0f0u);
    window->set_opacity(1.0);  // fully opaque: no hint at all
    EXPECT_TRUE(test::eventually([&] {
        pump_native_events(std::chrono::milliseconds(5));
        return !read_opacity().has_value();
    }));

    // The window system's close request reaches the handler; the window stays until it closes.
    XEvent msg{};
    msg.xclient.type = ClientMessage;
    msg.xclient.window = Window(window->id());
    msg.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    msg.xclient.format = 32;
    msg.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, Window(window->id()), False, NoEventMask, &msg);
    XSync(d, False);
    ASSERT_TRUE(test::eventually([&] {
        pump_native_events(std::chrono::milliseconds(10));
        return rec.close_requests == 1;
    }));
    EXPECT_TRUE(window->is_open());
}

TEST(NativeWindowTest, HandlerMayCloseItsWindowAndTheLoopEnds) {
    struct ClosesOnClick : Recorder {
        std::unique_ptr<NativeWindow>* self = nullptr;
        void on_mouse(const MouseEvent& e) override {
            Recorder::on_mouse(e);
            if (e.action == MouseAction::release) (*self)->close();
        }
    } rec;
    auto window = open(popup_at(200, 200, 100, 100), rec);
    ASSERT_TRUE(window);
    rec.self = &window;
    std::thread tool([] { test::xdotool("mousemove 250 250 click 1"); });
    run_native_event_loop([] { return false; });  // ends because no window is left
    tool.join();
    EXPECT_FALSE(window->is_open());
    EXPECT_EQ(native_window_count(), 0u);
}

TEST(NativeWindowLifetime, ClosingLeavesNoWindowConnectionOrThread) {
    // The main thread's windows join the default main context, which (with its wake-up
    // descriptor) lives as long as the process, like GTK's.
    (void)g_main_context_default();
    OtherClient observer;
    const size_t windows = observer.root_children();
    const size_t fds = test::open_fd_count();
    const size_t threads = test::thread_count();
    {
        Recorder overlay_rec;
        Recorder popup_rec;
        auto overlay = open(full_screen_overlay(), overlay_rec);
        auto popup = open(popup_at(10, 10, 50, 50), popup_rec);
        ASSERT_TRUE(overlay && popup);
        pump_native_events(std::chrono::milliseconds(10));
        EXPECT_GE(observer.root_children(), windows + 2);  // the input method may add its own
        EXPECT_EQ(native_window_count(), 2u);
    }
    EXPECT_EQ(native_window_count(), 0u);
    EXPECT_EQ(observer.root_children(), windows);
    EXPECT_EQ(test::open_fd_count(), fds);

    // A popup on a thread of its own, as the progress popup runs.
    std::thread popup_thread([] {
        Recorder rec;
        auto popup = open(popup_at(1600, 900, 300, 82), rec);
        ASSERT_TRUE(popup);
        for (int turn = 0; turn < 3; ++turn) pump_native_events(std::chrono::milliseconds(10));
    });
    popup_thread.join();
    EXPECT_EQ(observer.root_children(), windows);
    EXPECT_EQ(test::open_fd_count(), fds);
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(test::eventually([&] { return test::thread_count() == threads; }));
}

}  // namespace
}  // namespace moxu::platform

namespace moxu::platform {
namespace {

TEST(NativeWindowLifetime, LostDisplayClosesTheWindowsInsteadOfSpinning) {
    test::PrivateXServer server;
    ASSERT_TRUE(server.running());
    Recorder rec;
    std::unique_ptr<NativeWindow> window;
    {
        test::ScopedEnv env;
        env.set("DISPLAY", server.display());
        window = open(popup_at(10, 10, 50, 50), rec);
    }
    ASSERT_TRUE(window);
    pump_native_events(std::chrono::milliseconds(10));

    server.stop();
    ASSERT_TRUE(test::eventually([&] {
        pump_native_events(std::chrono::milliseconds(10));
        return native_window_count() == 0;
    }));
    EXPECT_FALSE(window->is_open());
    run_native_event_loop([] { return false; });  // returns at once: nothing left to run

    // The thread opens windows again on a display that is there.
    Recorder again_rec;
    auto again = open(popup_at(10, 10, 50, 50), again_rec);
    EXPECT_TRUE(again && again->is_open());
}

}  // namespace
}  // namespace moxu::platform
