#include "capture/overlay_compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "image/image_geometry.h"
#include "image/image_resample.h"

namespace moxu::capture {

namespace {

RgbaImage turned(const RgbaImage& image, int32_t rotation) {
    return image_geometry::rotate_quarter_turns(image, uint8_t(((rotation % 4) + 4) % 4));
}

// The area to compose: while the selection is shown turned, the rectangle that was turned.
Rect composed_area(const OverlayState& s) {
    if (s.rotation != 0 && s.rotation_saved_rect) return *s.rotation_saved_rect;
    return s.selection;
}

}  // namespace

Result<RgbaImage> capture_region_with_drawings(OverlayState& s) {
    if (s.perspective_committed && s.committed_image) {
        RgbaImage image = *s.committed_image;
        // Drawings made after the commit lie over the committed picture.
        if (s.layer) composite_layer(image, s.layer->surface(), s.committed_image_rect.left, s.committed_image_rect.top);
        return turned(image, s.rotation);
    }
    if (s.perspective_editing) {
        MOXU_TRY_ASSIGN(RgbaImage image, apply_perspective(s));
        return turned(image, s.rotation);
    }
    if (!s.background.valid()) return fail("No background image");
    const Rect area = composed_area(s);
    const int32_t w = area.width(), h = area.height();
    if (w < 1 || h < 1) return fail(fmt::format("Invalid selection dimensions: {}x{}", w, h));
    s.background.flush();
    RgbaImage image = s.background.copy_rgba(area);
    LOG_DEBUG("📸 Extracted {}x{} region from background at ({},{})", w, h, area.left, area.top);
    if (s.layer) {
        s.layer->surface().flush();
        composite_layer(image, s.layer->surface(), area.left, area.top);
        LOG_INFO("✅ Drawing layer composited: {}x{} pixels from selection ({},{}) in {}x{} screen", w, h, area.left,
                 area.top, s.layer->width(), s.layer->height());
    } else {
        LOG_DEBUG("No drawing layer, returning base screenshot");
    }
    return turned(image, s.rotation);
}

Result<RgbaImage> apply_perspective(OverlayState& s) {
    int32_t min_x = s.adj_corners[0].x, max_x = min_x, min_y = s.adj_corners[0].y, max_y = min_y;
    for (const Point& p : s.adj_corners) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const int32_t left = std::max(min_x, 0), top = std::max(min_y, 0);
    const int32_t width = max_x - left, height = max_y - top;
    if (width < 1 || height < 1) return fail("Perspective quad is degenerate (zero area)");
    if (!s.background.valid()) return fail("No background image");
    s.background.flush();
    RgbaImage box = s.background.copy_rgba({left, top, left + width, top + height});
    if (s.layer) {
        s.layer->surface().flush();
        composite_layer(box, s.layer->surface(), left, top);
    }
    image_geometry::Corners corners;
    for (size_t i = 0; i < 4; ++i) corners[i] = {double(s.adj_corners[i].x - left), double(s.adj_corners[i].y - top)};
    LOG_INFO("🔲 Applying perspective warp: bbox={}x{} adj_corners=[({}, {}), ({}, {}), ({}, {}), ({}, {})]", width,
             height, s.adj_corners[0].x, s.adj_corners[0].y, s.adj_corners[1].x, s.adj_corners[1].y,
             s.adj_corners[2].x, s.adj_corners[2].y, s.adj_corners[3].x, s.adj_corners[3].y);
    if (std::abs(s.curve_top) > 0.5 || std::abs(s.curve_side) > 0.5) {
        LOG_INFO("🌀 Applying arc dewarp: top={:.1f}px side={:.1f}px", s.curve_top, s.curve_side);
        box = image_geometry::apply_arc_dewarp(box, s.curve_top, s.curve_side);
    }
    return image_geometry::apply_perspective_warp(box, corners);
}

std::optional<RgbaImage> drawing_layer_to_image(const OverlayState& s) {
    if (!s.layer) return std::nullopt;
    const Rect& sel = s.selection;
    RgbaImage out(uint32_t(std::max(sel.width(), 1)), uint32_t(std::max(sel.height(), 1)));
    const Rect area{sel.left, sel.top, sel.left + int32_t(out.width), sel.top + int32_t(out.height)};
    const Rect inside = intersect(area, {0, 0, s.layer->width(), s.layer->height()});
    bool any = false;
    const uint32_t* px = s.layer->pixels();
    for (int32_t y = inside.top; y < inside.bottom; ++y)
        for (int32_t x = inside.left; x < inside.right; ++x) {
            const uint32_t l = px[size_t(y) * s.layer->width() + x];
            if ((l >> 24) == 0) continue;
            straight_rgba(l, out.pixel(uint32_t(x - sel.left), uint32_t(y - sel.top)));
            any = true;
        }
    if (!any) return std::nullopt;
    return out;
}

void display_image(OverlayState& s, const RgbaImage& image) {
    const int32_t W = s.width(), H = s.height();
    const double scale = std::min({double(W) / image.width, double(H) / image.height, 1.0});
    const auto fit = [](double v) { return std::max<int32_t>(trunc_sat(v), 1); };
    const int32_t dw = fit(scale * image.width), dh = fit(scale * image.height);
    const int32_t ox = (W - dw) / 2, oy = (H - dh) / 2;

    RgbaImage placed{uint32_t(W), uint32_t(H)};
    for (size_t i = 0; i < placed.pixels.size(); i += 4) {
        placed.pixels[i] = placed.pixels[i + 1] = placed.pixels[i + 2] = 32;
        placed.pixels[i + 3] = 255;
    }
    const RgbaImage shown = (uint32_t(dw) == image.width && uint32_t(dh) == image.height)
                                ? image
                                : image_resample::resize(image, uint32_t(dw), uint32_t(dh), image_resample::Filter::area);
    // An image with transparency is shown over the dark fill.
    for (int32_t y = 0; y < dh; ++y) {
        if (oy + y < 0 || oy + y >= H) continue;
        for (int32_t x = 0; x < dw; ++x) {
            if (ox + x < 0 || ox + x >= W) continue;
            const uint8_t* src = shown.pixel(uint32_t(x), uint32_t(y));
            uint8_t* dst = placed.pixel(uint32_t(ox + x), uint32_t(oy + y));
            const uint32_t a = src[3];
            for (int k = 0; k < 3; ++k) dst[k] = uint8_t((src[k] * a + dst[k] * (255 - a) + 127) / 255);
        }
    }
    s.background = ImageSurface::from_rgba(placed);
    ++s.background_generation;
    s.image_origin = {ox, oy};
    s.image_scale = scale;
    s.selection = {ox, oy, ox + dw, oy + dh};
    s.selecting = s.adjusting = s.toolbars_created = s.drawing = s.drawing_shape = false;
    s.drawings_pending = s.perspective_editing = s.perspective_committed = s.curve_mode = false;
    s.selection_done = true;
    s.automation_overlay.reset();
    s.rotation = 0;
    s.rotation_saved_rect.reset();
    s.curve_top = s.curve_side = 0.0;
    s.committed_image.reset();
    s.committed_background.reset();
    s.committed_layer.clear();
    s.committed_surface = {};
    s.curve_preview = {};
    s.rotated_preview = {};
    create_drawing_layer(s);
    s.requests.destroy_toolbars = true;
    s.repaint(true);
    LOG_INFO("🖼️ Automation: image {}×{} → displayed {}×{} at dc_offset ({},{}) in {}×{} bounds", image.width,
             image.height, dw, dh, ox, oy, W, H);
}

void preview_arc_dewarp(OverlayState& s, bool fast) {
    s.curve_preview = {};
    const Rect& sel = s.selection;
    const int32_t w = sel.width(), h = sel.height();
    if (!s.curve_mode || (std::abs(s.curve_top) < 0.5 && std::abs(s.curve_side) < 0.5) || !s.background.valid() ||
        w <= 0 || h <= 0)
        return;
    s.background.flush();
    RgbaImage area = s.background.copy_rgba(sel);
    int32_t pw = w;
    if (fast) {
        pw = std::max(w / 4, 1);
        const int32_t ph = std::max(h / 4, 1);
        area = image_resample::resize(area, uint32_t(pw), uint32_t(ph), image_resample::Filter::area);
    }
    const double ratio = double(pw) / w;
    RgbaImage out = image_geometry::apply_arc_dewarp(area, s.curve_top * ratio, s.curve_side * ratio);
    if (fast) out = image_resample::resize(out, uint32_t(w), uint32_t(h), image_resample::Filter::nearest);
    s.curve_preview = ImageSurface::from_rgba(out);
    s.repaint();
}

void rotate_selection(OverlayState& s) {
    if (s.rotation == 0) s.rotation_saved_rect = s.selection;
    s.rotation = (s.rotation + 1) % 4;
    LOG_INFO("🔄 Rotation: {}×90°CW", s.rotation);
    if (s.rotation_saved_rect) {
        const Rect r = *s.rotation_saved_rect;
        if (s.rotation % 2 == 1) {
            const int32_t cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
            const int32_t w = r.width(), h = r.height();
            const int32_t left = cx - h / 2, top = cy - w / 2;
            s.selection = {left, top, left + h, top + w};
        } else {
            s.selection = r;
        }
    }
    s.rotated_preview = {};
    if (s.rotation == 0) {
        s.rotation_saved_rect.reset();
    } else if (s.rotation_saved_rect && s.background.valid() && !s.rotation_saved_rect->empty()) {
        // The preview is what will be captured: the saved area with its drawings, turned.
        s.background.flush();
        RgbaImage area = s.background.copy_rgba(*s.rotation_saved_rect);
        if (s.layer) composite_layer(area, s.layer->surface(), s.rotation_saved_rect->left, s.rotation_saved_rect->top);
        s.rotated_preview = ImageSurface::from_rgba(turned(area, s.rotation));
    }
    s.requests.reposition_toolbars = true;
    s.repaint(true);
}

Status commit_perspective(OverlayState& s) {
    auto image = apply_perspective(s);
    if (!image) {
        LOG_WARN("⚠️ Perspective commit failed: {}", image.error().render());
        return fail(std::move(image).error());
    }
    const int32_t x = s.selection.left, y = s.selection.top;
    s.committed_image_rect = {x, y, x + int32_t(image->width), y + int32_t(image->height)};
    s.committed_surface = ImageSurface::from_rgba(*image);
    s.background.flush();
    s.committed_background = s.background.copy_rgba(s.committed_image_rect);
    s.background.write_rgba(*image, x, y);
    ++s.background_generation;
    // The drawings are part of the committed picture now; kept aside (not composed twice) and
    // put back when the correction is switched off.
    if (s.layer) {
        s.layer->surface().flush();
        const size_t n = size_t(s.layer->width()) * s.layer->height();
        s.committed_layer.assign(s.layer->pixels(), s.layer->pixels() + n);
        s.layer->begin_step();
        s.layer->will_change({0, 0, s.layer->width(), s.layer->height()});
        std::memset(s.layer->pixels(), 0, n * 4);
        s.layer->surface().mark_dirty();
        s.layer->end_step();
    }
    s.committed_image = std::move(*image);
    s.perspective_editing = false;
    s.perspective_committed = true;
    s.dragged_corner = -1;
    s.dragged_curve_handle = 0;
    s.curve_preview = {};
    LOG_INFO("🔲 Perspective COMMITTED: {}×{}", s.committed_image->width, s.committed_image->height);
    s.repaint(true);
    return ok();
}

void uncommit_perspective(OverlayState& s) {
    if (s.committed_background) {
        s.background.write_rgba(*s.committed_background, s.committed_image_rect.left, s.committed_image_rect.top);
        ++s.background_generation;
    }
    if (s.layer && !s.committed_layer.empty() &&
        s.committed_layer.size() == size_t(s.layer->width()) * s.layer->height()) {
        s.layer->begin_step();
        s.layer->will_change({0, 0, s.layer->width(), s.layer->height()});
        uint32_t* px = s.layer->pixels();
        for (size_t i = 0; i < s.committed_layer.size(); ++i) {
            const uint32_t top = px[i], below = s.committed_layer[i];
            const uint32_t inv = 255 - (top >> 24);
            uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8)
                out |= std::min<uint32_t>(((top >> shift) & 0xFF) + (((below >> shift) & 0xFF) * inv + 127) / 255, 255)
                       << shift;
            px[i] = out;
        }
        s.layer->surface().mark_dirty();
        s.layer->end_step();
    }
    s.committed_layer.clear();
    s.committed_background.reset();
    s.perspective_committed = false;
    s.committed_image.reset();
    s.committed_surface = {};
    s.committed_image_rect = {};
    if (s.perspective_saved_rect) s.selection = *s.perspective_saved_rect;
    s.perspective_saved_rect.reset();
    LOG_INFO("🔲 Perspective committed → OFF (rect restored)");
    s.repaint(true);
}

}  // namespace moxu::capture
