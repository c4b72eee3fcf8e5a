#include "ocr/ui/ocr_loading_window.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>

#include "core/log.h"
#include "platform/native_window.h"
#include "platform/system_theme.h"

namespace moxu::ocr_loading_window {
namespace {

using Clock = std::chrono::steady_clock;

// At scale 1; each grows with the desktop's scale.
constexpr int kRightMarginAt1 = 312;        // the window's width and 12 pixels to the screen's edge
constexpr int kAboveWorkAreaBottomAt1 = 94;  // the window's height and 12 pixels above the panel
constexpr int kAboveScreenBottomAt1 = 142;   // the same above a 48-pixel panel
constexpr auto kDoneShownFor = std::chrono::milliseconds(400);
constexpr auto kDonePoll = std::chrono::milliseconds(30);

void set_colour(cairo_t* cr, uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

// Fills [x0, x1) x [y0, y1) and outlines it with a one-pixel line inside those bounds.
void box(cairo_t* cr, int x0, int y0, int x1, int y1, std::optional<uint32_t> fill, uint32_t outline) {
    if (fill) {
        set_colour(cr, *fill);
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        cairo_fill(cr);
    }
    set_colour(cr, outline);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x0 + 0.5, y0 + 0.5, x1 - x0 - 1, y1 - y0 - 1);
    cairo_stroke(cr);
}

enum class Align { left, centre };

// One line of text, vertically centred in the box [x0, x1) x [y0, y1).
void text(cairo_t* cr, std::string_view s, int x0, int y0, int x1, int y1, Align align, uint32_t colour) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, s.data(), int(s.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    const int x = align == Align::left ? x0 : x0 + (x1 - x0 - w) / 2;
    set_colour(cr, colour);
    cairo_move_to(cr, x, y0 + (y1 - y0 - h) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

class PopupView final : public platform::NativeWindowHandler {
public:
    PopupView(bool dark, double scale) : dark_(dark), scale_(scale) {}
    void on_paint(cairo_t* cr, int width, int height) override { paint(cr, width, height, progress, dark_, scale_); }
    // The popup is not the user's to close.
    void on_close_request() override {}

    uint32_t progress = 0;

private:
    bool dark_;
    double scale_;
};

bool desktop_is_dark() {
    auto light = platform::desktop_system_theme()->read_apps_use_light_theme();
    return light && *light == 0;
}

struct Placement {
    Position at;
    double scale = 1.0;
};

Placement place_on_primary(std::optional<double> scale) {
    auto screen = open_screen();
    if (!screen) return {popup_position({0, 0, 1920, 1080}, std::nullopt, scale.value_or(1.0)), scale.value_or(1.0)};
    const double k = scale ? *scale : (*screen)->ui_scale();
    auto primary = (*screen)->primary_monitor();
    const ScreenRect monitor = primary ? primary->rect : ScreenRect{0, 0, 1920, 1080};
    auto area = (*screen)->work_area();
    return {popup_position(monitor, area ? *area : std::nullopt, k), k};
}

void run(std::shared_ptr<std::atomic<bool>> done, PopupOptions options) {
    const bool dark = options.dark ? *options.dark : desktop_is_dark();
    const Placement placement = place_on_primary(options.scale);
    const Position at = placement.at;
    PopupView view(dark, placement.scale);

    platform::WindowOptions window_options;
    window_options.kind = platform::WindowKind::popup;
    window_options.x = at.x;
    window_options.y = at.y;
    window_options.width = scaled_length(kWidth, placement.scale);
    window_options.height = scaled_length(kHeight, placement.scale);
    window_options.title = std::string(kWindowName);
    window_options.cursor = platform::MouseCursor::wait;
    auto window = platform::NativeWindow::create(window_options, view);
    if (!window) {
        LOG_DEBUG("OCR progress popup not shown: {}", window.error().one_line());
        return;
    }
    (*window)->paint_now();

    auto next_tick = Clock::now() + options.tick;
    while (!done->load(std::memory_order_acquire)) {
        platform::pump_native_events(kDonePoll);
        if (!(*window)->is_open()) return;  // the display went away
        if (Clock::now() >= next_tick) {
            view.progress = next_progress(view.progress);
            (*window)->request_repaint();
            next_tick += options.tick;
        }
    }
    view.progress = 100;
    (*window)->paint_now();
    const auto until = Clock::now() + kDoneShownFor;
    for (auto now = Clock::now(); now < until && (*window)->is_open(); now = Clock::now())
        platform::pump_native_events(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
    (*window)->close();
}

}  // namespace

Palette palette(bool dark) {
    if (dark) return {0x272727, 0x444444, 0xE8E8E8, 0x3A3A3A, 0x999999, 0x0078D4, 0xFFFFFF};
    return {0xF5F5F5, 0xC8C8C8, 0x222222, 0xE0E0E0, 0x888888, 0x0078D4, 0xFFFFFF};
}

uint32_t next_progress(uint32_t p) {
    if (p > 87) return p;
    const uint32_t step = p < 20 ? 5 : p < 45 ? 3 : p < 70 ? 2 : 1;
    return std::min<uint32_t>(p + step, 88);
}

int fill_width(int client_width, uint32_t progress) {
    const int64_t w = int64_t(std::max(0, client_width - 26)) * progress;
    return w >= 100 ? int(w / 100) : 0;
}

std::string_view status_text(uint32_t progress) {
    if (progress >= 100) return "Concluído!";
    if (progress >= 88) return "Modo preciso — pode demorar mais...";
    return "Aguarde alguns segundos...";
}

int scaled_length(int length, double scale) { return int(std::lround(length * std::max(scale, 0.25))); }

Position popup_position(const ScreenRect& primary, const std::optional<ScreenRect>& work_area, double scale) {
    const int64_t kRightMargin = scaled_length(kRightMarginAt1, scale);
    const int64_t kAboveWorkAreaBottom = scaled_length(kAboveWorkAreaBottomAt1, scale);
    const int64_t kAboveScreenBottom = scaled_length(kAboveScreenBottomAt1, scale);
    const int64_t left = primary.x, top = primary.y;
    const int64_t right = left + primary.width, bottom = top + primary.height;
    if (work_area) {
        // Only the part of the work area on the primary monitor counts.
        const int64_t r = std::min<int64_t>(right, int64_t(work_area->x) + work_area->width);
        const int64_t b = std::min<int64_t>(bottom, int64_t(work_area->y) + work_area->height);
        if (r > std::max<int64_t>(left, work_area->x) && b > std::max<int64_t>(top, work_area->y))
            return {int(std::max(left, r - kRightMargin)), int(std::max(top, b - kAboveWorkAreaBottom))};
    }
    return {int(std::max(left, right - kRightMargin)), int(std::max(top, bottom - kAboveScreenBottom))};
}

void paint(cairo_t* cr, int width, int height, uint32_t progress, bool dark, double scale) {
    const Palette c = palette(dark);
    // Laid out in the popup's own pixels, drawn at the desktop's scale.
    const int r = int(std::lround(width / scale)), b = int(std::lround(height / scale));
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    set_colour(cr, c.background);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    box(cr, 0, 0, r, b, std::nullopt, c.border);

    text(cr, "OCR em andamento...", 12, 10, r - 12, 28, Align::left, c.title);

    box(cr, 12, 34, r - 12, 52, c.track, c.border);
    if (const int w = fill_width(r, progress); w > 0) {
        set_colour(cr, c.fill);
        cairo_rectangle(cr, 13, 35, w, 16);
        cairo_fill(cr);
    }
    const std::string percentage = std::to_string(progress) + "%";
    text(cr, percentage, 12, 34, r - 12, 52, Align::centre, progress >= 21 ? c.percentage_on_fill : c.title);
    text(cr, status_text(progress), 12, 58, r - 12, b - 4, Align::centre, c.status);
    cairo_restore(cr);
}

OcrLoadingHandle::OcrLoadingHandle(std::shared_ptr<std::atomic<bool>> done, std::thread thread)
    : done_(std::move(done)), thread_(std::move(thread)) {}

OcrLoadingHandle::~OcrLoadingHandle() { finish(); }

OcrLoadingHandle& OcrLoadingHandle::operator=(OcrLoadingHandle&& other) noexcept {
    if (this != &other) {
        finish();
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void OcrLoadingHandle::finish() {
    if (done_) done_->store(true, std::memory_order_release);
    // The popup closes on its own; nobody waits for its last 400 ms.
    if (thread_.joinable()) thread_.detach();
}

void OcrLoadingHandle::finish_and_wait() {
    if (done_) done_->store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

OcrLoadingHandle show(PopupOptions options) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread(run, done, options);
        return OcrLoadingHandle(std::move(done), std::move(thread));
    } catch (const std::system_error& e) {
        LOG_WARN("OCR progress popup not shown: {}", e.what());
        return OcrLoadingHandle();
    }
}

std::shared_ptr<void> show_shared() { return std::make_shared<OcrLoadingHandle>(show()); }

}  // namespace moxu::ocr_loading_window
