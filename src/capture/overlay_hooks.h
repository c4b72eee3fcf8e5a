#pragma once

// What the overlay asks of the parts built around it: the toolbars beside the selection, the
// clipboard, the save dialog, the automatic save and the automation recorder. The overlay runs
// without any of them (every call has a harmless default), so tests and the command-line editor
// need not supply them.

#include "capture/overlay_state.h"
#include "core/result.h"

namespace moxu::capture {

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
};

}  // namespace moxu::capture
