// The OCR progress popup on a real X server: it appears where the work area puts it, climbs,
// and is gone once the run is over.

#include "ocr/ui/ocr_loading_window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "platform/x11_input_test_support.h"
#include "support/scoped_work_area.h"
#include "support/temp_home.h"
#include "support/command_output.h"

namespace moxu::ocr_loading_window {
namespace {

std::string output_of(const std::string& command) { return test::command_output(command + " 2>/dev/null"); }

// Where the popup's window is, or nothing while there is none.
std::optional<Position> popup_on_screen() {
    const std::string info = output_of("xwininfo -name " + std::string(kWindowName));
    std::smatch x, y;
    if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
        !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")))
        return std::nullopt;
    if (info.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    return Position{std::stoi(x[1]), std::stoi(y[1])};
}

uint32_t pixel(Screen& screen, int x, int y) {
    auto image = screen.grab({x, y, 1, 1});
    if (!image) return 0xFFFFFFFF;
    const uint8_t* p = image->pixel(0, 0);
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

class OcrLoadingWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_screen();
        ASSERT_TRUE(opened);
        screen_ = std::move(*opened);
        auto primary = screen_->primary_monitor();
        ASSERT_TRUE(primary);
        primary_ = primary->rect;
    }
    std::unique_ptr<Screen> screen_;
    ScreenRect primary_;
};

TEST_F(OcrLoadingWindowX11, AppearsClimbsAndIsGoneAfterTheRun) {
    const Position expected = popup_position(primary_, std::nullopt);
    PopupOptions options;
    options.dark = false;
    options.tick = std::chrono::milliseconds(20);
    OcrLoadingHandle handle = show(options);

    std::optional<Position> at;
    ASSERT_TRUE(test::eventually([&] { return (at = popup_on_screen()).has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*at, expected);
    const Palette c = palette(false);
    ASSERT_TRUE(test::eventually([&] { return pixel(*screen_, at->x + 5, at->y + 5) == c.background; }));
    // At 88 % the fill reaches x = 13 + 241; it gets there after 42 ticks and stays.
    EXPECT_TRUE(test::eventually([&] { return pixel(*screen_, at->x + 253, at->y + 35) == c.fill; },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(pixel(*screen_, at->x + 254, at->y + 35), c.track);

    const auto finished = std::chrono::steady_clock::now();
    handle.finish_and_wait();
    EXPECT_GE(std::chrono::steady_clock::now() - finished, std::chrono::milliseconds(400)) << "100 % stays a moment";
    EXPECT_FALSE(popup_on_screen());
}

TEST_F(OcrLoadingWindowX11, StandsAboveThePanelOfTheWorkArea) {
    test::ScopedWorkArea area({primary_.x, primary_.y, long(primary_.width), long(primary_.height) - 48});
    PopupOptions options;
    options.dark = true;
    OcrLoadingHandle handle = show(options);
    std::optional<Position> at;
    ASSERT_TRUE(test::eventually([&] { return (at = popup_on_screen()).has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*at, (Position{primary_.x + int(primary_.width) - 312, primary_.y + int(primary_.height) - 48 - 94}));
    EXPECT_TRUE(test::eventually([&] { return pixel(*screen_, at->x + 5, at->y + 5) == palette(true).background; }));
    handle.finish_and_wait();
    EXPECT_FALSE(popup_on_screen());
}

// On a doubled desktop (GDK_SCALE, as GTK takes it) the popup is twice as large and twice as far
// from the screen's corner.
TEST_F(OcrLoadingWindowX11, DoubledDesktopDoublesThePopup) {
    test::ScopedEnv env;
    env.set("GDK_SCALE", "2");
    PopupOptions options;
    options.dark = false;
    OcrLoadingHandle handle = show(options);
    std::optional<Position> at;
    ASSERT_TRUE(test::eventually([&] { return (at = popup_on_screen()).has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*at, (Position{primary_.x + int(primary_.width) - 624, primary_.y + int(primary_.height) - 284}));
    const std::string info = output_of("xwininfo -name " + std::string(kWindowName));
    EXPECT_NE(info.find("Width: 600"), std::string::npos);
    EXPECT_NE(info.find("Height: 164"), std::string::npos);
    // The track's border at the doubled place (its 1x place is 34 pixels down).
    EXPECT_TRUE(test::eventually([&] { return pixel(*screen_, at->x + 30, at->y + 69) == palette(false).border; }));
    handle.finish_and_wait();
    EXPECT_FALSE(popup_on_screen());
}

TEST_F(OcrLoadingWindowX11, DroppedHandleLetsThePopupCloseByItself) {
    {
        OcrLoadingHandle handle = show();
        ASSERT_TRUE(test::eventually([&] { return popup_on_screen().has_value(); }, std::chrono::seconds(10)));
    }
    EXPECT_TRUE(test::eventually([&] { return !popup_on_screen(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace moxu::ocr_loading_window
