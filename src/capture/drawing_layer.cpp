#include "capture/drawing_layer.h"

#include <algorithm>
#include <cstring>

namespace moxu::capture {

namespace {
// Strokes grow their rectangle a little at a time; growing in steps of this margin keeps the
// copying linear in the stroke's length.
constexpr int32_t kGrowMargin = 64;
}

DrawingLayer::DrawingLayer(int width, int height) : surface_(width, height) {}

void DrawingLayer::begin_step() {
    undo_.push_back(Step{});
    open_ = true;
    redo_.clear();
    trim();
}

void DrawingLayer::will_change(const Rect& requested) {
    const Rect bounds{0, 0, width(), height()};
    const Rect area = intersect(requested, bounds);
    if (area.empty() || !valid()) return;
    if (!open_ || undo_.empty()) begin_step();
    Step& step = undo_.back();
    if (!step.rect.empty() && intersect(area, step.rect) == area) return;

    const Rect grown = step.rect.empty() ? area : intersect(inflate(unite(step.rect, area), kGrowMargin), bounds);
    std::vector<uint32_t> saved(size_t(grown.width()) * grown.height());
    surface_.flush();
    const uint32_t* px = surface_.pixels();
    const int w = width();
    for (int32_t y = grown.top; y < grown.bottom; ++y) {
        uint32_t* dst = saved.data() + size_t(y - grown.top) * grown.width();
        std::memcpy(dst, px + size_t(y) * w + grown.left, size_t(grown.width()) * 4);
        // Inside the old rectangle the layer already holds this step's changes; the saved
        // pixels from before them are the true "before".
        if (!step.rect.empty() && y >= step.rect.top && y < step.rect.bottom)
            std::memcpy(dst + (step.rect.left - grown.left),
                        step.saved.data() + size_t(y - step.rect.top) * step.rect.width(),
                        size_t(step.rect.width()) * 4);
    }
    step.rect = grown;
    step.saved = std::move(saved);
    trim();
}

void DrawingLayer::swap_pixels(Step& step) {
    if (step.rect.empty()) return;
    surface_.flush();
    uint32_t* px = surface_.pixels();
    const int w = width();
    for (int32_t y = step.rect.top; y < step.rect.bottom; ++y)
        std::swap_ranges(px + size_t(y) * w + step.rect.left, px + size_t(y) * w + step.rect.right,
                         step.saved.data() + size_t(y - step.rect.top) * step.rect.width());
    surface_.mark_dirty();
}

bool DrawingLayer::undo() {
    open_ = false;
    if (undo_.empty()) return false;
    Step step = std::move(undo_.back());
    undo_.pop_back();
    swap_pixels(step);
    redo_.push_back(std::move(step));
    return true;
}

bool DrawingLayer::redo() {
    open_ = false;
    if (redo_.empty()) return false;
    Step step = std::move(redo_.back());
    redo_.pop_back();
    swap_pixels(step);
    undo_.push_back(std::move(step));
    return true;
}

void DrawingLayer::clear_history() {
    undo_.clear();
    redo_.clear();
    open_ = false;
}

size_t DrawingLayer::history_bytes() const {
    size_t n = 0;
    for (const auto& s : undo_) n += s.saved.size() * 4;
    for (const auto& s : redo_) n += s.saved.size() * 4;
    return n;
}

void DrawingLayer::trim() {
    while (undo_.size() > undo_limit_) undo_.pop_front();
    size_t bytes = 0;
    for (const auto& s : undo_) bytes += s.saved.size() * 4;
    // The newest step always stays, or the stroke being drawn could not be undone.
    while (bytes > byte_cap_ && undo_.size() > 1) {
        bytes -= undo_.front().saved.size() * 4;
        undo_.pop_front();
    }
}

}  // namespace moxu::capture
