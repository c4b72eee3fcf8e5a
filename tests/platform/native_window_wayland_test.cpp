// The overlay's windows in a real Wayland session (headless mutter): GTK windows that the
// compositor gives the keyboard, with the toolbars drawn inside and getting their clicks, no X11
// grab, and an overlay left without the keyboard that still cannot trap the screen.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture/ui/area_selection_overlay.h"
#include "core/log.h"
#include "platform/desktop_session.h"
#include "platform/native_window.h"
#include "support/mutter_input.h"

#include "support/x11_client.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;
using platform::NativeWindow;

struct Recorder : platform::NativeWindowHandler {
    std::vector<platform::KeyEvent> keys;
    std::string text;
    std::vector<std::pair<int, int>> presses;
    void on_paint(cairo_t* cr, int, int) override {
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        cairo_paint(cr);
    }
    void on_key(const platform::KeyEvent& e) override { keys.push_back(e); }
    void on_text(std::string_view t) override { text += t; }
    void on_mouse(const platform::MouseEvent& e) override {
        if (e.action == platform::MouseAction::press && e.button == platform::MouseButton::left)
            presses.emplace_back(e.x, e.y);
    }
};

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::pump_native_events(20ms);
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
    return true;
}

class NativeWindowWaylandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        ASSERT_STREQ(G_OBJECT_TYPE_NAME(gdk_display_get_default()), "GdkWaylandDisplay");
        ASSERT_TRUE(platform::wayland_session());
        ASSERT_TRUE(input_.ok()) << "mutter's remote-desktop interface";
    }
    test::MutterInput input_;
};

TEST_F(NativeWindowWaylandTest, TheOverlayGetsTheKeysAndItsToolbarsTheirClicksWithoutAGrab) {
    Recorder overlay_events, bar_events;
    platform::WindowOptions o;
    o.kind = platform::WindowKind::overlay;
    o.width = 1920;
    o.height = 1080;
    o.title = "Area Selection";
    auto overlay = NativeWindow::create(o, overlay_events);
    ASSERT_TRUE(overlay) << overlay.error().render();
    platform::WindowOptions b;
    b.x = 100;
    b.y = 100;
    b.width = 60;
    b.height = 40;
    b.corner_radius = 4;
    auto bar = NativeWindow::create(b, bar_events);
    ASSERT_TRUE(bar) << bar.error().render();
    EXPECT_EQ(platform::native_window_count(), 2u);

    // Headless mutter with a remote-desktop session focuses a new window only once input comes
    // (a click, a key), as after a person's: the compositor then gives it the keyboard.
    auto last_click = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(pump_until([&] {
        if ((*overlay)->has_keyboard()) return true;
        if (std::chrono::steady_clock::now() - last_click >= 1s) {
            input_.click_at(1000, 800);
            input_.key(0xffe1 /* Shift */);
            last_click = std::chrono::steady_clock::now();
        }
        return false;
    })) << "the compositor gives it the focus";
    pump_until([] { return false; }, 300ms);
    overlay_events = Recorder{};
    EXPECT_TRUE(test::keyboard_free());

    // Shift+A: the key reported unshifted, the text as typed; Escape as its control character.
    input_.key_down(0xffe1);
    input_.key('A');
    input_.key_up(0xffe1);
    input_.key(0xff1b);
    ASSERT_TRUE(pump_until([&] { return overlay_events.text == "A\x1b"; })) << overlay_events.text;
    ASSERT_FALSE(overlay_events.keys.empty());
    bool saw_a = false;
    for (const auto& k : overlay_events.keys) saw_a = saw_a || (k.keysym == 'a' && (k.modifiers & platform::kModShift));
    EXPECT_TRUE(saw_a);

    // A click on the toolbar reaches the toolbar in its own coordinates; beside it, the overlay.
    input_.click_at(120, 110);
    input_.click_at(600, 500);
    ASSERT_TRUE(pump_until([&] { return !bar_events.presses.empty() && !overlay_events.presses.empty(); }));
    EXPECT_EQ(bar_events.presses.front(), (std::pair{20, 10}));
    EXPECT_EQ(overlay_events.presses.front(), (std::pair{600, 500}));

    // A hidden toolbar lets the click through to the overlay.
    (*bar)->hide();
    input_.click_at(120, 110);
    ASSERT_TRUE(pump_until([&] { return overlay_events.presses.size() == 2; }));
    EXPECT_EQ(overlay_events.presses.back(), (std::pair{120, 110}));
    EXPECT_EQ(bar_events.presses.size(), 1u);

    (*bar)->close();
    (*overlay)->close();
    EXPECT_EQ(platform::native_window_count(), 0u);
}

// A screen that shows a grey desktop.
class GreyScreen final : public Screen {
public:
    Result<ScreenRect> virtual_screen() override { return ScreenRect{0, 0, 1920, 1080}; }
    Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{{"Meta-0", {0, 0, 1920, 1080}, true}}; }
    Result<Monitor> primary_monitor() override { return Monitor{"Meta-0", {0, 0, 1920, 1080}, true}; }
    Result<RgbaImage> grab(const ScreenRect& r) override {
        RgbaImage image(r.width, r.height);
        std::fill(image.pixels.begin(), image.pixels.end(), uint8_t(128));
        return image;
    }
};

struct NoticeHooks : capture::OverlayHooks {
    std::vector<std::string> notices;
    void notify(std::string_view title, std::string_view) override { notices.emplace_back(title); }
};

TEST_F(NativeWindowWaylandTest, AnOverlayThatNeverGetsTheKeyboardClosesItselfWithANotice) {
    GreyScreen screen;
    NoticeHooks hooks;
    capture::OverlayOptions options{&screen, &hooks};
    options.no_keyboard_idle = 1500ms;
    capture::AreaSelectionOverlay overlay(options);
    ASSERT_TRUE(overlay.grab_virtual_screen());
    ASSERT_TRUE(overlay.create_window());
    // Nobody clicks it, so headless mutter never focuses it: Esc could not reach it.
    const auto started = std::chrono::steady_clock::now();
    overlay.run_message_loop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(hooks.notices, std::vector<std::string>{"Capture closed"});
    {
        std::lock_guard lock(overlay.shared()->mutex);
        EXPECT_TRUE(overlay.shared()->state.finished);
        EXPECT_FALSE(overlay.shared()->state.result_image);
    }
    overlay.teardown();
}

}  // namespace
}  // namespace moxu
