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
#include "capture/overlay_x11_test_support.h"
#include "core/log.h"
#include "platform/x11_input_test_support.h"
#include "support/test_images.h"
#include "support/command_output.h"

namespace moxu::capture {
namespace {

using moxu::test::OtherClient;
using x11_test::Driver;
using x11_test::grab;

bool overlay_window_exists() {
    const auto [out, status] = moxu::test::run_command("xwininfo -root -tree 2>/dev/null");
    // A listing that could not be made counts as the window still being there.
    return status != 0 || out.find("\"Area Selection\"") != std::string::npos;
}

TEST(AreaSelectionOverlayX11, DragAndEnterReturnTheGrabbedRegion) {
    x11_test::Picture picture(true);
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
    x11_test::Picture picture(true);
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

// The view of an image larger than the screen is shrunk; what is saved is the image at its own
// size, with the strokes scaled into it.
TEST(AreaSelectionOverlayX11, EditImageShowsABigImageShrunkAndSavesItWhole) {
    struct Hooks : OverlayHooks {
        void create_toolbars(OverlayState& s, uint64_t window) override {
            scale = s.image_scale;
            origin = s.image_origin;
            selection = s.selection;
            overlay_window = window;
        }
        Result<void> show_save_dialog(const RgbaImage& image) override {
            saved = image;
            return ok();
        }
        double scale = 0;
        Point origin;
        Rect selection;
        uint64_t overlay_window = 0;
        std::optional<RgbaImage> saved;
    } hooks;
    log::Capture logs;
    const RgbaImage big = moxu::test::random_image(4000, 3000, 11);
    Driver driver("mousemove 600 540 mousedown 1 mousemove 900 540 mousemove 1300 540 mouseup 1 key ctrl+s");
    auto result = AreaSelectionOverlay::edit_image(big, 0, {nullptr, &hooks});
    EXPECT_TRUE(driver.finish());
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_DOUBLE_EQ(hooks.scale, 0.36);
    EXPECT_EQ(hooks.origin, (Point{240, 0}));
    EXPECT_EQ(hooks.selection, (Rect{240, 0, 1680, 1080}));
    EXPECT_NE(hooks.overlay_window, 0u);
    EXPECT_EQ(logs.count(log::Level::info, "🖼️ Automation: image 4000×3000 → displayed 1440×1080 at dc_offset (240,0) in 1920×1080 bounds"), 1u);
    EXPECT_EQ(result->mode, CaptureMode::Save);
    ASSERT_TRUE(hooks.saved);
    EXPECT_TRUE(*hooks.saved == result->image);
    ASSERT_EQ(result->image.width, 4000u);
    ASSERT_EQ(result->image.height, 3000u);
    // The stroke from view (600, 540) to (1300, 540) is the image's row 1500 from x 1000 to 2944.
    for (const uint32_t x : {1100u, 2000u, 2800u}) {
        const uint8_t* p = result->image.pixel(x, 1500);
        EXPECT_TRUE(p[0] > 200 && p[1] < 60 && p[2] < 60) << x;
    }
    const auto differs = std::mismatch(result->image.pixels.begin(), result->image.pixels.begin() + 4000 * 1400 * 4,
                                       big.pixels.begin());
    EXPECT_TRUE(differs.first == result->image.pixels.begin() + 4000 * 1400 * 4)
        << "everything above the stroke is the image's own pixels; differs at byte "
        << (differs.first - result->image.pixels.begin());
    EXPECT_FALSE(overlay_window_exists());

    Driver closing("key Escape");
    auto closed = AreaSelectionOverlay::edit_image(moxu::test::random_image(800, 600, 12), 0);
    closing.finish();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "No region selected");
    EXPECT_FALSE(overlay_window_exists());
}

// Only Ctrl alone makes a shortcut: the capture hotkey (Ctrl+Shift+S) pressed inside the overlay
// does nothing. Escape in the save dialog cancels the capture. A drag from the desktop's corner
// starts a selection.
TEST(AreaSelectionOverlayX11, KeysWithOtherModifiersDoNothingAndACancelledSaveCancels) {
    struct Hooks : OverlayHooks {
        Result<void> show_save_dialog(const RgbaImage&) override {
            ++dialogs;
            return fail("Save dialog cancelled");
        }
        int dialogs = 0;
    } hooks;
    x11_test::Picture picture(true);
    const RgbaImage expected = grab({100, 100, 300, 200});
    {
        Driver driver("mousemove 100 100 mousedown 1 mousemove 250 200 mousemove 400 300 mouseup 1 "
                      "key ctrl+shift+s key ctrl+alt+c key Return");
        auto result = AreaSelectionOverlay::select_region(0, true, {nullptr, &hooks});
        EXPECT_TRUE(driver.finish());
        ASSERT_TRUE(result) << result.error().render();
        EXPECT_EQ(result->mode, CaptureMode(0)) << "None";
        EXPECT_EQ(hooks.dialogs, 0);
        EXPECT_TRUE(result->image == expected);
    }
    {
        Driver driver("mousemove 100 100 mousedown 1 mousemove 250 200 mousemove 400 300 mouseup 1 key ctrl+s");
        auto result = AreaSelectionOverlay::select_region(0, true, {nullptr, &hooks});
        EXPECT_TRUE(driver.finish());
        EXPECT_EQ(hooks.dialogs, 1);
        ASSERT_FALSE(result) << "nothing is handed on to be filed";
        EXPECT_EQ(result.error().message(), "Save dialog cancelled");
    }
    {
        const RgbaImage corner = grab({0, 0, 300, 200});
        Driver driver("mousemove 0 0 mousedown 1 mousemove 150 100 mousemove 300 200 mouseup 1 key Return");
        auto result = AreaSelectionOverlay::select_region(0, true, {nullptr, &hooks});
        EXPECT_TRUE(driver.finish());
        ASSERT_TRUE(result) << result.error().render();
        EXPECT_EQ(result->image.width, 300u);
        EXPECT_EQ(result->image.height, 200u);
        EXPECT_TRUE(result->image == corner);
    }
    EXPECT_FALSE(overlay_window_exists());
}

}  // namespace
}  // namespace moxu::capture
