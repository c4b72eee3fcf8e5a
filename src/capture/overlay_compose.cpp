#include "capture/overlay_compose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/drawing_tools.h"
#include "core/log.h"
#include "image/image_geometry.h"
#include "image/image_resample.h"

namespace moxu::capture {

namespace {

constexpr uint8_t kFill = 32;  // the dark fill around an opened image

RgbaImage turned(const RgbaImage& image, int32_t quarter_turns) {
    return image_geometry::rotate_quarter_turns(image, uint8_t(((quarter_turns % 4) + 4) % 4));
}

// Shown shrunk: the capture comes from the image at its own resolution.
bool shrunk(const OverlayState& s) { return s.source_image && s.image_scale > 0.0 && s.image_scale < 1.0; }

// Pixels of the opened image per window pixel, across and down: the displayed size is truncated,
// so the displayed image's edges map onto the image's own.
std::pair<double, double> source_factors(const OverlayState& s) {
    const auto shown = [&](uint32_t side) { return double(std::max<int32_t>(trunc_sat(s.image_scale * side), 1)); };
    return {s.source_image->width / shown(s.source_image->width), s.source_image->height / shown(s.source_image->height)};
}

// A window point in pixels of the opened image.
std::pair<double, double> to_source(const OverlayState& s, Point p) {
    const auto [fx, fy] = source_factors(s);
    return {(double(p.x) - s.image_origin.x) * fx, (double(p.y) - s.image_origin.y) * fy};
}

// A window rectangle in pixels of the opened image (halves away from zero), at least 1 x 1.
Rect to_source(const OverlayState& s, const Rect& r) {
    const auto [left, top] = to_source(s, Point{r.left, r.top});
    const auto [right, bottom] = to_source(s, Point{r.right, r.bottom});
    Rect out{round_sat(left), round_sat(top), round_sat(right), round_sat(bottom)};
    out.right = std::max(out.right, out.left + 1);
    out.bottom = std::max(out.bottom, out.top + 1);
    return out;
}

// `area` of `image`; what lies outside the image is the dark fill that the view shows there.
RgbaImage image_area(const RgbaImage& image, const Rect& area) {
    RgbaImage out(uint32_t(area.width()), uint32_t(area.height()));
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = kFill;
        out.pixels[i + 3] = 255;
    }
    const Rect inside = intersect(area, {0, 0, int32_t(image.width), int32_t(image.height)});
    for (int32_t y = inside.top; y < inside.bottom; ++y)
        std::memcpy(out.pixel(uint32_t(inside.left - area.left), uint32_t(y - area.top)),
                    image.pixel(uint32_t(inside.left), uint32_t(y)), size_t(inside.width()) * 4);
    return out;
}

// Writes `part` into `image` with its top-left at (x, y), clipped.
void write_area(RgbaImage& image, const RgbaImage& part, int32_t x, int32_t y) {
    const Rect inside = intersect({x, y, x + int32_t(part.width), y + int32_t(part.height)},
                                  {0, 0, int32_t(image.width), int32_t(image.height)});
    for (int32_t row = inside.top; row < inside.bottom; ++row)
        std::memcpy(image.pixel(uint32_t(inside.left), uint32_t(row)),
                    part.pixel(uint32_t(inside.left - x), uint32_t(row - y)), size_t(inside.width()) * 4);
}

// The smallest rectangle inside `area` that holds every drawn pixel of it; empty when none does.
Rect drawn_bounds(const DrawingLayer& layer, const Rect& area) {
    const Rect inside = intersect(area, {0, 0, layer.width(), layer.height()});
    Rect b{inside.right, inside.bottom, inside.left, inside.top};
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        const uint32_t* row = layer.pixels() + size_t(y) * layer.width();
        for (int32_t x = inside.left; x < inside.right; ++x) {
            if ((row[x] >> 24) == 0) continue;
            b = {std::min(b.left, x), std::min(b.top, y), std::max(b.right, x + 1), std::max(b.bottom, y + 1)};
        }
    }
    return b.empty() ? Rect{} : b;
}

// The layer's pixels of `area` as straight RGBA, transparent outside the layer.
RgbaImage layer_rgba(const DrawingLayer& layer, const Rect& area) {
    RgbaImage out(uint32_t(area.width()), uint32_t(area.height()));
    const Rect inside = intersect(area, {0, 0, layer.width(), layer.height()});
    for (int32_t y = inside.top; y < inside.bottom; ++y) {
        const uint32_t* row = layer.pixels() + size_t(y) * layer.width();
        for (int32_t x = inside.left; x < inside.right; ++x)
            if ((row[x] >> 24) != 0) straight_rgba(row[x], out.pixel(uint32_t(x - area.left), uint32_t(y - area.top)));
    }
    return out;
}

// Lays the drawings of the window rectangle `area` over `base`, scaled to its size when the
// picture is at another resolution than the window. Only the drawn part is scaled, with a
// transparent margin so that its edges blend as in a scaling of the whole.
void composite_drawings(RgbaImage& base, OverlayState& s, const Rect& area) {
    if (!s.layer || area.empty()) return;
    s.layer->surface().flush();
    if (int32_t(base.width) == area.width() && int32_t(base.height) == area.height()) {
        composite_layer(base, s.layer->surface(), area.left, area.top);
        return;
    }
    const Rect drawn = drawn_bounds(*s.layer, area);
    if (drawn.empty()) return;
    const Rect part = intersect(inflate(drawn, 2), area);
    const double fx = double(base.width) / area.width(), fy = double(base.height) / area.height();
    const int32_t left = trunc_sat((part.left - area.left) * fx), top = trunc_sat((part.top - area.top) * fy);
    const int32_t right = std::max(trunc_sat(std::ceil((part.right - area.left) * fx)), left + 1);
    const int32_t bottom = std::max(trunc_sat(std::ceil((part.bottom - area.top) * fy)), top + 1);
    const ImageSurface scaled = ImageSurface::from_rgba(image_resample::resize(
        layer_rgba(*s.layer, part), uint32_t(right - left), uint32_t(bottom - top), image_resample::Filter::triangle));
    RgbaImage target = image_area(base, {left, top, right, bottom});
    composite_layer(target, scaled, 0, 0);
    write_area(base, target, left, top);
}

// A committed correction is taken as final: its picture stays where it was written and the
// switch back to the uncorrected one is gone.
void drop_commit(OverlayState& s) {
    s.perspective_committed = false;
    s.committed_image.reset();
    s.committed_surface = {};
    s.committed_image_rect = {};
    s.committed_background.reset();
    s.committed_layer.clear();
    s.perspective_saved_rect.reset();
}

// Puts `image` on a dark fill of the window's size, shrunk to fit (never enlarged) and centred,
// selects it, and starts an empty drawing layer. Returns the displayed size.
std::pair<int32_t, int32_t> place_image(OverlayState& s, const RgbaImage& image) {
    const int32_t W = s.width(), H = s.height();
    const double scale = std::min({double(W) / image.width, double(H) / image.height, 1.0});
    const auto fit = [](double v) { return std::max<int32_t>(trunc_sat(v), 1); };
    const int32_t dw = fit(scale * image.width), dh = fit(scale * image.height);
    const int32_t ox = (W - dw) / 2, oy = (H - dh) / 2;

    RgbaImage placed{uint32_t(W), uint32_t(H)};
    for (size_t i = 0; i < placed.pixels.size(); i += 4) {
        placed.pixels[i] = placed.pixels[i + 1] = placed.pixels[i + 2] = kFill;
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
    if (scale < 1.0)
        s.source_image = image;
    else
        s.source_image.reset();
    create_drawing_layer(s);
    return {dw, dh};
}

// Turns the selection's pixels and drawings a quarter clockwise where they are, into `to`.
void turn_in_place(OverlayState& s, const Rect& from, const Rect& to) {
    s.background.flush();
    const RgbaImage picture = s.background.copy_rgba(from);
    s.background.write_rgba(turned(picture, 1), to.left, to.top);
    ++s.background_generation;
    if (!s.layer) return;
    DrawingLayer& layer = *s.layer;
    layer.surface().flush();
    const int32_t w = from.width(), h = from.height(), W = layer.width(), H = layer.height();
    // The quarter turn of a w x h area: (x, y) goes to (h - 1 - y, x) of an h x w one.
    std::vector<uint32_t> words(size_t(w) * h, 0);
    uint32_t* px = layer.pixels();
    for (int32_t y = 0; y < h; ++y) {
        const int32_t sy = from.top + y;
        if (sy < 0 || sy >= H) continue;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sx = from.left + x;
            if (sx < 0 || sx >= W) continue;
            words[size_t(x) * h + size_t(h - 1 - y)] = px[size_t(sy) * W + sx];
            px[size_t(sy) * W + sx] = 0;
        }
    }
    for (int32_t y = 0; y < w; ++y) {
        const int32_t dy = to.top + y;
        if (dy < 0 || dy >= H) continue;
        for (int32_t x = 0; x < h; ++x) {
            const int32_t dx = to.left + x;
            if (dx >= 0 && dx < W) px[size_t(dy) * W + dx] = words[size_t(y) * h + x];
        }
    }
    layer.surface().mark_dirty();
    // The history holds the layer as it was before the turn; undoing into it would put the
    // drawings back unturned over the turned picture.
    layer.clear_history();
}

}  // namespace

Result<RgbaImage> capture_region_with_drawings(OverlayState& s) {
    if (s.perspective_committed && s.committed_image) {
        RgbaImage image = *s.committed_image;
        // Drawings made after the commit lie over the committed picture.
        composite_drawings(image, s, s.committed_image_rect);
        return image;
    }
    if (s.perspective_editing) return apply_perspective(s);
    if (!s.background.valid()) return fail("No background image");
    const Rect& area = s.selection;
    const int32_t w = area.width(), h = area.height();
    if (w < 1 || h < 1) return fail(fmt::format("Invalid selection dimensions: {}x{}", w, h));
    RgbaImage image;
    if (shrunk(s)) {
        image = image_area(*s.source_image, to_source(s, area));
        LOG_DEBUG("📸 Extracted {}x{} region from the opened image for ({},{}) {}x{}", image.width, image.height,
                  area.left, area.top, w, h);
    } else {
        s.background.flush();
        image = s.background.copy_rgba(area);
        LOG_DEBUG("📸 Extracted {}x{} region from background at ({},{})", w, h, area.left, area.top);
    }
    if (s.layer) {
        composite_drawings(image, s, area);
        LOG_INFO("✅ Drawing layer composited: {}x{} pixels from selection ({},{}) in {}x{} screen", w, h, area.left,
                 area.top, s.layer->width(), s.layer->height());
    } else {
        LOG_DEBUG("No drawing layer, returning base screenshot");
    }
    return image;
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
    const Rect box_rect{left, top, left + width, top + height};
    RgbaImage box;
    image_geometry::Corners corners;
    double to_box = 1.0;  // window pixels to the box's pixels
    if (shrunk(s)) {
        const Rect src = to_source(s, box_rect);
        box = image_area(*s.source_image, src);
        to_box = source_factors(s).first;
        for (size_t i = 0; i < 4; ++i) {
            const auto [x, y] = to_source(s, s.adj_corners[i]);
            corners[i] = {x - src.left, y - src.top};
        }
    } else {
        s.background.flush();
        box = s.background.copy_rgba(box_rect);
        for (size_t i = 0; i < 4; ++i)
            corners[i] = {double(s.adj_corners[i].x - left), double(s.adj_corners[i].y - top)};
    }
    composite_drawings(box, s, box_rect);
    LOG_INFO("🔲 Applying perspective warp: bbox={}x{} adj_corners=[({}, {}), ({}, {}), ({}, {}), ({}, {})]", width,
             height, s.adj_corners[0].x, s.adj_corners[0].y, s.adj_corners[1].x, s.adj_corners[1].y,
             s.adj_corners[2].x, s.adj_corners[2].y, s.adj_corners[3].x, s.adj_corners[3].y);
    if (std::abs(s.curve_top) > 0.5 || std::abs(s.curve_side) > 0.5) {
        LOG_INFO("🌀 Applying arc dewarp: top={:.1f}px side={:.1f}px", s.curve_top, s.curve_side);
        box = image_geometry::apply_arc_dewarp(box, s.curve_top * to_box, s.curve_side * to_box);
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
    const auto [dw, dh] = place_image(s, image);
    s.selecting = s.adjusting = s.toolbars_created = s.drawing = s.drawing_shape = false;
    s.drawings_pending = s.perspective_editing = s.curve_mode = false;
    drop_commit(s);
    s.selection_done = true;
    s.automation_overlay.reset();
    s.rotation = 0;
    s.curve_top = s.curve_side = 0.0;
    s.curve_preview = {};
    s.requests.destroy_toolbars = true;
    s.repaint(true);
    LOG_INFO("🖼️ Automation: image {}×{} → displayed {}×{} at dc_offset ({},{}) in {}×{} bounds", image.width,
             image.height, dw, dh, s.image_origin.x, s.image_origin.y, s.width(), s.height());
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
    // Typed text still open belongs to the picture before the turn.
    if (s.text_active) {
        finish_text(s);
        s.text_active = false;
        s.text_input.clear();
    }
    const Rect from = s.selection;
    if (from.width() < 1 || from.height() < 1 || !s.background.valid()) return;
    s.rotation = (s.rotation + 1) % 4;
    LOG_INFO("🔄 Rotation: {}×90°CW", s.rotation);
    // The turn is made on the pixels and drawings at once, so the tools, the handles and the
    // corrections that follow all work on what is shown.
    const int32_t w = from.width(), h = from.height();
    const int32_t cx = (from.left + from.right) / 2, cy = (from.top + from.bottom) / 2;
    Rect to{cx - h / 2, cy - w / 2, cx - h / 2 + h, cy - w / 2 + w};
    const bool fits = h <= s.width() && w <= s.height();
    if (fits && !shrunk(s)) {
        // Turned about its centre, moved back onto the screen where it would stick out.
        const int32_t dx = std::max(0, -to.left) - std::max(0, to.right - s.width());
        const int32_t dy = std::max(0, -to.top) - std::max(0, to.bottom - s.height());
        to = {to.left + dx, to.top + dy, to.right + dx, to.bottom + dy};
        turn_in_place(s, from, to);
        drop_commit(s);
        s.selection = to;
    } else {
        // The turned area does not fit the screen (or is an image shown shrunk): it becomes the
        // picture being edited, fitted to the screen, at its own resolution.
        auto content = capture_region_with_drawings(s);
        if (!content) {
            LOG_WARN("⚠️ Rotation failed: {}", content.error().render());
            return;
        }
        drop_commit(s);
        s.curve_preview = {};
        const auto [dw, dh] = place_image(s, turned(*content, 1));
        LOG_INFO("🔄 Turned area {}×{} shown at {}×{}", h, w, dw, dh);
    }
    s.requests.reposition_toolbars = true;
    s.repaint(true);
}

void bake_curve(OverlayState& s) {
    if (std::abs(s.curve_top) <= 0.5 && std::abs(s.curve_side) <= 0.5) return;
    if (!s.curve_preview.valid()) preview_arc_dewarp(s, false);
    if (!s.curve_preview.valid() || !s.background.valid()) return;
    s.curve_preview.flush();
    const RgbaImage baked = s.curve_preview.copy_rgba({0, 0, s.curve_preview.width(), s.curve_preview.height()});
    if (shrunk(s)) {
        // The picture the capture is cut from bends too, by the amounts at its own scale.
        if (s.perspective_committed && s.committed_image) {
            const double k = double(s.committed_image->width) / std::max(s.committed_image_rect.width(), 1);
            s.committed_image = image_geometry::apply_arc_dewarp(*s.committed_image, s.curve_top * k, s.curve_side * k);
        } else {
            const Rect src = to_source(s, s.selection);
            const double k = source_factors(s).first;
            write_area(*s.source_image,
                       image_geometry::apply_arc_dewarp(image_area(*s.source_image, src), s.curve_top * k,
                                                        s.curve_side * k),
                       src.left, src.top);
        }
    }
    s.background.write_rgba(baked, s.selection.left, s.selection.top);
    ++s.background_generation;
    if (s.perspective_committed && s.committed_surface.valid()) {
        s.committed_surface.write_rgba(baked, 0, 0);
        if (s.committed_image && !shrunk(s)) {
            // The committed image is what gets captured; it takes the bend too.
            ImageSurface committed = ImageSurface::from_rgba(*s.committed_image);
            committed.write_rgba(baked, 0, 0);
            committed.flush();
            s.committed_image = committed.copy_rgba({0, 0, committed.width(), committed.height()});
        }
    }
}

Status commit_perspective(OverlayState& s) {
    auto image = apply_perspective(s);
    if (!image) {
        LOG_WARN("⚠️ Perspective commit failed: {}", image.error().render());
        return fail(std::move(image).error());
    }
    const int32_t x = s.selection.left, y = s.selection.top;
    // Shown shrunk, the view gets the corrected picture at the view's scale and the capture keeps
    // it at full resolution.
    const RgbaImage shown = shrunk(s) ? image_resample::resize(
                                            *image, uint32_t(std::max(round_sat(image->width * s.image_scale), 1)),
                                            uint32_t(std::max(round_sat(image->height * s.image_scale), 1)),
                                            image_resample::Filter::area)
                                      : *image;
    s.committed_image_rect = {x, y, x + int32_t(shown.width), y + int32_t(shown.height)};
    s.committed_surface = ImageSurface::from_rgba(shown);
    s.background.flush();
    s.committed_background = s.background.copy_rgba(s.committed_image_rect);
    s.background.write_rgba(shown, x, y);
    ++s.background_generation;
    s.selection = s.committed_image_rect;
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
