#pragma once

// The drawing layer: what the user drew over the capture, one premultiplied ARGB32 pixel per
// pixel of the overlay window, and its undo and redo history.
//
// The history keeps, per step, only the rectangles that step changed (64 x 64 tiles, so a long
// diagonal stroke keeps a band, not its bounding box) with their pixels from before it; a
// full-layer copy per step would cost ~100 MB on three 4K monitors. Undo swaps those pixels with
// the layer's, so the same record then serves redo. Every change to the layer is announced with
// will_change() before it is made.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "capture/image_surface.h"

namespace moxu::capture {

class DrawingLayer {
public:
    static constexpr size_t kDefaultUndoLimit = 10;
    // Most bytes all undo steps together may hold; older steps go first.
    static constexpr size_t kDefaultHistoryBytes = size_t(256) << 20;

    DrawingLayer(int width, int height);

    bool valid() const { return surface_.valid(); }
    int width() const { return surface_.width(); }
    int height() const { return surface_.height(); }
    ImageSurface& surface() { return surface_; }
    const ImageSurface& surface() const { return surface_; }
    uint32_t* pixels() { return surface_.pixels(); }
    const uint32_t* pixels() const { return surface_.pixels(); }

    // Opens a new undo step (a press of a drawing tool); clears the redo history.
    void begin_step();
    // Saves what `area` holds before the open step changes it. Without an open step one is
    // opened. Areas are clamped to the layer.
    void will_change(const Rect& area);
    // Closes the open step: later changes belong to the next one.
    void end_step() { open_ = false; }

    bool undo();
    bool redo();
    void clear_history();

    size_t undo_depth() const { return undo_.size(); }
    size_t redo_depth() const { return redo_.size(); }
    // Bytes held by the undo and redo records.
    size_t history_bytes() const;
    // The bytes a whole-layer snapshot would take (for the log line).
    size_t layer_bytes() const { return size_t(width()) * height() * 4; }

    void set_limits(size_t steps, size_t bytes) {
        undo_limit_ = steps;
        byte_cap_ = bytes;
    }

private:
    struct Tile {
        Rect rect;
        std::vector<uint32_t> saved;  // the other side's pixels of `rect`; empty when all transparent
    };
    struct Step {
        std::vector<Tile> tiles;                     // empty: the step changed nothing (yet)
        std::unordered_map<uint32_t, size_t> index;  // tile number -> position, while open
        size_t bytes = 0;
    };
    void trim();
    void swap_pixels(Step& step);
    // The layer's pixels of `rect`, or nothing when they are all transparent (drawing on an empty
    // part of the layer costs no history).
    std::vector<uint32_t> read_tile(const Rect& rect);

    ImageSurface surface_;
    std::deque<Step> undo_;
    std::deque<Step> redo_;
    bool open_ = false;
    size_t undo_limit_ = kDefaultUndoLimit;
    size_t byte_cap_ = kDefaultHistoryBytes;
};

}  // namespace moxu::capture
