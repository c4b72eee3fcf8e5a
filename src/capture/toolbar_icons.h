#pragma once

// The toolbar's fifteen 24 x 24 icons, drawn with Cairo: the eight tools (keys 0 to 7, the
// DrawingTool values) and the actions undo, redo, save, copy, OCR, close (keys 0 to 5) and page
// curve (key 8). Light grey and white shapes with soft shading on a transparent background.

#include <array>
#include <cstdint>
#include <map>

#include "capture/image_surface.h"

namespace moxu::capture {

enum class IconSet { tool, action };

struct IconKey {
    IconSet set = IconSet::tool;
    uint8_t key = 0;
};

inline constexpr int kIconSize = 24;

// Every icon in the order tool 0 to 7, then action 0 to 5 and 8.
inline constexpr std::array<IconKey, 15> kAllIcons = {{
    {IconSet::tool, 0}, {IconSet::tool, 1}, {IconSet::tool, 2}, {IconSet::tool, 3}, {IconSet::tool, 4},
    {IconSet::tool, 5}, {IconSet::tool, 6}, {IconSet::tool, 7}, {IconSet::action, 0}, {IconSet::action, 1},
    {IconSet::action, 2}, {IconSet::action, 3}, {IconSet::action, 4}, {IconSet::action, 5}, {IconSet::action, 8},
}};

// Draws one icon into the 24 x 24 square at the context's origin; false for an unknown key.
bool draw_icon_shape(cairo_t* cr, IconKey icon);

// One icon as a premultiplied surface of 24 x 24 times `scale` (the desktop's scale); invalid
// for an unknown key.
ImageSurface render_icon(IconKey icon, double scale = 1.0);

// The two maps the toolbars paint from.
struct ToolbarIcons {
    std::map<uint8_t, ImageSurface> tool_icons;
    std::map<uint8_t, ImageSurface> action_icons;
    double scale = 1.0;
};
ToolbarIcons load_icons(double scale = 1.0);

// Paints an icon centred in a square button of `size` at (x, y) with a constant alpha 0..255; an
// icon rendered at a scale is drawn that much smaller, for a context scaled alike.
void draw_icon(cairo_t* cr, const ImageSurface& icon, int x, int y, int size, uint8_t alpha);

// All fifteen side by side, 360 x 24, as straight RGBA (a reference sheet).
RgbaImage render_icon_sheet();

}  // namespace moxu::capture
