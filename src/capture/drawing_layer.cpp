#include "capture/drawing_layer.h"

#include <algorithm>
#include <cstring>

namespace moxu::capture {

namespace {
constexpr int32_t kTile = 64;
}

DrawingLayer::DrawingLayer(int width, int height) : surface_(width, height) {}

void DrawingLayer::begin_step() {
    if (!undo_.empty()) undo_.back().index.clear();
    undo_.push_back(Step{});
    open_ = true;
    redo_.clear();
    trim();
}

void DrawingLayer::will_change(const Rect& requested) {
    const Rect area = intersect(requested, {0, 0, width(), height()});
    if (area.empty() || !valid()) return;
    if (!open_ || undo_.empty()) begin_step();
    Step& step = undo_.back();
    const uint32_t columns = uint32_t((width() + kTile - 1) / kTile);
    bool added = false;
    for (int32_t ty = area.top / kTile; ty <= (area.bottom - 1) / kTile; ++ty)
        for (int32_t tx = area.left / kTile; tx <= (area.right - 1) / kTile; ++tx) {
            const uint32_t number = uint32_t(ty) * columns + uint32_t(tx);
            if (step.index.count(number)) continue;
            if (!added) surface_.flush();
            added = true;
            Tile tile;
            tile.rect = intersect({tx * kTile, ty * kTile, (tx + 1) * kTile, (ty + 1) * kTile}, {0, 0, width(), height()});
            tile.saved = read_tile(tile.rect);
            step.bytes += tile.saved.size() * 4;
            step.index.emplace(number, step.tiles.size());
            step.tiles.push_back(std::move(tile));
        }
    if (added) trim();
}

std::vector<uint32_t> DrawingLayer::read_tile(const Rect& rect) {
    const uint32_t* px = surface_.pixels();
    const int w = width();
    bool blank = true;
    for (int32_t y = rect.top; y < rect.bottom && blank; ++y) {
        const uint32_t* row = px + size_t(y) * w;
        for (int32_t x = rect.left; x < rect.right; ++x)
            if (row[x] != 0) {
                blank = false;
                break;
            }
    }
    if (blank) return {};
    std::vector<uint32_t> out(size_t(rect.width()) * rect.height());
    for (int32_t y = rect.top; y < rect.bottom; ++y)
        std::memcpy(out.data() + size_t(y - rect.top) * rect.width(), px + size_t(y) * w + rect.left,
                    size_t(rect.width()) * 4);
    return out;
}

void DrawingLayer::swap_pixels(Step& step) {
    if (step.tiles.empty()) return;
    surface_.flush();
    uint32_t* px = surface_.pixels();
    const int w = width();
    step.bytes = 0;
    for (Tile& tile : step.tiles) {
        std::vector<uint32_t> current = read_tile(tile.rect);
        for (int32_t y = tile.rect.top; y < tile.rect.bottom; ++y) {
            uint32_t* row = px + size_t(y) * w + tile.rect.left;
            if (tile.saved.empty())
                std::memset(row, 0, size_t(tile.rect.width()) * 4);
            else
                std::memcpy(row, tile.saved.data() + size_t(y - tile.rect.top) * tile.rect.width(),
                            size_t(tile.rect.width()) * 4);
        }
        tile.saved = std::move(current);
        step.bytes += tile.saved.size() * 4;
    }
    surface_.mark_dirty();
}

bool DrawingLayer::undo() {
    open_ = false;
    if (undo_.empty()) return false;
    Step step = std::move(undo_.back());
    undo_.pop_back();
    step.index.clear();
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
    for (const auto& s : undo_) n += s.bytes;
    for (const auto& s : redo_) n += s.bytes;
    return n;
}

void DrawingLayer::trim() {
    while (undo_.size() > undo_limit_) undo_.pop_front();
    size_t bytes = 0;
    for (const auto& s : undo_) bytes += s.bytes;
    // The newest step always stays, or the stroke being drawn could not be undone.
    while (bytes > byte_cap_ && undo_.size() > 1) {
        bytes -= undo_.front().bytes;
        undo_.pop_front();
    }
}

}  // namespace moxu::capture
