// The screen on X11: XRandR for the monitors, MIT-SHM for grabs (XGetImage where shared memory
// is not available, e.g. a remote display).

#include "platform/linux/x11_util.h"
#include "platform/screen.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <mutex>

#include "core/log.h"

namespace moxu {

namespace {

using x11::ErrorTrap;
using x11::XDisplay;

// One shared-memory image kept between grabs of the same size, so a grab costs the copy from
// the server and the pixel conversion, not a new segment each time.
class ShmImage {
public:
    ShmImage() = default;
    ~ShmImage() { release(); }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    bool matches(uint32_t w, uint32_t h) const { return image_ && image_->width == int(w) && image_->height == int(h); }
    XImage* get() const { return image_; }

    bool create(Display* display, Visual* visual, int depth, uint32_t w, uint32_t h) {
        release();
        display_ = display;
        info_ = {};
        info_.shmid = -1;
        image_ = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &info_, w, h);
        if (!image_) return false;
        info_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (info_.shmid < 0) return release(), false;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            info_.shmaddr = image_->data = nullptr;
            return release(), false;
        }
        info_.readOnly = False;
        ErrorTrap trap(display);
        XShmAttach(display, &info_);
        const bool attached = trap.sync() == 0;
        // Marked for removal at once: the segment goes away with the last detach even if we crash.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (!attached) return release(), false;
        attached_ = true;
        return true;
    }

    void release() {
        if (attached_) {
            ErrorTrap trap(display_);
            XShmDetach(display_, &info_);
            attached_ = false;
        }
        if (info_.shmaddr) shmdt(info_.shmaddr);
        if (info_.shmid >= 0 && !info_.shmaddr) shmctl(info_.shmid, IPC_RMID, nullptr);
        info_ = {};
        info_.shmid = -1;
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

private:
    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

struct ChannelShift {
    int shift = 0;
    int bits = 0;
};
ChannelShift channel_of(unsigned long mask) {
    if (mask == 0) return {};
    return {std::countr_zero(mask), std::popcount(mask)};
}
uint8_t scale_to_8(unsigned long value, int bits) {
    if (bits >= 8) return uint8_t(value >> (bits - 8));
    if (bits == 0) return 0;
    return uint8_t((value * 255) / ((1ul << bits) - 1));
}

bool is_bgrx(const XImage* image) {
    return std::endian::native == std::endian::little && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// Turns row `y` of an XImage into RGBA at `dst`, from the server's pixel layout.
void convert_row(const XImage* image, bool bgrx, uint32_t y, uint8_t* dst) {
    const uint32_t w = uint32_t(image->width);
    if (bgrx) {
        const auto* src = reinterpret_cast<const uint8_t*>(image->data) + size_t(y) * image->bytes_per_line;
        rgba_from_bgrx(src, size_t(image->bytes_per_line), w, 1, dst, size_t(w) * 4);
        return;
    }
    const ChannelShift r = channel_of(image->red_mask), g = channel_of(image->green_mask), b = channel_of(image->blue_mask);
    auto* img = const_cast<XImage*>(image);
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
        const unsigned long p = XGetPixel(img, int(x), int(y));
        dst[0] = scale_to_8((p & image->red_mask) >> r.shift, r.bits);
        dst[1] = scale_to_8((p & image->green_mask) >> g.shift, g.bits);
        dst[2] = scale_to_8((p & image->blue_mask) >> b.shift, b.bits);
        dst[3] = 255;
    }
}

// The picture of a grab that lies wholly on the screen. Every byte is written once: the rows are
// converted through a one-row buffer that stays in the first-level cache and appended, so the
// 8 MB of a full-HD picture are not first filled with zeros that the conversion then overwrites.
// (Larger batches of rows measured slower.)
RgbaImage convert_whole(const XImage* image, std::vector<uint8_t>& row) {
    const uint32_t w = uint32_t(image->width), h = uint32_t(image->height);
    const bool bgrx = is_bgrx(image);
    std::vector<uint8_t> pixels;
    pixels.reserve(size_t(w) * h * 4);
    row.resize(size_t(w) * 4);
    for (uint32_t y = 0; y < h; ++y) {
        convert_row(image, bgrx, y, row.data());
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    return RgbaImage(w, h, std::move(pixels));
}

// Copies an XImage into `out` at (dx, dy): a grab reaching past the screen's edge.
void convert_into(const XImage* image, RgbaImage& out, uint32_t dx, uint32_t dy) {
    const bool bgrx = is_bgrx(image);
    for (uint32_t y = 0; y < uint32_t(image->height); ++y) convert_row(image, bgrx, y, out.pixel(dx, dy + y));
}

class ScreenX11 final : public Screen {
public:
    explicit ScreenX11(XDisplay display) : display_(std::move(display)) {
        int major = 0, minor = 0;
        Bool pixmaps = False;
        shm_available_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
        int event_base = 0, error_base = 0;
        randr_available_ = XRRQueryExtension(display_, &event_base, &error_base) == True &&
                           XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
    }
    ~ScreenX11() override {
        std::lock_guard lock(mutex_);
        shm_.release();
    }

    Result<ScreenRect> virtual_screen() override {
        std::lock_guard lock(mutex_);
        return root_rect();
    }

    Result<std::vector<Monitor>> monitors() override {
        std::lock_guard lock(mutex_);
        return list_monitors();
    }

    Result<Monitor> primary_monitor() override {
        std::lock_guard lock(mutex_);
        MOXU_TRY_ASSIGN(auto all, list_monitors());
        for (auto& m : all)
            if (m.primary) return std::move(m);
        return fail("No screens found");
    }

    Result<RgbaImage> grab(const ScreenRect& rect) override {
        std::lock_guard lock(mutex_);
        if (display_.broken()) return fail("The X server connection is lost");
        const ScreenRect root = root_rect();
        const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, root.width);
        const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, root.height);
        if (rect.empty() || x1 <= x0 || y1 <= y0)
            return fail(fmt::format("The rectangle {}x{} at {},{} lies outside the screen", rect.width, rect.height,
                                    rect.x, rect.y));
        const uint32_t w = uint32_t(x1 - x0), h = uint32_t(y1 - y0);
        const bool whole = w == rect.width && h == rect.height;
        // What lies past the screen's edge stays transparent black.
        const auto convert = [&](const XImage* image) {
            if (whole) return convert_whole(image, row_);
            RgbaImage out(rect.width, rect.height);
            for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
            convert_into(image, out, uint32_t(x0 - rect.x), uint32_t(y0 - rect.y));
            return out;
        };

        if (shm_available_ && grab_shm(int(x0), int(y0), w, h)) return convert(shm_.get());
        ErrorTrap trap(display_);
        XImage* image = XGetImage(display_, display_.root(), int(x0), int(y0), w, h, AllPlanes, ZPixmap);
        if (!image || trap.sync() != 0) {
            if (image) XDestroyImage(image);
            return fail(Error("XGetImage failed").context("Failed to capture the screen"));
        }
        RgbaImage out = convert(image);
        XDestroyImage(image);
        return out;
    }

    Result<std::optional<ScreenRect>> work_area() override {
        std::lock_guard lock(mutex_);
        if (display_.broken()) return fail("The X server connection is lost");
        // _NET_WORKAREA holds x, y, width, height for each desktop; the current one counts.
        const auto areas = cardinals(x11::intern_atom(display_, "_NET_WORKAREA"));
        if (areas.size() < 4) return std::optional<ScreenRect>{};
        size_t desktop = 0;
        if (const auto current = cardinals(x11::intern_atom(display_, "_NET_CURRENT_DESKTOP")); !current.empty())
            desktop = size_t(current.front());
        if ((desktop + 1) * 4 > areas.size()) desktop = 0;
        // Coordinates are 32-bit values; x and y may be negative.
        const unsigned long* a = areas.data() + desktop * 4;
        const ScreenRect area{int32_t(uint32_t(a[0])), int32_t(uint32_t(a[1])), uint32_t(a[2]), uint32_t(a[3])};
        if (area.empty()) return std::optional<ScreenRect>{};
        return std::optional<ScreenRect>(area);
    }

private:
    // A CARDINAL list property of the root window; empty when it is missing or of another type.
    std::vector<unsigned long> cardinals(Atom property) {
        auto items = x11::read_property32(display_, display_.root(), property, XA_CARDINAL);
        return items ? std::move(*items) : std::vector<unsigned long>{};
    }

    ScreenRect root_rect() {
        ::Screen* s = DefaultScreenOfDisplay(display_.get());
        return {0, 0, uint32_t(WidthOfScreen(s)), uint32_t(HeightOfScreen(s))};
    }

    bool grab_shm(int x, int y, uint32_t w, uint32_t h) {
        if (!shm_.matches(w, h)) {
            const int screen = DefaultScreen(display_.get());
            if (!shm_.create(display_, DefaultVisual(display_.get(), screen), DefaultDepth(display_.get(), screen), w, h)) {
                // Shared memory does not reach this server (remote display, or no segments left).
                LOG_DEBUG("MIT-SHM unavailable, grabbing through XGetImage");
                shm_available_ = false;
                return false;
            }
        }
        // XShmGetImage waits for its reply and gives False when an error comes back instead (the
        // connection's handler logs it): the outcome is known without the two XSync round trips
        // of an error trap, which a grab would pay every time for a failure that hardly happens.
        return XShmGetImage(display_, display_.root(), shm_.get(), x, y, AllPlanes) == True;
    }

    Result<std::vector<Monitor>> list_monitors() {
        if (display_.broken()) return fail("The X server connection is lost");
        std::vector<Monitor> out;
        if (randr_available_) {
            int count = 0;
            XRRMonitorInfo* info = XRRGetMonitors(display_, display_.root(), True, &count);
            for (int i = 0; info && i < count; ++i) {
                Monitor m;
                m.name = x11::atom_name(display_, info[i].name);
                m.rect = {info[i].x, info[i].y, uint32_t(std::max(info[i].width, 0)), uint32_t(std::max(info[i].height, 0))};
                m.primary = info[i].primary != 0;
                out.push_back(std::move(m));
            }
            if (info) XRRFreeMonitors(info);
        }
        if (out.empty()) {
            // No RandR monitors (old server, or none active): the whole root is one monitor.
            out.push_back(Monitor{"default", root_rect(), true});
        }
        if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.primary; })) out.front().primary = true;
        return out;
    }

    std::mutex mutex_;
    XDisplay display_;
    ShmImage shm_;
    std::vector<uint8_t> row_;  // one converted row, reused between grabs
    bool shm_available_ = false;
    bool randr_available_ = false;
};

}  // namespace

Result<std::unique_ptr<Screen>> open_screen() {
    auto display = x11::XDisplay::open();
    if (!display) return fail(std::move(display).error().context("Failed to get available screens"));
    return std::unique_ptr<Screen>(std::make_unique<ScreenX11>(std::move(display).value()));
}

}  // namespace moxu
