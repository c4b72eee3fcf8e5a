// The screen of a Wayland session: XWayland's root window holds only X11 windows (the rest is
// black), so pixels come from the desktop portal's Screenshot, while the monitors come from
// XWayland's outputs, which follow the compositor's layout.

#include <gio/gio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/log.h"
#include "image/image_io.h"
#include "image/image_resample.h"
#include "platform/desktop_session.h"
#include "platform/linux/portal_request.h"
#include "platform/linux/session_backends.h"

namespace moxu {

namespace {

using namespace std::chrono_literals;
namespace portal = platform::portal;

constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
// A silent screenshot answers at once; the dialog waits for the person in front of it.
constexpr auto kSilentTimeout = 15s;
constexpr auto kDialogTimeout = 180s;

Result<portal::Response> ask_for_screenshot(GDBusConnection* bus, bool interactive) {
    return portal::call_request(
        bus, kScreenshot, "Screenshot",
        [interactive](const std::string& token) {
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
            g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
            return g_variant_new("(sa{sv})", "", &options);
        },
        interactive ? std::chrono::milliseconds(kDialogTimeout) : std::chrono::milliseconds(kSilentTimeout));
}

Result<RgbaImage> read_image_uri(const std::string& uri) {
    GError* error = nullptr;
    gchar* file = g_filename_from_uri(uri.c_str(), nullptr, &error);
    if (!file) {
        std::string reason = error ? error->message : "not a file";
        if (error) g_error_free(error);
        return fail("The screenshot is not a local file: " + reason);
    }
    const std::string path = file;
    g_free(file);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Cannot read the screenshot " + path);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = image_io::decode(bytes);
    if (!image) return fail(std::move(image).error().context("Cannot decode the screenshot " + path));
    return std::move(image).value();
}

// `rect` of the desktop shown by `shot`, whose pixels span `desktop`. A desktop scaled for a
// dense screen gives more pixels than it has logical points; they are brought to the rectangle's
// size so the overlay's coordinates stay those of the desktop.
RgbaImage cut(const RgbaImage& shot, const ScreenRect& desktop, const ScreenRect& rect) {
    RgbaImage out(rect.width, rect.height);
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    if (shot.empty() || desktop.empty()) return out;
    const double sx = double(shot.width) / desktop.width;
    const double sy = double(shot.height) / desktop.height;
    const int64_t left = std::max<int64_t>(rect.x, desktop.x);
    const int64_t top = std::max<int64_t>(rect.y, desktop.y);
    const int64_t right = std::min<int64_t>(int64_t(rect.x) + rect.width, int64_t(desktop.x) + desktop.width);
    const int64_t bottom = std::min<int64_t>(int64_t(rect.y) + rect.height, int64_t(desktop.y) + desktop.height);
    if (right <= left || bottom <= top) return out;
    const uint32_t w = uint32_t(right - left);
    const uint32_t h = uint32_t(bottom - top);
    const uint32_t src_x = uint32_t(std::min<double>((left - desktop.x) * sx, shot.width - 1));
    const uint32_t src_y = uint32_t(std::min<double>((top - desktop.y) * sy, shot.height - 1));
    const uint32_t src_w = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(w * sx + 0.5), shot.width - src_x));
    const uint32_t src_h = std::max<uint32_t>(1, std::min<uint32_t>(uint32_t(h * sy + 0.5), shot.height - src_y));
    RgbaImage part(src_w, src_h);
    for (uint32_t y = 0; y < src_h; ++y)
        std::copy_n(shot.pixel(src_x, src_y + y), size_t(src_w) * 4, part.pixel(0, y));
    if (src_w != w || src_h != h) part = image_resample::resize(part, w, h, image_resample::Filter::area);
    for (uint32_t y = 0; y < h; ++y)
        std::copy_n(part.pixel(0, y), size_t(w) * 4, out.pixel(uint32_t(left - rect.x), uint32_t(top - rect.y) + y));
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
}

class PortalScreen final : public Screen {
public:
    explicit PortalScreen(std::unique_ptr<Screen> geometry) : geometry_(std::move(geometry)) {}

    Result<ScreenRect> virtual_screen() override {
        std::lock_guard lock(mutex_);
        if (geometry_) return geometry_->virtual_screen();
        MOXU_TRY(ensure_size());
        return size_;
    }
    Result<std::vector<Monitor>> monitors() override {
        std::lock_guard lock(mutex_);
        if (geometry_) return geometry_->monitors();
        MOXU_TRY(ensure_size());
        return std::vector<Monitor>{Monitor{"screen", size_, true}};
    }
    Result<Monitor> primary_monitor() override {
        std::lock_guard lock(mutex_);
        if (geometry_) return geometry_->primary_monitor();
        MOXU_TRY(ensure_size());
        return Monitor{"screen", size_, true};
    }
    Result<RgbaImage> grab(const ScreenRect& rect) override {
        std::lock_guard lock(mutex_);
        MOXU_TRY_ASSIGN(RgbaImage shot, portal_screenshot());
        ScreenRect desktop{0, 0, shot.width, shot.height};
        if (geometry_) {
            MOXU_TRY_ASSIGN(desktop, geometry_->virtual_screen());
        } else {
            size_ = desktop;
        }
        const bool outside = int64_t(rect.x) >= int64_t(desktop.x) + desktop.width ||
                             int64_t(rect.y) >= int64_t(desktop.y) + desktop.height ||
                             int64_t(rect.x) + rect.width <= desktop.x || int64_t(rect.y) + rect.height <= desktop.y;
        if (rect.empty() || outside) return fail("The rectangle lies outside the screen");
        return cut(shot, desktop, rect);
    }
    Result<std::optional<ScreenRect>> work_area() override {
        std::lock_guard lock(mutex_);
        if (geometry_) return geometry_->work_area();
        return std::optional<ScreenRect>{};
    }
    double ui_scale() override {
        std::lock_guard lock(mutex_);
        return geometry_ ? geometry_->ui_scale() : 1.0;
    }

private:
    // Without XWayland the desktop's size is known only from a screenshot.
    Status ensure_size() {
        if (!size_.empty()) return ok();
        MOXU_TRY_ASSIGN(RgbaImage shot, portal_screenshot());
        size_ = {0, 0, shot.width, shot.height};
        return ok();
    }

    std::mutex mutex_;
    std::unique_ptr<Screen> geometry_;
    ScreenRect size_;
};

}  // namespace

Result<RgbaImage> portal_screenshot() {
    MOXU_TRY_ASSIGN(auto bus, portal::session_bus());
    MOXU_TRY_ASSIGN(portal::Response answer, ask_for_screenshot(bus.get(), false));
    if (answer.code != portal::ResponseCode::success) {
        // GNOME grants the silent form only to the focused application; its dialog asks.
        LOG_INFO("📸 Screenshot portal: no silent screenshot granted, asking through the desktop's dialog");
        MOXU_TRY_ASSIGN(answer, ask_for_screenshot(bus.get(), true));
        if (answer.code == portal::ResponseCode::cancelled) return fail("Screenshot cancelled");
        if (answer.code != portal::ResponseCode::success) return fail("The desktop refused the screenshot");
    }
    const std::string uri = portal::lookup_string(answer.results.get(), "uri");
    if (uri.empty()) return fail("The desktop portal returned no screenshot");
    MOXU_TRY_ASSIGN(RgbaImage image, read_image_uri(uri));
    LOG_INFO("📸 Screenshot portal: {}x{}", image.width, image.height);
    return image;
}

std::unique_ptr<Screen> open_portal_screen(std::unique_ptr<Screen> geometry) {
    return std::make_unique<PortalScreen>(std::move(geometry));
}

Result<std::unique_ptr<Screen>> open_screen() {
    if (!platform::wayland_session()) return open_x11_screen();
    auto geometry = open_x11_screen();
    if (!geometry) LOG_DEBUG("No XWayland for the monitors: {}", geometry.error().message());
    return open_portal_screen(geometry ? std::move(*geometry) : nullptr);
}

}  // namespace moxu
