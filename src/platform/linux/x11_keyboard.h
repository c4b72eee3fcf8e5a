#pragma once

// Keyboard helpers of the input backends: our Modifier bits against X modifier masks (Alt,
// Super and NumLock sit on whichever ModN the keyboard map says), and keysym-keycode lookups.

#include "platform/linux/x11_util.h"

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace moxu::x11 {

struct ModifierMasks {
    unsigned alt = Mod1Mask;
    unsigned super = Mod4Mask;
    unsigned num_lock = Mod2Mask;
};

// Read from the server's modifier map; the usual masks where a key is not mapped.
ModifierMasks modifier_masks(Display* display);

unsigned to_x_modifiers(uint32_t modifiers, const ModifierMasks& masks);
uint32_t from_x_modifiers(unsigned state, const ModifierMasks& masks);

// The Modifier bit a modifier key stands for (Control_L -> kModControl), else 0.
uint32_t modifier_of_keysym(unsigned long keysym);

// Every keycode whose first level gives `keysym` (both Ctrl keys for Control_L's partner are
// separate keysyms; a letter's upper case is looked up as its lower case).
std::vector<KeyCode> keycodes_of(Display* display, unsigned long keysym);

// The keysym a keycode gives without modifiers.
unsigned long base_keysym(Display* display, KeyCode keycode);

}  // namespace moxu::x11
