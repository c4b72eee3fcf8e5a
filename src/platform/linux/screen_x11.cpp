// The screen on X11: XRandR for the monitors, MIT-SHM for grabs (XGetImage where shared memory
// is not available, e.g. a remote display).

#include "platform/linux/x11_util.h"
#include "platform/screen.h"
#include "platform/linux/session_backends.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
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

// The integer settings of an XSETTINGS property (strings and colours are skipped); empty when
// the data is malformed.
std::map<std::string, int32_t> parse_xsettings(const unsigned char* data, size_t size) {
    std::map<std::string, int32_t> out;
    if (size < 12) return out;
    const bool msb = data[0] == 1;
    size_t at = 4;
    const auto card16 = [&](size_t p) { return msb ? uint16_t(data[p] << 8 | data[p + 1]) : uint16_t(data[p + 1] << 8 | data[p]); };
    const auto card32 = [&](size_t p) {
        return msb ? uint32_t(data[p]) << 24 | uint32_t(data[p + 1]) << 16 | uint32_t(data[p + 2]) << 8 | data[p + 3]
                   : uint32_t(data[p + 3]) << 24 | uint32_t(data[p + 2]) << 16 | uint32_t(data[p + 1]) << 8 | data[p];
    };
    const auto pad4 = [](size_t n) { return (n + 3) & ~size_t(3); };
    at += 4;  // serial
    const uint32_t count = card32(at);
    at += 4;
    std::map<std::string, int32_t> found;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > size) return out;
        const uint8_t type = data[at];
        const size_t name_length = card16(at + 2);
        at += 4;
        if (at + pad4(name_length) + 4 > size) return out;
        std::string name(reinterpret_cast<const char*>(data + at), name_length);
        at += pad4(name_length) + 4;  // the name and its last-change serial
        switch (type) {
            case 0:  // integer
                if (at + 4 > size) return out;
                found[name] = int32_t(card32(at));
                at += 4;
                break;
            case 1: {  // string
                if (at + 4 > size) return out;
                const size_t length = card32(at);
                if (length > size) return out;
                at += 4 + pad4(length);
                break;
            }
            case 2: at += 8; break;  // colour
            default: return out;
        }
        if (at > size) return out;
    }
    return found;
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

    void release_grab_buffer() override {
        std::lock_guard lock(mutex_);
        shm_.release();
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

    double ui_scale() override {
        const char* gdk_scale = std::getenv("GDK_SCALE");
        std::map<std::string, int32_t> settings;
        {
            std::lock_guard lock(mutex_);
            if (!display_.broken()) settings = xsettings();
        }
        const auto setting = [&](const char* name) -> std::optional<int32_t> {
            const auto it = settings.find(name);
            if (it == settings.end()) return std::nullopt;
            return it->second;
        };
        return ui_scale_from(gdk_scale ? std::optional<std::string_view>(gdk_scale) : std::nullopt,
                             setting("Gdk/WindowScalingFactor"), setting("Xft/DPI"));
    }

private:
    // The desktop's XSETTINGS (the settings daemon's, as GTK reads them); empty without one.
    std::map<std::string, int32_t> xsettings() {
        const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display_.get()));
        const Atom selection_atom = x11::intern_atom(display_, selection.c_str());
        const Window owner = XGetSelectionOwner(display_, selection_atom);
        if (owner == None) return {};
        const Atom property = x11::intern_atom(display_, "_XSETTINGS_SETTINGS");
        ErrorTrap trap(display_);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(display_, owner, property, 0, 1 << 20, False, AnyPropertyType, &type,
                                              &format, &items, &after, &data);
        std::map<std::string, int32_t> out;
        // The owner may go away between the two calls: the error is trapped and nothing is read.
        if (trap.sync() == 0 && status == Success && data && format == 8) out = parse_xsettings(data, items);
        if (data) XFree(data);
        return out;
    }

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

double ui_scale_from(std::optional<std::string_view> gdk_scale, std::optional<int32_t> window_scaling_factor,
                     std::optional<int32_t> xft_dpi) {
    const auto kept = [](double v) { return std::clamp(v, 1.0, 4.0); };
    if (gdk_scale) {
        int value = 0;
        const auto [end, error] = std::from_chars(gdk_scale->data(), gdk_scale->data() + gdk_scale->size(), value);
        if (error == std::errc() && end == gdk_scale->data() + gdk_scale->size() && value >= 1) return kept(value);
    }
    if (window_scaling_factor && *window_scaling_factor > 1) return kept(*window_scaling_factor);
    if (xft_dpi && *xft_dpi > 0) return kept(std::round(*xft_dpi / 1024.0 / 96.0 * 100.0) / 100.0);
    return 1.0;
}

Result<std::unique_ptr<Screen>> open_x11_screen() {
    auto display = x11::XDisplay::open();
    if (!display) return fail(std::move(display).error().context("Failed to get available screens"));
    return std::unique_ptr<Screen>(std::make_unique<ScreenX11>(std::move(display).value()));
}

}  // namespace moxu
