// The primary-display grab against the private X server.

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/screen.h"
#include "capture/screen_capture_service.h"
#include "support/temp_home.h"

namespace moxu {
namespace {

TEST(ScreenCaptureX11, GrabsTheFirstMonitorAtItsSize) {
    auto screen = open_screen();
    ASSERT_TRUE(screen) << screen.error().render();
    auto monitors = (*screen)->monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    const auto& first = monitors->front().rect;

    log::Capture logs;
    ScreenCaptureService service;
    auto image = service.capture_primary_screen();
    ASSERT_TRUE(image) << image.error().render();
    EXPECT_EQ(image->width, first.width);
    EXPECT_EQ(image->height, first.height);
    for (size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
    EXPECT_EQ(logs.count(log::Level::info, "📸 Capturing primary screen..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, fmt::format("✅ Primary screen captured: {}x{}", first.width, first.height)),
              1u);
}

TEST(ScreenCaptureX11, NoDisplayIsAnError) {
    test::ScopedEnv env;
    env.set("DISPLAY", ":979");
    auto image = ScreenCaptureService().capture_primary_screen();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "Failed to get available screens");
}

}  // namespace
}  // namespace moxu
