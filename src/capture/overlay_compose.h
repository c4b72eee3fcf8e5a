#pragma once

// Turning the overlay's state into images: the composed capture, the perspective correction,
// the drawing layer as an image, an opened image placed on the background, and the image
// corrections the toolbar applies (curve preview, quarter turns, perspective commit).

#include "capture/overlay_state.h"
#include "core/result.h"

namespace moxu::capture {

// The capture: the selected area of the background (or the committed correction) with the
// drawings over it. An opened image shown shrunk gives the area at its own resolution, the
// drawings scaled up into it.
Result<RgbaImage> capture_region_with_drawings(OverlayState& state);

// The perspective (and page-curve) correction of the corners' bounding box, drawings included.
Result<RgbaImage> apply_perspective(OverlayState& state);

// The drawings inside the selection as straight RGBA; none without a layer or a drawn pixel.
std::optional<RgbaImage> drawing_layer_to_image(const OverlayState& state);

// Puts an image on the background, shrunk to fit `screen_rect` (never enlarged) and centred on a
// dark fill, selects it, and starts a fresh drawing layer. A shrunk image is kept at its own
// resolution for the capture.
void display_image(OverlayState& state, const RgbaImage& image);

// Rebuilds the page-curve preview from the background: at a quarter of the size when `fast`.
void preview_arc_dewarp(OverlayState& state, bool fast);

// The rotate button: turns the selection's pixels and drawings a quarter clockwise, into the
// rectangle turned about its centre (moved onto the screen where it would stick out). An area
// whose turn does not fit the screen, or an image shown shrunk, is shown anew as the turned
// picture fitted to the screen, at its own resolution. The drawings' undo history ends there.
void rotate_selection(OverlayState& state);
// Bakes the page-curve bend of the selection into the background (and the committed correction,
// and the opened image at full resolution). Amounts of at most half a pixel bake nothing.
void bake_curve(OverlayState& state);
// The perspective button while editing: commits the correction onto the background.
Status commit_perspective(OverlayState& state);
// The perspective button while committed: switches the correction off and puts back the
// background and the drawings as they were before the commit.
void uncommit_perspective(OverlayState& state);

}  // namespace moxu::capture
