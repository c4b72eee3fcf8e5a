// The X11 screen against a real X server: monitors and grabs of a window drawn in known colours.

#include <gtest/gtest.h>

#include "platform/screen.h"
#include "platform/system_clipboard_x11_test_helpers.h"
#include "support/fakes/fake_screen.h"
#include "support/scoped_work_area.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/temp_home.h"

namespace moxu {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Screen> open() {
    auto screen = open_screen();
    EXPECT_TRUE(screen) << (screen ? "" : screen.error().render());
    return screen ? std::move(screen).value() : nullptr;
}

struct Rgb {
    uint8_t r, g, b;
};

// An override-redirect window of the test's own, painted in solid blocks of known colours.
class PaintedWindow {
public:
    PaintedWindow(int x, int y, unsigned w, unsigned h) : x_(x), y_(y), w_(w), h_(h) {
        display_ = XOpenDisplay(nullptr);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XSelectInput(display_, window_, ExposureMask);
        XMapRaised(display_, window_);
        XEvent e;
        XWindowEvent(display_, window_, ExposureMask, &e);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
    }
    ~PaintedWindow() {
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    void fill(int x, int y, unsigned w, unsigned h, Rgb c) {
        XSetForeground(display_, gc_, (unsigned long)(c.r) << 16 | (unsigned long)(c.g) << 8 | c.b);
        XFillRectangle(display_, window_, gc_, x, y, w, h);
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_;
    GC gc_;
    int x_, y_;
    unsigned w_, h_;
};

void expect_pixel(const RgbaImage& image, uint32_t x, uint32_t y, Rgb c) {
    const uint8_t* p = image.pixel(x, y);
    EXPECT_EQ(p[0], c.r) << "at " << x << "," << y;
    EXPECT_EQ(p[1], c.g) << "at " << x << "," << y;
    EXPECT_EQ(p[2], c.b) << "at " << x << "," << y;
    EXPECT_EQ(p[3], 255) << "at " << x << "," << y;
}

TEST(ScreenX11, MonitorsCoverTheRootAndOneIsPrimary) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    Display* d = XOpenDisplay(nullptr);
    const ScreenRect root{0, 0, uint32_t(DisplayWidth(d, 0)), uint32_t(DisplayHeight(d, 0))};
    XCloseDisplay(d);

    auto virtual_screen = screen->virtual_screen();
    ASSERT_TRUE(virtual_screen);
    EXPECT_EQ(*virtual_screen, root);
    auto monitors = screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error().render();
    ASSERT_FALSE(monitors->empty());
    EXPECT_EQ(std::count_if(monitors->begin(), monitors->end(), [](const Monitor& m) { return m.primary; }), 1);
    // The test server has one monitor filling the root.
    EXPECT_EQ(monitors->front().rect, root);
    auto primary = screen->primary_monitor();
    ASSERT_TRUE(primary);
    EXPECT_TRUE(primary->primary);
    EXPECT_EQ(primary->rect, root);
}

TEST(ScreenX11, FullScreenGrabHasTheRootSize) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    auto root = screen->virtual_screen();
    ASSERT_TRUE(root);
    auto image = screen->grab(*root);
    ASSERT_TRUE(image) << image.error().render();
    EXPECT_EQ(image->width, root->width);
    EXPECT_EQ(image->height, root->height);
    EXPECT_EQ(image->pixels.size(), size_t(root->width) * root->height * 4);
}

TEST(ScreenX11, PaintedWindowAppearsAtItsPlaceInGrabs) {
    const Rgb red{220, 20, 30}, green{10, 200, 40}, blue{5, 30, 250}, white{255, 255, 255};
    PaintedWindow window(300, 200, 120, 80);
    window.fill(0, 0, 60, 40, red);
    window.fill(60, 0, 60, 40, green);
    window.fill(0, 40, 60, 40, blue);
    window.fill(60, 40, 60, 40, white);
    auto screen = open();
    ASSERT_NE(screen, nullptr);

    // Exactly the window, then a larger area around it (twice: the second grab reuses the
    // shared-memory image of the first).
    auto exact = screen->grab({300, 200, 120, 80});
    ASSERT_TRUE(exact) << exact.error().render();
    expect_pixel(*exact, 0, 0, red);
    expect_pixel(*exact, 59, 39, red);
    expect_pixel(*exact, 60, 0, green);
    expect_pixel(*exact, 119, 39, green);
    expect_pixel(*exact, 0, 40, blue);
    expect_pixel(*exact, 60, 40, white);
    expect_pixel(*exact, 119, 79, white);
    for (int round = 0; round < 2; ++round) {
        auto around = screen->grab({290, 190, 200, 200});
        ASSERT_TRUE(around);
        expect_pixel(*around, 10, 10, red);
        expect_pixel(*around, 10 + 119, 10 + 79, white);
        expect_pixel(*around, 10 + 60, 10 + 39, green);
    }

    // A full grab holds the window at its screen position.
    auto root = screen->virtual_screen();
    auto full = screen->grab(*root);
    ASSERT_TRUE(full);
    expect_pixel(*full, 300, 200, red);
    expect_pixel(*full, 419, 279, white);
}

TEST(ScreenX11, GrabBeyondTheEdgeIsBlackOutsideAndOutsideEntirelyFails) {
    PaintedWindow window(0, 0, 20, 20);
    window.fill(0, 0, 20, 20, {100, 150, 200});
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    auto image = screen->grab({-10, -10, 30, 30});
    ASSERT_TRUE(image) << image.error().render();
    ASSERT_EQ(image->width, 30u);
    expect_pixel(*image, 0, 0, {0, 0, 0});
    expect_pixel(*image, 9, 29, {0, 0, 0});
    expect_pixel(*image, 10, 10, {100, 150, 200});
    expect_pixel(*image, 29, 29, {100, 150, 200});

    auto root = screen->virtual_screen();
    EXPECT_FALSE(screen->grab({int32_t(root->width), 0, 10, 10}));
    EXPECT_FALSE(screen->grab({-50, -50, 50, 50}));
    EXPECT_FALSE(screen->grab({0, 0, 0, 10}));
}

// The fake that unit tests use cuts grabs out of a picture exactly as the real screen does.
TEST(ScreenX11, FakeShowingAFullGrabGrabsTheSame) {
    PaintedWindow window(0, 0, 50, 50);
    window.fill(0, 0, 50, 50, {90, 60, 30});
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    auto root = screen->virtual_screen();
    auto full = screen->grab(*root);
    ASSERT_TRUE(full);
    test::FakeScreen fake(*full);
    EXPECT_EQ(*fake.virtual_screen(), *root);
    EXPECT_EQ(fake.primary_monitor()->rect, screen->primary_monitor()->rect);
    const int32_t w = int32_t(root->width), h = int32_t(root->height);
    for (const ScreenRect r : {ScreenRect{0, 0, 50, 50}, ScreenRect{-20, -5, 40, 30}, ScreenRect{w - 10, h - 10, 30, 30},
                               ScreenRect{w, 0, 5, 5}, ScreenRect{0, 0, 0, 5}, ScreenRect{-100, 10, 100, 10}}) {
        auto real = screen->grab(r);
        auto faked = fake.grab(r);
        ASSERT_EQ(real.has_value(), faked.has_value()) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        if (real) {
            EXPECT_TRUE(*real == *faked) << r.x << "," << r.y << " " << r.width << "x" << r.height;
        }
    }
}

TEST(ScreenX11, ServerGoingAwayFailsCallsWithoutEndingTheProcess) {
    testx11::PrivateXServer server;
    ASSERT_FALSE(server.display().empty());
    std::unique_ptr<Screen> screen;
    {
        test::ScopedEnv env;
        env.set("DISPLAY", server.display());
        screen = open();
    }
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(screen->grab({0, 0, 16, 16}));
    server.stop();
    EXPECT_FALSE(screen->grab({0, 0, 16, 16}));
    EXPECT_FALSE(screen->grab({0, 0, 16, 16}));
    EXPECT_FALSE(screen->monitors());
    screen.reset();
}

TEST(ScreenX11, LeavesNoConnectionOrSharedMemoryBehind) {
    const size_t fds_before = testx11::open_fd_count();
    const size_t threads_before = testx11::thread_count();
    auto shm_segments = [] {
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        size_t n = 0;
        const std::string pid = std::to_string(getpid());
        while (std::getline(in, line))
            if (line.find(" " + pid + " ") != std::string::npos) ++n;
        return n;
    };
    const size_t shm_before = shm_segments();
    {
        auto screen = open();
        ASSERT_NE(screen, nullptr);
        ASSERT_TRUE(screen->grab({0, 0, 64, 64}));
        EXPECT_GT(testx11::open_fd_count(), fds_before);
        // Kept for the next grab of the size until its owner hands it back.
        EXPECT_GT(shm_segments(), shm_before);
        screen->release_grab_buffer();
        EXPECT_EQ(shm_segments(), shm_before);
        ASSERT_TRUE(screen->grab({0, 0, 64, 64}));
        EXPECT_GT(shm_segments(), shm_before);
    }
    EXPECT_EQ(testx11::open_fd_count(), fds_before);
    EXPECT_EQ(testx11::thread_count(), threads_before);
    EXPECT_EQ(shm_segments(), shm_before);
}

TEST(ScreenX11, UiScaleFromWhatTheDesktopSays) {
    const struct {
        const char* name;
        std::optional<std::string_view> gdk_scale;
        std::optional<int32_t> factor, dpi;
        double scale;
    } cases[] = {
        {"nothing said", std::nullopt, std::nullopt, std::nullopt, 1.0},
        {"GDK_SCALE wins", "2", 1, 96 * 1024, 2.0},
        {"GDK_SCALE not a whole number is ignored", "1.5", std::nullopt, std::nullopt, 1.0},
        {"GDK_SCALE 0 is ignored", "0", 2, std::nullopt, 2.0},
        {"window scaling factor", std::nullopt, 2, 192 * 1024, 2.0},
        {"factor 1 with a font DPI of 144", std::nullopt, 1, 144 * 1024, 1.5},
        {"DPI alone", std::nullopt, std::nullopt, 120 * 1024, 1.25},
        {"96 dpi", std::nullopt, std::nullopt, 96 * 1024, 1.0},
        {"below 96 dpi stays 1", std::nullopt, std::nullopt, 72 * 1024, 1.0},
        {"held at 4", "9", std::nullopt, std::nullopt, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(ui_scale_from(c.gdk_scale, c.factor, c.dpi), c.scale);
    }
}

// The XSETTINGS property of a settings daemon, as GTK reads it: least significant byte first.
std::vector<unsigned char> xsettings(const std::vector<std::pair<std::string, std::variant<int32_t, std::string>>>& items) {
    std::vector<unsigned char> out;
    const auto card = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    const auto padded = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        while (out.size() % 4) out.push_back(0);
    };
    card(0, 4);  // byte order, then padding
    card(7, 4);  // serial
    card(uint32_t(items.size()), 4);
    for (const auto& [name, value] : items) {
        out.push_back(std::holds_alternative<int32_t>(value) ? 0 : 1);
        out.push_back(0);
        card(uint32_t(name.size()), 2);
        padded(name);
        card(0, 4);  // last change
        if (const auto* number = std::get_if<int32_t>(&value)) {
            card(uint32_t(*number), 4);
        } else {
            card(uint32_t(std::get<std::string>(value).size()), 4);
            padded(std::get<std::string>(value));
        }
    }
    return out;
}

// A settings daemon of the test's own: it owns _XSETTINGS_S0 and publishes the property.
class XSettingsOwner {
public:
    XSettingsOwner() {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "_XSETTINGS_S0", False), window_, CurrentTime);
    }
    ~XSettingsOwner() {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    void publish(const std::vector<unsigned char>& data) {
        const Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
        XChangeProperty(display_, window_, settings, settings, 8, PropModeReplace, data.data(), int(data.size()));
        XSync(display_, False);
    }

private:
    Display* display_;
    Window window_;
};

TEST(ScreenX11, UiScaleReadsTheDesktopsXSettings) {
    test::ScopedEnv env;
    env.unset("GDK_SCALE");
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    EXPECT_DOUBLE_EQ(screen->ui_scale(), 1.0) << "no settings daemon";
    {
        XSettingsOwner daemon;
        daemon.publish(xsettings({{"Net/ThemeName", std::string("Adwaita")},
                                  {"Gdk/WindowScalingFactor", 2},
                                  {"Xft/DPI", 192 * 1024}}));
        EXPECT_DOUBLE_EQ(screen->ui_scale(), 2.0);
        daemon.publish(xsettings({{"Gdk/WindowScalingFactor", 1}, {"Xft/DPI", 144 * 1024}}));
        EXPECT_DOUBLE_EQ(screen->ui_scale(), 1.5);
        daemon.publish({0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0});  // five settings promised, none there
        EXPECT_DOUBLE_EQ(screen->ui_scale(), 1.0);
        env.set("GDK_SCALE", "3");
        EXPECT_DOUBLE_EQ(screen->ui_scale(), 3.0);
        env.unset("GDK_SCALE");
    }
    EXPECT_DOUBLE_EQ(screen->ui_scale(), 1.0) << "the daemon went away";
}

TEST(ScreenX11, WorkAreaIsTheCurrentDesktopsOrNone) {
    auto screen = open();
    ASSERT_NE(screen, nullptr);
    auto none = screen->work_area();
    ASSERT_TRUE(none) << none.error().render();
    EXPECT_FALSE(*none) << "a bare X server publishes no work area";
    {
        test::ScopedWorkArea area({0, 0, 1920, 1032, 0, 32, 1920, 1048}, 1);
        auto got = screen->work_area();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, (ScreenRect{0, 32, 1920, 1048}));
    }
    {
        // A current desktop beyond the list falls back to the first; negative origins survive.
        test::ScopedWorkArea area({-1280, -20, 1280, 1000}, 5);
        auto got = screen->work_area();
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, (ScreenRect{-1280, -20, 1280, 1000}));
    }
    {
        test::ScopedWorkArea empty({0, 0, 0, 0});
        auto got = screen->work_area();
        ASSERT_TRUE(got);
        EXPECT_FALSE(*got);
    }
}

}  // namespace
}  // namespace moxu
