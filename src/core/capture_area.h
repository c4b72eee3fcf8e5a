#pragma once

#include <cstdint>

namespace moxu {

// A capture's rectangle on the virtual screen; x and y are negative for monitors left of or
// above the primary one.
struct CaptureArea {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CaptureArea&) const = default;
};

}  // namespace moxu
