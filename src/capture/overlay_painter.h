#pragma once

// Paints the overlay into an image surface of the window's size: the dimmed screen, the bright
// selection, its border and size label, the drawings, the previews and the handles.
//
// The dimmed screen changes only with the background, so it is made once and copied on every
// paint. A repaint may be limited to a damaged rectangle: everything but the dimmed screen lies
// inside painted_bounds(), so repainting the union of the old and new bounds gives the same
// pixels as a full paint.

#include <cairo.h>

#include <cstdint>
#include <optional>

#include "capture/image_surface.h"
#include "capture/overlay_state.h"

namespace moxu::capture {

class OverlayPainter {
public:
    // Paints all of `target`, or only `damage` when given. `target` has the state's size.
    void paint(const OverlayState& state, ImageSurface& target, const std::optional<Rect>& damage = std::nullopt);
    // The same onto any Cairo context (full paint).
    void paint(const OverlayState& state, cairo_t* cr);

    // Off: the dimmed screen is drawn from the background on every paint (the reference the
    // cached form must match).
    void set_cache_enabled(bool on) { cache_enabled_ = on; }

private:
    void ensure_dimmed(const OverlayState& state);
    ImageSurface dimmed_;
    uint64_t dimmed_generation_ = 0;
    bool dimmed_valid_ = false;
    bool cache_enabled_ = true;
};

// What a paint draws beyond the dimmed screen, in window coordinates. Text previews are not
// bounded (a repaint for them is a full one).
Rect painted_bounds(const OverlayState& state);

}  // namespace moxu::capture
