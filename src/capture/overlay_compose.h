#pragma once

// Turning the overlay's state into images: the composed capture, the perspective correction,
// the drawing layer as an image, an opened image placed on the background, and the image
// corrections the toolbar applies (curve preview, quarter turns, perspective commit).

#include "capture/overlay_state.h"
#include "core/result.h"

namespace moxu::capture {

// The capture: the selected area of the background (or the committed correction) with the
// drawings over it, turned by the rotation.
Result<RgbaImage> capture_region_with_drawings(OverlayState& state);

// The perspective (and page-curve) correction of the corners' bounding box, drawings included.
Result<RgbaImage> apply_perspective(OverlayState& state);

// The drawings inside the selection as straight RGBA; none without a layer or a drawn pixel.
std::optional<RgbaImage> drawing_layer_to_image(const OverlayState& state);

// Puts an image on the background, shrunk to fit `screen_rect` (never enlarged) and centred on a
// dark fill, selects it, and starts a fresh drawing layer.
void display_image(OverlayState& state, const RgbaImage& image);

// Rebuilds the page-curve preview from the background: at a quarter of the size when `fast`.
void preview_arc_dewarp(OverlayState& state, bool fast);

// The rotate button: one more quarter turn of the selection and its preview.
void rotate_selection(OverlayState& state);
// The perspective button while editing: commits the correction onto the background.
Status commit_perspective(OverlayState& state);
// The perspective button while committed: switches the correction off and puts back the
// background and the drawings as they were before the commit.
void uncommit_perspective(OverlayState& state);

}  // namespace moxu::capture
