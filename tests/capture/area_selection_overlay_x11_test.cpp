// (Xlib defines None and Status as macros, hence CaptureMode(0) and Result<void> below.)
// The overlay against the real X server: xdotool drags, types and confirms while the overlay's
// loop runs on the test's thread; the result is compared with what the screen showed.

#include "capture/ui/area_selection_overlay.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "capture/overlay_test_support.h"
#include "core/log.h"
#include "platform/x11_input_test_support.h"
#include "support/test_images.h"

namespace moxu::capture {
namespace {

using moxu::test::OtherClient;

// Runs `actions` (xdotool arguments) once the overlay window is on the screen. Until the overlay
// has closed it then keeps pressing Escape, so that a lost event can never leave the test
// waiting; every wait is bounded. The pointer goes back where it was: without a window manager
// the keyboard focus follows it, and later tests on the same display expect it unmoved.
class Driver {
public:
    explicit Driver(std::string actions) : actions_(std::move(actions)), pointer_(pointer_location()) {
        thread_ = std::thread([this] {
            const int found = std::system("timeout 10 xdotool search --sync --name '^Area Selection$' >/dev/null 2>&1");
            if (found == 0) moxu::test::xdotool(actions_);
            for (int i = 0; i < 40 && !done_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (!done_) {
                    ++escapes_;
                    moxu::test::xdotool("key Escape");
                }
            }
        });
    }
    ~Driver() { finish(); }
    // Call once the entry point returned; true when the actions alone ended the overlay.
    bool finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
            if (!pointer_.empty()) moxu::test::xdotool("mousemove " + pointer_);
        }
        return escapes_ == 0;
    }

private:
    // "x y" of the pointer, empty when it cannot be read.
    static std::string pointer_location() {
        FILE* f = popen("xdotool getmouselocation 2>/dev/null", "r");
        if (!f) return {};
        int x = -1, y = -1;
        const int n = fscanf(f, "x:%d y:%d", &x, &y);
        pclose(f);
        return n == 2 ? std::to_string(x) + " " + std::to_string(y) : std::string();
    }

    std::string actions_;
    std::string pointer_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> escapes_{0};
};

// Something recognisable on the screen: a window of coloured bands.
class Picture {
public:
    Picture() {
        Display* d = client_.display();
        const Window w = client_.open_window(50, 50, 600, 400);
        GC gc = XCreateGC(d, w, 0, nullptr);
        const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0x00ffff, 0xff00ff};
        for (int i = 0; i < 6; ++i) {
            XSetForeground(d, gc, colours[i]);
            XFillRectangle(d, w, gc, i * 100, 0, 100, 400);
        }
        XSetForeground(d, gc, 0xffffff);
        for (int y = 0; y < 400; y += 37) XFillRectangle(d, w, gc, 0, y, 600, 3);
        XFreeGC(d, gc);
        XSync(d, False);
    }

private:
    OtherClient client_;
};

RgbaImage grab(ScreenRect rect) {
    auto screen = open_screen();
    EXPECT_TRUE(screen);
    auto image = (*screen)->grab(rect);
    EXPECT_TRUE(image);
    return image ? std::move(*image) : RgbaImage{};
}

bool overlay_window_exists() {
    FILE* f = popen("xwininfo -root -tree 2>/dev/null", "r");
    if (!f) return true;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    pclose(f);
    return out.find("\"Area Selection\"") != std::string::npos;
}

TEST(AreaSelectionOverlayX11, DragAndEnterReturnTheGrabbedRegion) {
    Picture picture;
    const RgbaImage expected = grab({120, 90, 230, 170});
    Driver driver("mousemove 120 90 mousedown 1 mousemove 200 150 mousemove 350 260 mouseup 1 key Return");
    auto result = AreaSelectionOverlay::select_region(0, true);
    EXPECT_TRUE(driver.finish()) << "the overlay needed an Escape to end";
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->mode, CaptureMode(0)) << "None";
    EXPECT_EQ(result->image.width, 230u);
    EXPECT_EQ(result->image.height, 170u);
    EXPECT_TRUE(result->image == expected) << "the capture holds what the screen showed";
    EXPECT_FALSE(overlay_window_exists());
    EXPECT_FALSE(current_overlay());
}

TEST(AreaSelectionOverlayX11, EscapeCancels) {
    log::Capture logs;
    Driver driver("mousemove 100 100 mousedown 1 mousemove 300 300 mouseup 1 key Escape");
    auto result = AreaSelectionOverlay::select_region(0, true);
    driver.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Selection cancelled");
    EXPECT_EQ(logs.count(log::Level::warn, "❌ Selection cancelled"), 1u);
    EXPECT_FALSE(overlay_window_exists());
}

TEST(AreaSelectionOverlayX11, FullScreenAndEnterReturnTheWholeRoot) {
    Picture picture;
    const RgbaImage expected = grab({0, 0, 1920, 1080});
    Driver driver("key Return");
    auto result = AreaSelectionOverlay::capture_full_screen(0, true);
    EXPECT_TRUE(driver.finish());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->image.width, 1920u);
    EXPECT_EQ(result->image.height, 1080u);
    EXPECT_TRUE(result->image == expected);
    EXPECT_FALSE(overlay_window_exists());
}

TEST(AreaSelectionOverlayX11, PenStrokeAndCtrlCReachTheCaptureAndTheClipboardHook) {
    struct Hooks : OverlayHooks {
        Result<void> copy_to_clipboard(const RgbaImage& image) override {
            copied = image;
            return ok();
        }
        std::optional<RgbaImage> copied;
    } hooks;
    Driver driver(
        "mousemove 100 100 mousedown 1 mousemove 400 300 mouseup 1 "
        "mousemove 150 200 mousedown 1 mousemove 250 200 mousemove 350 200 mouseup 1 key ctrl+c");
    auto result = AreaSelectionOverlay::select_region(0, true, {nullptr, &hooks});
    EXPECT_TRUE(driver.finish());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->mode, CaptureMode::Copy);
    ASSERT_TRUE(hooks.copied);
    EXPECT_TRUE(*hooks.copied == result->image);
    const uint8_t* p = result->image.pixel(150, 100);  // on the red stroke, in selection coordinates
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
}

TEST(AreaSelectionOverlayX11, EditImageFitsABigImageOnThePrimaryScreen) {
    struct Hooks : OverlayHooks {
        void create_toolbars(OverlayState& s, uint64_t window) override {
            scale = s.image_scale;
            origin = s.image_origin;
            selection = s.selection;
            overlay_window = window;
        }
        double scale = 0;
        Point origin;
        Rect selection;
        uint64_t overlay_window = 0;
    } hooks;
    log::Capture logs;
    Driver driver("key Return");
    auto result = AreaSelectionOverlay::edit_image(moxu::test::random_image(4000, 3000, 11), 0, {nullptr, &hooks});
    EXPECT_TRUE(driver.finish());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_DOUBLE_EQ(hooks.scale, 0.36);
    EXPECT_EQ(hooks.origin, (Point{240, 0}));
    EXPECT_EQ(hooks.selection, (Rect{240, 0, 1680, 1080}));
    EXPECT_NE(hooks.overlay_window, 0u);
    EXPECT_EQ(result->image.width, 1440u);
    EXPECT_EQ(result->image.height, 1080u);
    EXPECT_EQ(logs.count(log::Level::info, "🖼️ Automation: image 4000×3000 → displayed 1440×1080 at dc_offset (240,0) in 1920×1080 bounds"), 1u);
    EXPECT_FALSE(overlay_window_exists());

    Driver closing("key Escape");
    auto closed = AreaSelectionOverlay::edit_image(moxu::test::random_image(800, 600, 12), 0);
    closing.finish();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "No region selected");
    EXPECT_FALSE(overlay_window_exists());
}

}  // namespace
}  // namespace moxu::capture
