#pragma once

// The eight drawing tools and undo/redo. Everything is called with the overlay state locked, on
// the overlay's thread. Drawing goes into the premultiplied drawing layer; the pen, shapes and
// text through Cairo, the highlighter, eraser and blur by writing pixels.

#include <cairo.h>
#include <pango/pango-layout.h>

#include <cstdint>
#include <string_view>

#include "capture/overlay_state.h"

namespace moxu::capture {

// Highlighter disc radius: trunc(3 * thickness / 2).
int32_t highlighter_radius(int32_t thickness);
// The highlighter's premultiplied pixel: alpha 100, each channel trunc(c * 100 / 255).
uint32_t highlighter_pixel(Rgb color);
// Text cell height: max(8 * thickness, 16) pixels.
int32_t text_font_height(int32_t thickness);

void push_undo_snapshot(OverlayState& state);
void undo(OverlayState& state);
void redo(OverlayState& state);

// A press inside the selection: starts the current tool's stroke, shape or text entry.
void begin_tool_action(OverlayState& state, int32_t x, int32_t y);
// The mouse moved to (x, y) while a stroke runs.
void continue_stroke(OverlayState& state, int32_t x, int32_t y);
// The release of a shape: draws it on the layer.
void finish_shape(OverlayState& state);
// Enter with a text entry open.
void finish_text(OverlayState& state);

void blur_stroke(OverlayState& state, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// The arrow head at (x2, y2) for a shaft from (x1, y1), drawn with the context's source and
// line width as an outlined triangle.
void draw_arrow_head(cairo_t* cr, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t thickness);

// A Pango layout for drawing on `cr` (the caller unrefs it).
PangoLayout* create_text_layout(cairo_t* cr);
// Hands back the calling thread's Pango font map, whose caches a leak checker cannot see in
// per-thread storage. Only when no text is drawn any more (a process's last step).
void release_text_caches();

// Draws `text` with its top-left at (x, y) in the text tool's font; gives its width and height.
struct TextSize {
    int32_t width = 0;
    int32_t height = 0;
};
TextSize draw_text(cairo_t* cr, std::string_view text, double x, double y, int32_t font_height, Rgb color);

}  // namespace moxu::capture
