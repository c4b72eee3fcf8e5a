#include "capture/ui/overlay_toolbar_host.h"

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "automation/automation_service.h"
#include "capture/overlay_compose.h"
#include "capture/toolbar_painter.h"
#include "capture/ui/area_selection_overlay.h"
#include "capture/ui/capture_dialogs.h"
#include "core/log.h"
#include "core/atomic_file.h"
#include "core/time_util.h"
#include "image/image_io.h"
#include "platform/notifications.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"

namespace moxu::capture {

namespace {

// Counts the toolbar handlers on the stack: a closed toolbar's objects are freed only when none
// of them can be running.
int g_handler_depth = 0;

struct HandlerScope {
    HandlerScope() { ++g_handler_depth; }
    ~HandlerScope() { --g_handler_depth; }
};

// The newest "*.rhai" directly in the folder, with its text.
std::optional<std::pair<std::filesystem::path, std::string>> newest_script(const std::string& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::optional<std::filesystem::path> best;
    std::filesystem::file_time_type best_time{};
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() != ".rhai") continue;
        std::error_code tec;
        const auto t = std::filesystem::last_write_time(it->path(), tec);
        if (tec) continue;
        if (!best || t > best_time) {
            best = it->path();
            best_time = t;
        }
    }
    if (!best) return std::nullopt;
    std::ifstream in(*best, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::make_pair(*best, text.str());
}

void save_automation_script(const std::string& folder, const std::string& script, int64_t now_unix) {
    auto saved = automation_service::save_script(folder, script, now_unix);
    if (!saved) LOG_ERROR("❌ Failed to save automation script: {}", saved.error().render());
}

}  // namespace

class OverlayToolbarHost::ToolbarWindow : public platform::NativeWindowHandler {
public:
    ToolbarWindow(OverlayToolbarHost& host, ToolbarKind kind) : host_(host), kind_(kind) {}

    void on_paint(cairo_t* cr, int, int) override {
        auto shared = current_overlay();
        if (!shared) {
            paint_toolbar(cr, kind_, nullptr, host_.icons_, host_.scale_);
            return;
        }
        std::lock_guard lock(shared->mutex);
        paint_toolbar(cr, kind_, &shared->state, host_.icons_, host_.scale_);
    }

    void on_mouse(const platform::MouseEvent& e) override {
        HandlerScope scope;
        switch (e.action) {
            case platform::MouseAction::press:
                if (e.button == platform::MouseButton::left) host_.on_toolbar_press(kind_, e.x, e.y);
                break;
            case platform::MouseAction::move: host_.on_toolbar_move(kind_, e.x, e.y, e.left_down); break;
            case platform::MouseAction::release:
                if (e.button == platform::MouseButton::left) host_.on_toolbar_release(kind_);
                break;
        }
    }

private:
    OverlayToolbarHost& host_;
    ToolbarKind kind_;
};

class OverlayToolbarHost::TooltipWindow : public platform::NativeWindowHandler {
public:
    explicit TooltipWindow(OverlayToolbarHost& host) : host_(host) {}
    void on_paint(cairo_t* cr, int width, int height) override {
        paint_tooltip(cr, width, height, host_.tooltip_text_, host_.scale_);
    }

private:
    OverlayToolbarHost& host_;
};

// The threads the buttons start. The host lives as long as the program, so a finished thread
// is joined at once from the main context instead of waiting for the host's end.
struct OverlayToolbarHost::Workers {
    std::mutex mutex;
    std::map<uint64_t, std::thread> threads;
    uint64_t next_id = 0;

    // Takes the thread out under the lock and joins it outside: its body has returned or is
    // about to.
    void join(uint64_t id) {
        std::thread finished;
        {
            std::lock_guard lock(mutex);
            auto it = threads.find(id);
            if (it == threads.end()) return;
            finished = std::move(it->second);
            threads.erase(it);
        }
        if (finished.joinable()) finished.join();
    }

    void join_all() {
        std::map<uint64_t, std::thread> all;
        {
            std::lock_guard lock(mutex);
            all.swap(threads);
        }
        for (auto& [id, t] : all)
            if (t.joinable()) t.join();
    }
};

OverlayToolbarHost::OverlayToolbarHost(ToolbarHostOptions options)
    : options_(std::move(options)), workers_(std::make_shared<Workers>()) {}

OverlayToolbarHost::~OverlayToolbarHost() {
    release_dialog_guard();
    for (Bar* b : {&vertical_, &horizontal_, &automation_}) close_bar(*b);
    if (tooltip_) tooltip_->close();
    tooltip_.reset();
    closed_.clear();
    workers_->join_all();
}

size_t OverlayToolbarHost::unjoined_workers() const {
    std::lock_guard lock(workers_->mutex);
    return workers_->threads.size();
}

void OverlayToolbarHost::notify(std::string_view title, std::string_view body) {
    if (auto shown = show_notification(title, body); !shown) LOG_WARN("{}", shown.error().render());
}

int64_t OverlayToolbarHost::now() const { return options_.clock ? options_.clock() : unix_now(); }

OverlayToolbarHost::Bar& OverlayToolbarHost::bar(ToolbarKind kind) {
    return kind == ToolbarKind::vertical ? vertical_ : kind == ToolbarKind::horizontal ? horizontal_ : automation_;
}
const OverlayToolbarHost::Bar& OverlayToolbarHost::bar(ToolbarKind kind) const {
    return kind == ToolbarKind::vertical ? vertical_ : kind == ToolbarKind::horizontal ? horizontal_ : automation_;
}

platform::NativeWindow* OverlayToolbarHost::window(ToolbarKind kind) const { return bar(kind).window.get(); }
ToolbarPosition OverlayToolbarHost::position(ToolbarKind kind) const { return bar(kind).at; }

void OverlayToolbarHost::open_bar(ToolbarKind kind, ToolbarPosition at, int width, int height, const char* title) {
    Bar& b = bar(kind);
    b.handler = std::make_unique<ToolbarWindow>(*this, kind);
    platform::WindowOptions o;
    o.kind = platform::WindowKind::popup;
    o.x = at.x;
    o.y = at.y;
    o.width = width;
    o.height = height;
    o.title = title;
    o.corner_radius = scaled(4, scale_);
    auto window = platform::NativeWindow::create(o, *b.handler);
    if (!window) {
        LOG_ERROR("❌ Failed to create toolbar {}: {}", title, window.error().render());
        b.handler.reset();
        return;
    }
    b.window = std::move(*window);
    b.at = at;
    // Painted by the event loop: this runs with the state locked, and painting locks it.
    b.window->request_repaint();
}

void OverlayToolbarHost::close_bar(Bar& b) {
    if (b.window) b.window->close();
    if (b.window || b.handler) closed_.push_back(std::move(b));
    b = Bar{};
}

void OverlayToolbarHost::redraw(ToolbarKind kind) {
    if (auto* w = bar(kind).window.get()) w->request_repaint();
}

void OverlayToolbarHost::move_bar(ToolbarKind kind, ToolbarPosition at) {
    Bar& b = bar(kind);
    if (!b.window) return;
    b.at = at;
    b.window->move(at.x, at.y);
    b.window->raise();
}

Rect OverlayToolbarHost::desktop_screen(const OverlayState& s) const {
    const Point o = s.window_control ? s.window_control->desktop_origin() : Point{};
    return {s.screen_rect.left + o.x, s.screen_rect.top + o.y, s.screen_rect.right + o.x, s.screen_rect.bottom + o.y};
}

Rect OverlayToolbarHost::desktop_selection(const OverlayState& s) const {
    const Rect scr = desktop_screen(s);
    return {s.selection.left + scr.left, s.selection.top + scr.top, s.selection.right + scr.left,
            s.selection.bottom + scr.top};
}

Rect OverlayToolbarHost::monitor_of(const OverlayState& s, const Rect& area) const {
    return monitor_for(area, monitors_, desktop_screen(s));
}

void OverlayToolbarHost::create_toolbars(OverlayState& s, uint64_t) {
    if (g_handler_depth == 0) closed_.clear();
    // A message box that another thread has the main loop show while the overlay is open (the
    // replay's closing box) would sit behind it, or before it without the keyboard and pointer
    // that the overlay holds: the overlay steps aside as for its own dialogs.
    if (!dialog_guard_set_) {
        ui::set_dialog_guard([this](bool open) { set_windows_hidden(open); });
        dialog_guard_set_ = true;
    }
    if (icons_.tool_icons.empty() || icons_.scale != s.ui_scale) icons_ = load_icons(s.ui_scale);
    scale_ = s.ui_scale;
    monitors_.clear();
    if (options_.screen) {
        if (auto list = options_.screen->monitors()) {
            for (const Monitor& m : *list)
                monitors_.push_back({m.rect.x, m.rect.y, m.rect.x + int32_t(m.rect.width), m.rect.y + int32_t(m.rect.height)});
        }
    }
    const ToolbarPlacement at = place_toolbars(desktop_selection(s), monitors_, desktop_screen(s), scale_);
    const ToolbarSize vsize = toolbar_size(ToolbarKind::vertical, scale_);
    const ToolbarSize hsize = toolbar_size(ToolbarKind::horizontal, scale_);
    if (!vertical_.window) open_bar(ToolbarKind::vertical, at.vertical, vsize.width, vsize.height, "ToolbarVerticalToolbar");
    else move_bar(ToolbarKind::vertical, at.vertical);
    if (!horizontal_.window)
        open_bar(ToolbarKind::horizontal, at.horizontal, hsize.width, hsize.height, "ToolbarHorizontalToolbar");
    else move_bar(ToolbarKind::horizontal, at.horizontal);
    if (!tooltip_) {
        tooltip_handler_ = std::make_unique<TooltipWindow>(*this);
        platform::WindowOptions o;
        o.title = "FloatingTooltip";
        o.visible = false;
        o.mouse_transparent = true;
        o.corner_radius = scaled(3, scale_);
        o.opacity = 0.94;
        o.width = 10;
        o.height = 10;
        auto window = platform::NativeWindow::create(o, *tooltip_handler_);
        if (window) tooltip_ = std::move(*window);
    }
    if (overlay_automation_enabled() && !automation_.window) {
        const ToolbarSize size = toolbar_size(ToolbarKind::automation, scale_);
        open_bar(ToolbarKind::automation, at.automation, size.width, size.height, "ToolbarAutomation");
    }
    s.hovered_button = 0;
    LOG_INFO("✅ Toolbars created");
}

void OverlayToolbarHost::reposition_toolbars(OverlayState& s) {
    const ToolbarPlacement at = place_toolbars(desktop_selection(s), monitors_, desktop_screen(s), scale_);
    move_bar(ToolbarKind::vertical, at.vertical);
    move_bar(ToolbarKind::horizontal, at.horizontal);
}

void OverlayToolbarHost::place_horizontal(const OverlayState& s) {
    move_bar(ToolbarKind::horizontal,
             place_toolbars(desktop_selection(s), monitors_, desktop_screen(s), scale_).horizontal);
}

void OverlayToolbarHost::destroy_toolbars(OverlayState& s, bool keep_automation) {
    close_bar(vertical_);
    close_bar(horizontal_);
    if (tooltip_) tooltip_->close();
    tooltip_.reset();
    tooltip_handler_.reset();
    s.hovered_button = 0;
    dragging_slider_ = false;
    if (!keep_automation) {
        close_bar(automation_);
        icons_ = {};
        release_dialog_guard();
    }
    if (g_handler_depth == 0) closed_.clear();
}

void OverlayToolbarHost::release_dialog_guard() {
    if (!dialog_guard_set_) return;
    ui::set_dialog_guard({});
    dialog_guard_set_ = false;
    hidden_depth_ = 0;
}

Status OverlayToolbarHost::copy_to_clipboard(const RgbaImage& image) {
    if (!options_.clipboard) return fail("No clipboard available");
    return copy_image_to_clipboard(*options_.clipboard, image);
}

void OverlayToolbarHost::record_confirmation(OverlayState& s) { record_confirmation_steps(s); }

Status OverlayToolbarHost::show_save_dialog(const RgbaImage& image) {
    if (options_.save_dialog) return options_.save_dialog(image);
    return capture::show_save_dialog(image, options_.settings, options_.notify);
}

Status OverlayToolbarHost::auto_save_screenshot(const RgbaImage& image) {
    return capture::auto_save_screenshot(image, options_.settings, now(), options_.notify);
}

void OverlayToolbarHost::hide_tooltip() {
    if (tooltip_) tooltip_->hide();
}

void OverlayToolbarHost::on_toolbar_press(ToolbarKind kind, int wx, int wy) {
    // The layout's own pixels: the window is drawn at the desktop's scale.
    const int x = unscaled(wx), y = unscaled(wy);
    auto shared = current_overlay();
    hide_tooltip();
    if (kind == ToolbarKind::vertical && x >= kSliderX && x < kSliderX + kSliderWidth && y >= kSliderY &&
        y < kSliderY + kSliderHeight) {
        dragging_slider_ = true;
        on_toolbar_move(kind, wx, wy, true);
        return;
    }
    const auto id = toolbar_hit_test(kind, x, y);
    if (!id) return;
    LOG_INFO("Toolbar button clicked: {}", *id);
    if (!shared) return;
    if (kind == ToolbarKind::automation) {
        handle_automation_button(*id);
        redraw(ToolbarKind::automation);
        return;
    }
    std::unique_lock lock(shared->mutex);
    OverlayState& s = shared->state;
    const ToolbarEffects fx = apply_toolbar_action(s, toolbar_action_for(*id));
    if (fx.pick_color) {
        const Rgb initial = s.color;
        lock.unlock();
        std::optional<Rgb> chosen;
        with_windows_hidden([&] { chosen = pick_color(initial); });
        if (!chosen) {
            LOG_INFO("Custom color selection cancelled");
            return;
        }
        lock.lock();
        set_custom_color(s, *chosen);
        redraw(ToolbarKind::vertical);
        return;
    }
    if (fx.move_horizontal) place_horizontal(s);
    if (fx.redraw_vertical) redraw(ToolbarKind::vertical);
    if (fx.redraw_horizontal) redraw(ToolbarKind::horizontal);
    if (fx.repaint_overlay) s.repaint(true);
    // Last: a confirmation while recording closes these toolbars.
    if (s.window_control) s.window_control->flush_requests(s);
}

void OverlayToolbarHost::on_toolbar_move(ToolbarKind kind, int wx, int wy, bool left_down) {
    const int x = unscaled(wx), y = unscaled(wy);
    auto shared = current_overlay();
    Bar& b = bar(kind);
    if (dragging_slider_ && kind == ToolbarKind::vertical) {
        if (!left_down) {
            dragging_slider_ = false;
        } else if (shared) {
            std::lock_guard lock(shared->mutex);
            const int32_t t = thickness_at(y);
            if (t != shared->state.thickness) {
                shared->state.thickness = t;
                LOG_INFO("📏 Espessura alterada via trackbar: {}px", t);
                redraw(ToolbarKind::vertical);
            }
        }
        return;
    }
    if (kind == ToolbarKind::automation) return;
    const auto id = toolbar_hit_test(kind, x, y);
    if (shared && tooltip_) {
        std::lock_guard lock(shared->mutex);
        OverlayState& s = shared->state;
        if (id && *id != s.hovered_button) {
            s.hovered_button = *id;
            const ToolbarButton* button = find_button(*id);
            tooltip_text_ = button ? std::string(button->tooltip) : std::string();
            const LabelSize size = measure_tooltip_text(tooltip_text_);
            const Point cursor{b.at.x + wx, b.at.y + wy};
            const int32_t w = scaled(size.width + 20, scale_), h = scaled(size.height + 14, scale_);
            const ToolbarPosition at = tooltip_position(cursor, w, h, monitor_of(s, {cursor.x, cursor.y, cursor.x + 1, cursor.y + 1}), scale_);
            tooltip_->resize(w, h);
            tooltip_->move(at.x, at.y);
            tooltip_->show();
            tooltip_->raise();
            tooltip_->request_repaint();
            redraw(kind);
        } else if (!id && s.hovered_button != 0) {
            s.hovered_button = 0;
            hide_tooltip();
            redraw(kind);
        }
    }
    if (b.window) b.window->set_cursor(id ? platform::MouseCursor::hand : platform::MouseCursor::arrow);
}

void OverlayToolbarHost::on_toolbar_release(ToolbarKind) { dragging_slider_ = false; }

void OverlayToolbarHost::set_windows_hidden(bool hidden) {
    // Dialogs nest (a message box of the replay over the script editor): the windows come back
    // only when the last one closed.
    if (hidden) {
        if (hidden_depth_++ > 0) return;
    } else {
        if (hidden_depth_ == 0 || --hidden_depth_ > 0) return;
    }
    auto shared = current_overlay();
    OverlayWindowControl* control = nullptr;
    if (shared) {
        std::lock_guard lock(shared->mutex);
        control = shared->state.window_control;
    }
    if (hidden) {
        hide_tooltip();
        for (Bar* b : {&vertical_, &horizontal_, &automation_})
            if (b->window) b->window->hide();
        if (control) control->set_visible(false);
        return;
    }
    if (control) control->set_visible(true);
    for (Bar* b : {&vertical_, &horizontal_, &automation_})
        if (b->window) {
            b->window->show();
            b->window->raise();
        }
}

void OverlayToolbarHost::with_windows_hidden(const std::function<void()>& dialog) {
    set_windows_hidden(true);
    dialog();
    set_windows_hidden(false);
}

void OverlayToolbarHost::start_worker(std::function<void()> work) {
    struct Finished {
        std::weak_ptr<Workers> workers;
        uint64_t id;
    };
    // Under the lock: a thread that ends at once finds itself in the map when its join runs.
    std::lock_guard lock(workers_->mutex);
    const uint64_t id = workers_->next_id++;
    try {
        workers_->threads.emplace(id, std::thread([work = std::move(work), done = Finished{workers_, id}] {
            work();
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer data) -> gboolean {
                    const auto* f = static_cast<Finished*>(data);
                    if (auto workers = f->workers.lock()) workers->join(f->id);
                    return G_SOURCE_REMOVE;
                },
                new Finished(done), [](gpointer data) { delete static_cast<Finished*>(data); });
        }));
    } catch (const std::system_error& e) {
        LOG_ERROR("❌ Could not start a worker thread: {}", e.what());
    }
}

void OverlayToolbarHost::handle_automation_button(uint32_t id) {
    LOG_INFO("🤖 Automation button: {}", id);
    auto shared = current_overlay();
    if (!shared) return;
    switch (id) {
        case 3001: {
            std::optional<std::string> folder;
            with_windows_hidden([&] { folder = pick_folder(); });
            if (!folder) return;
            std::optional<RgbaImage> first;
            const auto images = automation_service::list_images(*folder);
            if (!images.empty()) {
                LOG_INFO("🖼️ Loading first automation image: {}", images.front().string());
                if (auto loaded = image_io::load(images.front())) first = std::move(*loaded);
            }
            std::lock_guard lock(shared->mutex);
            OverlayState& s = shared->state;
            LOG_INFO("📁 Automation folder: {}", *folder);
            s.automation_folder = *folder;
            if (first) {
                display_image(s, *first);
                s.requests.create_toolbars = true;
            }
            const Rect scr = desktop_screen(s);
            move_bar(ToolbarKind::automation,
                     {scr.right - scaled(50, scale_),
                      scr.top + (scr.height() - toolbar_size(ToolbarKind::automation, scale_).height) / 2});
            redraw(ToolbarKind::automation);
            s.repaint(true);
            if (s.window_control) s.window_control->flush_requests(s);
            return;
        }
        case 3002: {
            std::unique_lock lock(shared->mutex);
            OverlayState& s = shared->state;
            if (!s.recording) {
                start_recording(s);
                return;
            }
            StoppedRecording stopped = stop_recording(s);
            const std::optional<std::string> folder = s.automation_folder;
            lock.unlock();
            if (!folder) return;
            std::optional<std::string> overlay_path;
            if (stopped.overlay) {
                const std::string stem = "automation_" + format_local_time("%Y%m%d_%H%M%S", now()) + "_overlay";
                if (auto png = image_io::encode_png(*stopped.overlay)) {
                    if (auto path = write_new_file(*folder, stem, ".png", *png)) {
                        LOG_INFO("💾 Drawing overlay saved: {}", path->string());
                        overlay_path = path->string();
                    }
                }
            }
            set_overlay_path(stopped.steps, overlay_path);
            std::string script = automation_service::generate_script(stopped.steps, folder, now());
            lock.lock();
            s.last_recording = stopped.steps;
            lock.unlock();
            start_worker([folder = *folder, script = std::move(script), stamp = now()] {
                save_automation_script(folder, script, stamp);
            });
            return;
        }
        case 3003: {
            std::lock_guard lock(shared->mutex);
            toggle_recording_pause(shared->state);
            return;
        }
        case 3004: {
            std::optional<std::string> folder;
            std::vector<AutomationAction> steps;
            {
                std::lock_guard lock(shared->mutex);
                folder = shared->state.automation_folder;
                steps = shared->state.last_recording;
            }
            if (!folder) {
                with_windows_hidden([] {
                    show_message_box("▶ Sem pasta", "Clique em F para selecionar a pasta de trabalho.");
                });
                return;
            }
            if (steps.empty()) {
                with_windows_hidden([] {
                    show_message_box("▶ Nada gravado", "Clique em ⏺ para gravar uma sequência primeiro.");
                });
                return;
            }
            const auto images = automation_service::list_images(*folder);
            if (images.empty()) {
                with_windows_hidden([] {
                    show_message_box("▶ Sem imagens",
                                     "Nenhuma imagem encontrada na pasta.\nAdcione imagens (.png, .jpg, .bmp) e tente "
                                     "novamente.");
                });
                return;
            }
            std::string text = "Processando " + std::to_string(images.size()) + " imagem(ns):\n  ";
            for (size_t i = 0; i < images.size(); ++i) {
                if (i) text += "\n  ";
                text += images[i].filename().string();
            }
            with_windows_hidden([&] { show_message_box("▶ Iniciando", text); });
            if (!options_.automation) {
                LOG_WARN("⚠️ Automation replay is not available");
                return;
            }
            start_worker([automation = options_.automation, folder = *folder, steps = std::move(steps)]() mutable {
                automation->play(folder, std::move(steps));
            });
            return;
        }
        case 3005: {
            std::string text;
            std::optional<std::string> folder;
            std::optional<std::filesystem::path> path;
            {
                std::lock_guard lock(shared->mutex);
                const OverlayState& s = shared->state;
                folder = s.automation_folder;
                std::optional<std::pair<std::filesystem::path, std::string>> found;
                if (folder) found = newest_script(*folder);
                if (found) {
                    path = found->first;
                    text = std::move(found->second);
                } else {
                    text = automation_service::generate_script(s.last_recording, folder, now());
                }
            }
            if (!options_.automation) {
                LOG_WARN("⚠️ The script editor is not available");
                return;
            }
            // The overlay holds the keyboard and pointer: it stays hidden while the editor is open.
            with_windows_hidden([&] {
                // The editor may outlive this wait (the program's shutdown ends it), so the flag is
                // shared with its callback.
                auto closed = std::make_shared<bool>(false);
                ui::ModalLoopEnd on_shutdown([closed] { *closed = true; });
                options_.automation->open_script_editor(std::move(text), folder, path, [closed] { *closed = true; });
                while (!*closed) g_main_context_iteration(nullptr, TRUE);
            });
            return;
        }
        default: return;
    }
}

}  // namespace moxu::capture
