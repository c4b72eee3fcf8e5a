#pragma once

// Painting of the overlay's toolbars and of the floating tooltip over their buttons, onto any
// Cairo context (the toolbar windows, or an image surface in tests).

#include <cairo.h>

#include <string_view>

#include "capture/overlay_state.h"
#include "capture/overlay_toolbars.h"
#include "capture/toolbar_icons.h"

namespace moxu::capture {

// A colour in the 0x00BBGGRR form of the toolbar's colour tables.
Rgb colorref(uint32_t value);

// Paints a whole toolbar of `kind` from the state; without a state (the overlay is closing)
// only the background. At the desktop's `scale` the window is that much larger (icons loaded at
// the same scale).
void paint_toolbar(cairo_t* cr, ToolbarKind kind, const OverlayState* state, const ToolbarIcons& icons,
                   double scale = 1.0);

// The tooltip box with its text (single line, left aligned, vertically centred), filling a window
// of `width` x `height` at the desktop's `scale`.
void paint_tooltip(cairo_t* cr, int width, int height, std::string_view text, double scale = 1.0);

// The size of the tooltip's text at scale 1; the tooltip window is (w + 20) x (h + 14) times the
// desktop's scale.
struct LabelSize {
    int width = 0;
    int height = 0;
};
LabelSize measure_tooltip_text(std::string_view text);

}  // namespace moxu::capture
