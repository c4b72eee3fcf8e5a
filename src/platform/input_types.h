#pragma once

// Key and window vocabulary shared by the input interfaces (hotkeys, key observer, synthetic
// input, native windows). Keys are named by their X keysym numbers: plain integers, so callers
// need no X11 header, and the backend uses them as they are.

#include <cstdint>

namespace moxu::platform {

// A top-level window of the desktop, as the window system numbers it; 0 means none.
using WindowId = uint64_t;

// Modifier keys held with a key, as a bit set.
enum Modifier : uint32_t {
    kModShift = 1u << 0,
    kModControl = 1u << 1,
    kModAlt = 1u << 2,
    kModSuper = 1u << 3,  // the "Windows" key
};

// Keysym numbers. Letters are their lower-case ASCII codes ('a' .. 'z'), the main-row digits
// their ASCII codes ('0' .. '9'); Latin-1 characters their code points.
namespace key {
inline constexpr uint32_t space = 0x0020;
inline constexpr uint32_t backspace = 0xff08;
inline constexpr uint32_t tab = 0xff09;
inline constexpr uint32_t enter = 0xff0d;
inline constexpr uint32_t escape = 0xff1b;
inline constexpr uint32_t home = 0xff50;
inline constexpr uint32_t left = 0xff51;
inline constexpr uint32_t up = 0xff52;
inline constexpr uint32_t right = 0xff53;
inline constexpr uint32_t down = 0xff54;
inline constexpr uint32_t page_up = 0xff55;
inline constexpr uint32_t page_down = 0xff56;
inline constexpr uint32_t end = 0xff57;
inline constexpr uint32_t print = 0xff61;
inline constexpr uint32_t insert = 0xff63;
inline constexpr uint32_t num_lock = 0xff7f;
inline constexpr uint32_t f1 = 0xffbe;  // F1 .. F35 follow one by one
inline constexpr uint32_t shift_l = 0xffe1;
inline constexpr uint32_t shift_r = 0xffe2;
inline constexpr uint32_t control_l = 0xffe3;
inline constexpr uint32_t control_r = 0xffe4;
inline constexpr uint32_t caps_lock = 0xffe5;
inline constexpr uint32_t alt_l = 0xffe9;
inline constexpr uint32_t alt_r = 0xffea;
inline constexpr uint32_t super_l = 0xffeb;
inline constexpr uint32_t super_r = 0xffec;
inline constexpr uint32_t delete_key = 0xffff;

constexpr uint32_t function_key(int n) { return f1 + uint32_t(n - 1); }
}  // namespace key

}  // namespace moxu::platform
