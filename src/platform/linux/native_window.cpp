// NativeWindow over its two window systems. X11 sessions use Xlib everywhere. Under Wayland the
// overlay and the small windows opened on the main thread while it is open are GTK's; other
// small windows (the OCR popup on its own thread) stay X11 windows on XWayland, which shows them
// where they ask to be and never needs the keyboard for them. No X11 overlay with grabs is ever
// opened there: its grabs would succeed and yet leave the keyboard with the focused Wayland
// window, so nothing could close it.

#include "platform/native_window.h"

#include <glib.h>
#include <unistd.h>

#include "platform/desktop_session.h"
#include "platform/linux/native_window_backend.h"

namespace moxu::platform {

namespace {

bool use_gtk(const WindowOptions& options) {
    if (!wayland_session()) return false;
    if (options.kind == WindowKind::overlay) return true;
    return gtk_overlay_open() && ::gettid() == ::getpid();
}

}  // namespace

NativeWindow::NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeWindow::~NativeWindow() { close(); }

Result<std::unique_ptr<NativeWindow>> NativeWindow::create(const WindowOptions& options, NativeWindowHandler& handler) {
    auto impl = std::make_unique<Impl>();
    if (use_gtk(options)) {
        if (!gtk_windows_available())
            return fail("The capture overlay needs GTK under Wayland, and GTK is not running");
        MOXU_TRY_ASSIGN(impl->backend, create_gtk_window(options, handler));
    } else {
        MOXU_TRY_ASSIGN(impl->backend, create_x11_window(options, handler));
    }
    return std::unique_ptr<NativeWindow>(new NativeWindow(std::move(impl)));
}

WindowId NativeWindow::id() const { return impl_->backend->id(); }
bool NativeWindow::is_open() const { return impl_->backend->is_open(); }
int NativeWindow::width() const { return impl_->backend->width(); }
int NativeWindow::height() const { return impl_->backend->height(); }
bool NativeWindow::has_keyboard() const { return impl_->backend->has_keyboard(); }
void NativeWindow::request_repaint() { impl_->backend->request_repaint(); }
void NativeWindow::paint_now() { impl_->backend->paint_now(); }
void NativeWindow::move(int x, int y) { impl_->backend->move(x, y); }
void NativeWindow::resize(int width, int height) { impl_->backend->resize(width, height); }
void NativeWindow::show() { impl_->backend->show(); }
void NativeWindow::hide() { impl_->backend->hide(); }
void NativeWindow::raise() { impl_->backend->raise(); }
void NativeWindow::set_cursor(MouseCursor shape) { impl_->backend->set_cursor(shape); }
void NativeWindow::set_opacity(double opacity) { impl_->backend->set_opacity(opacity); }
void NativeWindow::close() {
    if (impl_) impl_->backend->close();
}

size_t pump_native_events(std::chrono::milliseconds max_wait) {
    if (gtk_native_window_count() == 0) return x11_pump_native_events(max_wait);
    // GTK's windows live in the default main context, as the main thread's X11 windows do.
    const size_t before = gtk_native_events_handled();
    const size_t x11 = x11_native_window_count() > 0 ? x11_pump_native_events(max_wait) : [&] {
        GSource* timer = nullptr;
        if (max_wait.count() > 0) {
            timer = g_timeout_source_new(guint(max_wait.count()));
            g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, nullptr);
        }
        g_main_context_iteration(nullptr, timer != nullptr);
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        return size_t(0);
    }();
    return x11 + (gtk_native_events_handled() - before);
}

void run_native_event_loop(const std::function<bool()>& done) {
    if (gtk_native_window_count() == 0) return x11_run_native_event_loop(done);
    while (!done() && native_window_count() > 0) g_main_context_iteration(nullptr, TRUE);
}

size_t native_window_count() { return x11_native_window_count() + gtk_native_window_count(); }

}  // namespace moxu::platform
