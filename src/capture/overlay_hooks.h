#pragma once

// What the overlay asks of the parts built around it: the toolbars beside the selection, the
// clipboard, the save dialog, the automatic save and the automation recorder. The overlay runs
// without any of them (every call has a harmless default), so tests and the command-line editor
// need not supply them.

#include <string_view>

#include "capture/overlay_state.h"
#include "core/result.h"

namespace moxu::capture {

// The overlay window as its toolbars see it. Called on the overlay's thread.
class OverlayWindowControl {
public:
    virtual ~OverlayWindowControl() = default;
    // Carries out what a toolbar's change left in the state's requests (repaints, toolbars).
    // Called with the state locked.
    virtual void flush_requests(OverlayState&) = 0;
    // Hides the overlay, giving back the keyboard and pointer (a dialog needs them), or shows it
    // and takes them again. Called without the lock.
    virtual void set_visible(bool visible) = 0;
    // The window's top-left corner on the desktop.
    virtual Point desktop_origin() const = 0;
};

class OverlayHooks {
public:
    virtual ~OverlayHooks() = default;

    // Called with the state locked, on the overlay's thread. `overlay_window` is the overlay
    // window's id (0 when there is none), for placing toolbars in desktop coordinates.
    virtual void create_toolbars(OverlayState&, uint64_t /*overlay_window*/) {}
    virtual void reposition_toolbars(OverlayState&) {}
    // The vertical and horizontal toolbars and the tooltip; the automation toolbar stays when
    // `keep_automation` is set.
    virtual void destroy_toolbars(OverlayState&, bool /*keep_automation*/) {}

    // Copies a confirmed capture (mode Copy).
    virtual Status copy_to_clipboard(const RgbaImage&) { return fail("No clipboard available"); }
    // A confirmation while recording: the recorder appends its steps (before the capture is
    // composed).
    virtual void record_confirmation(OverlayState&) {}

    // After the overlay closed, without the lock.
    virtual Status show_save_dialog(const RgbaImage&) { return fail("Save dialog cancelled"); }
    virtual Status auto_save_screenshot(const RgbaImage&) { return ok(); }

    // Tells the user something happened to the overlay (a desktop notification).
    virtual void notify(std::string_view /*title*/, std::string_view /*body*/) {}
};

}  // namespace moxu::capture
