#include "capture/ui/area_selection_overlay.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "capture/overlay_compose.h"
#include "capture/overlay_input.h"
#include "core/log.h"
#include "ui/main_loop.h"

namespace moxu::capture {

namespace {

thread_local uint8_t t_border_color = 0;
thread_local bool t_automation_enabled = false;
thread_local std::shared_ptr<SharedOverlay> t_current_overlay;

enum class EntryPoint { select_region, full_screen, edit_image };

struct Outcome {
    std::optional<RgbaImage> result_image;
    std::optional<RgbaImage> save_image;
    CaptureMode mode = CaptureMode::None;
};

Outcome take_outcome(SharedOverlay& shared) {
    std::lock_guard lock(shared.mutex);
    Outcome out;
    out.result_image = std::move(shared.state.result_image);
    out.save_image = std::move(shared.state.save_image);
    out.mode = shared.state.mode;
    return out;
}

// The end of every entry point: the save dialog, then the result by what the loop left.
Result<CaptureResult> finish(EntryPoint entry, Outcome out, OverlayHooks* hooks) {
    bool dialog_shown = false;
    bool dialog_cancelled = false;
    if (out.save_image && out.mode == CaptureMode::Save) {
        if (entry != EntryPoint::full_screen) {
            if (entry == EntryPoint::edit_image)
                LOG_INFO("💾 Preparing to show save dialog...");
            else
                LOG_INFO("💾 Preparing to show dialog...");
            LOG_INFO("📂 Opening save dialog...");
        }
        Status saved = hooks ? hooks->show_save_dialog(*out.save_image) : fail("Save dialog cancelled");
        dialog_cancelled = !saved && saved.error().message() == "Save dialog cancelled";
        if (!saved && !dialog_cancelled) LOG_ERROR("❌ Failed to save image: {}", saved.error().render());
        dialog_shown = true;
    }
    if (out.result_image) {
        const RgbaImage& image = *out.result_image;
        const auto mode = capture_mode_name(out.mode);
        if (entry == EntryPoint::edit_image) {
            LOG_INFO("✅ Image edited: {}x{} (mode: {})", image.width, image.height, mode);
        } else {
            if (entry == EntryPoint::select_region)
                LOG_INFO("✅ Region captured: {}x{} (mode: {})", image.width, image.height, mode);
            else
                LOG_INFO("✅ Full-screen captured: {}x{} (mode: {})", image.width, image.height, mode);
            if (hooks) {
                Status saved = hooks->auto_save_screenshot(image);
                if (!saved) LOG_WARN("⚠️ Auto-save failed: {}", saved.error().render());
            }
        }
        return CaptureResult{std::move(*out.result_image), out.mode};
    }
    // A save the user cancelled is not filed as a capture either.
    if (dialog_cancelled) {
        LOG_INFO("💾 Save dialog cancelled, nothing captured");
        return fail("Save dialog cancelled");
    }
    if (dialog_shown) return CaptureResult{std::move(*out.save_image), CaptureMode::Save};
    switch (entry) {
        case EntryPoint::select_region:
            LOG_WARN("❌ Selection cancelled");
            return fail("Selection cancelled");
        case EntryPoint::full_screen:
            LOG_WARN("❌ Full-screen capture cancelled");
            return fail("Full-screen capture cancelled");
        case EntryPoint::edit_image:
            LOG_WARN("⚠️ No region captured");
            return fail("No region selected");
    }
    return fail("Selection cancelled");
}

}  // namespace

uint8_t overlay_border_color() { return t_border_color; }
void set_overlay_border_color(uint8_t index) { t_border_color = index; }
bool overlay_automation_enabled() { return t_automation_enabled; }
void set_overlay_automation_enabled(bool enabled) { t_automation_enabled = enabled; }
std::shared_ptr<SharedOverlay> current_overlay() { return t_current_overlay; }

// Turns the window's events into the state machine's calls and paints through the painter.
// Paints are kept in a frame of the window's size; an event repaints only what it changed.
class AreaSelectionOverlay::Handler : public platform::NativeWindowHandler {
public:
    explicit Handler(AreaSelectionOverlay& owner) : owner_(owner) {}

    void on_paint(cairo_t* cr, int, int) override {
        std::lock_guard lock(owner_.shared_->mutex);
        const OverlayState& s = owner_.shared_->state;
        if (!frame_.valid() || frame_.width() != s.width() || frame_.height() != s.height()) {
            frame_ = ImageSurface(s.width(), s.height());
            full_ = true;
        }
        if (full_ || background_generation_ != s.background_generation)
            painter_.paint(s, frame_);
        else if (damage_)
            painter_.paint(s, frame_, damage_);
        full_ = false;
        damage_.reset();
        background_generation_ = s.background_generation;
        cairo_set_source_surface(cr, frame_.get(), 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    }

    void on_mouse(const platform::MouseEvent& e) override {
        owner_.last_input_ = std::chrono::steady_clock::now();
        if (e.action != platform::MouseAction::move && e.button != platform::MouseButton::left) return;
        std::lock_guard lock(owner_.shared_->mutex);
        OverlayState& s = owner_.shared_->state;
        if (e.action == platform::MouseAction::press && s.selection_done && owner_.keyboard_missing()) {
            const Rect& sel = s.selection;
            const bool outside = e.x < sel.left || e.x > sel.right || e.y < sel.top || e.y > sel.bottom;
            if (outside && hit_test_handle(s, e.x, e.y) == SelectionHandle::None) {
                owner_.close_without_keyboard(s, "a click outside the selection");
                return;
            }
        }
        const Rect before = painted_bounds(s);
        switch (e.action) {
            case platform::MouseAction::press: on_mouse_press(s, e.x, e.y); break;
            case platform::MouseAction::release: on_mouse_release(s, e.x, e.y); break;
            case platform::MouseAction::move: on_mouse_move(s, e.x, e.y); break;
        }
        owner_.apply_requests(s, before);
        const platform::MouseCursor cursor = overlay_cursor(s);
        if (cursor != cursor_ && owner_.window_) {
            owner_.window_->set_cursor(cursor);
            cursor_ = cursor;
        }
    }

    void on_key(const platform::KeyEvent& e) override {
        owner_.last_input_ = std::chrono::steady_clock::now();
        if (!e.pressed) return;
        std::lock_guard lock(owner_.shared_->mutex);
        OverlayState& s = owner_.shared_->state;
        const Rect before = painted_bounds(s);
        capture::on_key(s, e.keysym, e.modifiers);
        owner_.apply_requests(s, before);
    }

    void on_text(std::string_view text) override {
        std::lock_guard lock(owner_.shared_->mutex);
        OverlayState& s = owner_.shared_->state;
        const Rect before = painted_bounds(s);
        capture::on_text(s, text);
        owner_.apply_requests(s, before);
    }

    void on_close_request() override {
        std::lock_guard lock(owner_.shared_->mutex);
        owner_.shared_->state.finished = true;
    }

    void add_damage(const Rect& r) { damage_ = damage_ ? unite(*damage_, r) : r; }
    void repaint_all() { full_ = true; }

private:
    AreaSelectionOverlay& owner_;
    OverlayPainter painter_;
    ImageSurface frame_;
    std::optional<Rect> damage_;
    bool full_ = true;
    uint64_t background_generation_ = 0;
    platform::MouseCursor cursor_ = platform::MouseCursor::cross;
};

class AreaSelectionOverlay::WindowControl : public OverlayWindowControl {
public:
    explicit WindowControl(AreaSelectionOverlay& owner) : owner_(owner) {}
    void flush_requests(OverlayState& s) override {
        // Toolbar changes are rare; the whole frame is repainted.
        if (s.requests.repaint) s.requests.full_repaint = true;
        owner_.apply_requests(s, s.selection);
    }
    void set_visible(bool visible) override {
        if (!owner_.window_) return;
        owner_.hidden_ = !visible;
        owner_.last_input_ = std::chrono::steady_clock::now();
        if (visible) {
            owner_.window_->show();
            owner_.window_->request_repaint();
        } else {
            owner_.window_->hide();
        }
    }
    Point desktop_origin() const override { return {owner_.window_x_, owner_.window_y_}; }

private:
    AreaSelectionOverlay& owner_;
};

AreaSelectionOverlay::AreaSelectionOverlay(const OverlayOptions& options)
    : options_(options),
      shared_(new_overlay_state()),
      handler_(std::make_unique<Handler>(*this)),
      control_(std::make_unique<WindowControl>(*this)) {
    shared_->state.hooks = options_.hooks;
    shared_->state.window_control = control_.get();
    shared_->state.border_color_index = overlay_border_color();
}

AreaSelectionOverlay::~AreaSelectionOverlay() { teardown(); }

Screen& AreaSelectionOverlay::screen() {
    if (options_.screen) return *options_.screen;
    if (!own_screen_) {
        auto opened = open_screen();
        if (opened) own_screen_ = std::move(*opened);
    }
    static class NoScreen final : public Screen {
        Result<ScreenRect> virtual_screen() override { return fail("No screen available"); }
        Result<std::vector<Monitor>> monitors() override { return fail("No screen available"); }
        Result<Monitor> primary_monitor() override { return fail("No screen available"); }
        Result<RgbaImage> grab(const ScreenRect&) override { return fail("No screen available"); }
    } no_screen;
    return own_screen_ ? *own_screen_ : static_cast<Screen&>(no_screen);
}

Status AreaSelectionOverlay::grab_virtual_screen() {
    Screen& scr = screen();
    MOXU_TRY_ASSIGN(ScreenRect rect, scr.virtual_screen());
    MOXU_TRY_ASSIGN(RgbaImage image, scr.grab(rect));
    const double ui_scale = scr.ui_scale();
    std::lock_guard lock(shared_->mutex);
    set_background(shared_->state, image, {0, 0, int32_t(rect.width), int32_t(rect.height)});
    shared_->state.ui_scale = ui_scale;
    window_x_ = rect.x;
    window_y_ = rect.y;
    LOG_INFO("📸 Virtual screen captured: {}x{}", rect.width, rect.height);
    return ok();
}

Status AreaSelectionOverlay::display_on_primary(const RgbaImage& image) {
    MOXU_TRY_ASSIGN(Monitor primary, screen().primary_monitor());
    const double ui_scale = screen().ui_scale();
    std::lock_guard lock(shared_->mutex);
    OverlayState& s = shared_->state;
    s.ui_scale = ui_scale;
    s.screen_rect = {0, 0, int32_t(primary.rect.width), int32_t(primary.rect.height)};
    window_x_ = primary.rect.x;
    window_y_ = primary.rect.y;
    display_image(s, image);
    s.requests = {};
    return ok();
}

Status AreaSelectionOverlay::create_window() {
    platform::WindowOptions options;
    options.kind = platform::WindowKind::overlay;
    {
        std::lock_guard lock(shared_->mutex);
        options.width = shared_->state.width();
        options.height = shared_->state.height();
    }
    options.x = window_x_;
    options.y = window_y_;
    options.title = "Area Selection";
    options.cursor = platform::MouseCursor::cross;
    // The drawing layer comes before the window, so the first paint already has it.
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->state.layer) create_drawing_layer(shared_->state);
    }
    t_current_overlay = shared_;
    auto window = platform::NativeWindow::create(options, *handler_);
    if (!window) {
        t_current_overlay.reset();
        return fail(std::move(window).error());
    }
    window_ = std::move(*window);
    window_->paint_now();
    LOG_INFO("✅ Overlay window created");
    return ok();
}

void AreaSelectionOverlay::create_toolbars() {
    std::lock_guard lock(shared_->mutex);
    OverlayState& s = shared_->state;
    if (s.hooks && window_) s.hooks->create_toolbars(s, window_->id());
    s.toolbars_created = true;
}

void AreaSelectionOverlay::apply_requests(OverlayState& s, const Rect& bounds_before) {
    const OverlayRequests r = std::exchange(s.requests, {});
    if (r.destroy_toolbars && s.hooks) s.hooks->destroy_toolbars(s, true);
    if (r.create_toolbars && window_) {
        if (s.hooks) s.hooks->create_toolbars(s, window_->id());
        s.toolbars_created = true;
    }
    if (r.reposition_toolbars && s.hooks) s.hooks->reposition_toolbars(s);
    if (!r.repaint || !window_) return;
    if (r.full_repaint)
        handler_->repaint_all();
    else
        handler_->add_damage(unite(bounds_before, painted_bounds(s)));
    window_->request_repaint();
}

void AreaSelectionOverlay::run_message_loop() {
    // The loop turns the main context, so the program's shutdown reaches it: the overlay ends as
    // cancelled, whatever recorded steps had kept.
    ui::ModalLoopEnd on_shutdown([this] {
        std::lock_guard lock(shared_->mutex);
        OverlayState& s = shared_->state;
        s.result_image.reset();
        s.save_image.reset();
        s.mode = CaptureMode::None;
        s.finished = true;
    });
    // Watches for a window that never got the keyboard (see keyboard_missing).
    last_input_ = std::chrono::steady_clock::now();
    GMainContext* context = g_main_context_ref_thread_default();
    GSource* watch = g_timeout_source_new(500);
    g_source_set_callback(
        watch,
        [](gpointer self) -> gboolean {
            static_cast<AreaSelectionOverlay*>(self)->check_keyboard_idle();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(watch, context);
    platform::run_native_event_loop([this] {
        std::lock_guard lock(shared_->mutex);
        return shared_->state.finished;
    });
    g_source_destroy(watch);
    g_source_unref(watch);
    g_main_context_unref(context);
}

bool AreaSelectionOverlay::keyboard_missing() const {
    return window_ && window_->is_open() && !hidden_ && !window_->has_keyboard();
}

void AreaSelectionOverlay::close_without_keyboard(OverlayState& s, std::string_view why) {
    LOG_WARN("⌨️ The overlay has no keyboard (Esc cannot reach it): closed after {}", why);
    s.finished = true;
    if (s.hooks)
        s.hooks->notify("Capture closed",
                        "The desktop did not give the capture window the keyboard, so Esc could not close it. "
                        "Start the capture again from the tray icon.");
}

void AreaSelectionOverlay::check_keyboard_idle() {
    if (!keyboard_missing()) {
        last_input_ = std::chrono::steady_clock::now();
        return;
    }
    if (std::chrono::steady_clock::now() - last_input_ < options_.no_keyboard_idle) return;
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.finished) return;
    close_without_keyboard(shared_->state, std::to_string(options_.no_keyboard_idle.count()) + " ms without input");
}

void AreaSelectionOverlay::teardown() {
    if (torn_down_) return;
    torn_down_ = true;
    {
        std::lock_guard lock(shared_->mutex);
        OverlayState& s = shared_->state;
        if (s.hooks) s.hooks->destroy_toolbars(s, false);
        s.committed_image.reset();
        s.committed_surface = {};
        s.curve_preview = {};
        s.source_image.reset();
        s.layer.reset();
        s.background = {};
        s.window_control = nullptr;
    }
    if (window_) window_->close();
    window_.reset();
    if (t_current_overlay == shared_) t_current_overlay.reset();
}

Result<CaptureResult> AreaSelectionOverlay::select_region(uint8_t color_index, bool blur_strong,
                                                          const OverlayOptions& options) {
    AreaSelectionOverlay overlay(options);
    {
        std::lock_guard lock(overlay.shared_->mutex);
        set_tool_color(overlay.shared_->state, color_index);
        set_blur_mode(overlay.shared_->state, blur_strong);
    }
    MOXU_TRY(overlay.grab_virtual_screen());
    MOXU_TRY(overlay.create_window());
    overlay.run_message_loop();
    overlay.teardown();
    return finish(EntryPoint::select_region, take_outcome(*overlay.shared_), options.hooks);
}

Result<CaptureResult> AreaSelectionOverlay::capture_full_screen(uint8_t color_index, bool blur_strong,
                                                                const OverlayOptions& options) {
    LOG_INFO("🖥️ Full-screen capture: opening editor on entire virtual screen...");
    AreaSelectionOverlay overlay(options);
    {
        std::lock_guard lock(overlay.shared_->mutex);
        set_tool_color(overlay.shared_->state, color_index);
        set_blur_mode(overlay.shared_->state, blur_strong);
    }
    MOXU_TRY(overlay.grab_virtual_screen());
    {
        std::lock_guard lock(overlay.shared_->mutex);
        OverlayState& s = overlay.shared_->state;
        s.selection = {0, 0, s.width(), s.height()};
        s.selecting = s.adjusting = false;
        // The selection exists from the start, so presses outside it do not start a new one.
        s.selection_done = true;
    }
    MOXU_TRY(overlay.create_window());
    overlay.create_toolbars();
    LOG_INFO("✅ Toolbars created for full-screen capture");
    overlay.run_message_loop();
    overlay.teardown();
    return finish(EntryPoint::full_screen, take_outcome(*overlay.shared_), options.hooks);
}

Result<CaptureResult> AreaSelectionOverlay::edit_image(RgbaImage image, uint8_t color_index,
                                                       const OverlayOptions& options) {
    LOG_INFO("📸 Reopening editor with existing image: {}x{}", image.width, image.height);
    AreaSelectionOverlay overlay(options);
    {
        std::lock_guard lock(overlay.shared_->mutex);
        set_tool_color(overlay.shared_->state, color_index);
    }
    MOXU_TRY(overlay.display_on_primary(image));
    image = {};
    MOXU_TRY(overlay.create_window());
    overlay.create_toolbars();
    LOG_INFO("✅ Toolbars created for reopened image");
    overlay.run_message_loop();
    overlay.teardown();
    return finish(EntryPoint::edit_image, take_outcome(*overlay.shared_), options.hooks);
}

}  // namespace moxu::capture
