#pragma once

// The overlay's toolbars as windows, and everything else the overlay hands out through its
// hooks: the vertical and horizontal toolbars and the floating tooltip beside the selection, the
// automation toolbar with its recorder, the clipboard copy, the save dialog and the automatic
// save. Runs on the overlay's (main) thread; the windows paint from the open overlay's state.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/automation_contract.h"
#include "capture/capture_output.h"
#include "capture/overlay_hooks.h"
#include "capture/overlay_toolbars.h"
#include "capture/toolbar_icons.h"
#include "platform/native_window.h"
#include "platform/screen.h"

namespace moxu::capture {

struct ToolbarHostOptions {
    // Monitors for placing the toolbars; without one the overlay's own rectangle counts as one.
    Screen* screen = nullptr;
    SystemClipboard* clipboard = nullptr;
    const database::SettingsRepository* settings = nullptr;
    // Replay and the script editor; the Run and editor buttons log a warning without it.
    AutomationContract* automation = nullptr;
    // The "image saved" notification; the desktop notification when empty.
    SavedNotifier notify;
    // Unix seconds for file names; the system clock when empty.
    std::function<int64_t()> clock;
    // The save dialog; the GTK file chooser when empty.
    std::function<Status(const RgbaImage&)> save_dialog;
};

class OverlayToolbarHost : public OverlayHooks {
public:
    explicit OverlayToolbarHost(ToolbarHostOptions options);
    ~OverlayToolbarHost() override;  // waits for the script-save and replay threads still running
    OverlayToolbarHost(const OverlayToolbarHost&) = delete;
    OverlayToolbarHost& operator=(const OverlayToolbarHost&) = delete;

    void create_toolbars(OverlayState& state, uint64_t overlay_window) override;
    void reposition_toolbars(OverlayState& state) override;
    void destroy_toolbars(OverlayState& state, bool keep_automation) override;
    Status copy_to_clipboard(const RgbaImage& image) override;
    void record_confirmation(OverlayState& state) override;
    Status show_save_dialog(const RgbaImage& image) override;
    Status auto_save_screenshot(const RgbaImage& image) override;
    void notify(std::string_view title, std::string_view body) override;

    // The toolbars' events, as their windows deliver them (window coordinates).
    void on_toolbar_press(ToolbarKind kind, int x, int y);
    void on_toolbar_move(ToolbarKind kind, int x, int y, bool left_down);
    void on_toolbar_release(ToolbarKind kind);
    void handle_automation_button(uint32_t id);

    // What is shown, for tests.
    platform::NativeWindow* window(ToolbarKind kind) const;
    platform::NativeWindow* tooltip_window() const { return tooltip_.get(); }
    ToolbarPosition position(ToolbarKind kind) const;
    const std::string& tooltip_text() const { return tooltip_text_; }
    const ToolbarIcons& icons() const { return icons_; }
    // Worker threads started by the buttons and not joined yet; each is joined from the main
    // context as soon as it has finished.
    size_t unjoined_workers() const;

private:
    class ToolbarWindow;
    class TooltipWindow;
    struct Bar {
        std::unique_ptr<ToolbarWindow> handler;
        std::unique_ptr<platform::NativeWindow> window;
        ToolbarPosition at;
    };

    Bar& bar(ToolbarKind kind);
    const Bar& bar(ToolbarKind kind) const;
    void open_bar(ToolbarKind kind, ToolbarPosition at, int width, int height, const char* title);
    void close_bar(Bar& bar);
    void redraw(ToolbarKind kind);
    void move_bar(ToolbarKind kind, ToolbarPosition at);
    Rect desktop_selection(const OverlayState& state) const;
    Rect monitor_of(const OverlayState& state, const Rect& area) const;
    Rect desktop_screen(const OverlayState& state) const;
    void place_horizontal(const OverlayState& state);
    // Hides the overlay and every toolbar around a dialog, then shows them again.
    void with_windows_hidden(const std::function<void()>& dialog);
    void set_windows_hidden(bool hidden);
    void release_dialog_guard();
    void hide_tooltip();
    void start_worker(std::function<void()> work);
    int64_t now() const;
    int unscaled(int v) const { return int(std::floor(v / scale_)); }

    ToolbarHostOptions options_;
    ToolbarIcons icons_;
    Bar vertical_, horizontal_, automation_;
    std::unique_ptr<TooltipWindow> tooltip_handler_;
    std::unique_ptr<platform::NativeWindow> tooltip_;
    std::string tooltip_text_;
    // Closed windows whose handler may still be on the stack; freed on the next creation.
    std::vector<Bar> closed_;
    std::vector<Rect> monitors_;
    bool dragging_slider_ = false;
    // The desktop's scale the toolbars are drawn at (the overlay's, taken when they are made).
    double scale_ = 1.0;
    int hidden_depth_ = 0;
    bool dialog_guard_set_ = false;
    struct Workers;
    std::shared_ptr<Workers> workers_;
};

}  // namespace moxu::capture
