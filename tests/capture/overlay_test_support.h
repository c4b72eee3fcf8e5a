#pragma once

// A headless overlay state over a known picture, for the state machine, tool and paint tests.

#include <gtest/gtest.h>

#include "capture/drawing_tools.h"
#include "capture/overlay_state.h"
#include "support/test_images.h"

namespace moxu::capture::test {

// Every background pixel tells where it came from (red = x, green = y, blue 7).
inline OverlayState make_state(int32_t w = 640, int32_t h = 400) {
    OverlayState s;
    set_background(s, moxu::test::coordinate_image(uint32_t(w), uint32_t(h)), {0, 0, w, h});
    create_drawing_layer(s);
    return s;
}

// A finished selection, as after a drag and release.
inline void select(OverlayState& s, Rect r) {
    s.selection = r;
    s.selection_done = true;
    s.requests = {};
}

inline uint32_t layer_at(const OverlayState& s, int32_t x, int32_t y) {
    return s.layer->pixels()[size_t(y) * s.layer->width() + x];
}

// At the end the font caches Pango filled are handed back, so the leak checker sees only what
// the program itself keeps.
class FontCacheRelease : public ::testing::Environment {
public:
    void TearDown() override { release_text_caches(); }
};
inline ::testing::Environment* const font_cache_release = ::testing::AddGlobalTestEnvironment(new FontCacheRelease);

}  // namespace moxu::capture::test
