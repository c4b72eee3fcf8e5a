#include "platform/linux/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "platform/input_types.h"

namespace moxu::x11 {

using platform::kModAlt;
using platform::kModControl;
using platform::kModShift;
using platform::kModSuper;

namespace {
// The mask of the modifier slot that holds one of `keysyms`, or 0.
unsigned mask_holding(Display* display, XModifierKeymap* map, std::initializer_list<KeySym> keysyms) {
    for (int slot = Mod1MapIndex; slot <= Mod5MapIndex; ++slot) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[slot * map->max_keypermod + i];
            if (code == 0) continue;
            const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
            for (KeySym wanted : keysyms)
                if (sym == wanted) return 1u << slot;
        }
    }
    return 0;
}
}  // namespace

ModifierMasks modifier_masks(Display* display) {
    ModifierMasks masks;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return masks;
    if (unsigned m = mask_holding(display, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L})) masks.alt = m;
    if (unsigned m = mask_holding(display, map, {XK_Super_L, XK_Super_R})) masks.super = m;
    if (unsigned m = mask_holding(display, map, {XK_Num_Lock})) masks.num_lock = m;
    XFreeModifiermap(map);
    return masks;
}

unsigned to_x_modifiers(uint32_t modifiers, const ModifierMasks& masks) {
    unsigned state = 0;
    if (modifiers & kModShift) state |= ShiftMask;
    if (modifiers & kModControl) state |= ControlMask;
    if (modifiers & kModAlt) state |= masks.alt;
    if (modifiers & kModSuper) state |= masks.super;
    return state;
}

uint32_t from_x_modifiers(unsigned state, const ModifierMasks& masks) {
    uint32_t modifiers = 0;
    if (state & ShiftMask) modifiers |= kModShift;
    if (state & ControlMask) modifiers |= kModControl;
    if (state & masks.alt) modifiers |= kModAlt;
    if (state & masks.super) modifiers |= kModSuper;
    return modifiers;
}

uint32_t modifier_of_keysym(unsigned long keysym) {
    switch (keysym) {
        case XK_Shift_L:
        case XK_Shift_R:
            return kModShift;
        case XK_Control_L:
        case XK_Control_R:
            return kModControl;
        case XK_Alt_L:
        case XK_Alt_R:
        case XK_Meta_L:
        case XK_Meta_R:
            return kModAlt;
        case XK_Super_L:
        case XK_Super_R:
            return kModSuper;
        default:
            return 0;
    }
}

std::vector<KeyCode> keycodes_of(Display* display, unsigned long keysym) {
    KeySym lower = keysym;
    KeySym upper = keysym;
    XConvertCase(keysym, &lower, &upper);
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display, &min_code, &max_code);
    std::vector<KeyCode> codes;
    for (int code = min_code; code <= max_code; ++code)
        if (XkbKeycodeToKeysym(display, KeyCode(code), 0, 0) == lower) codes.push_back(KeyCode(code));
    return codes;
}

unsigned long base_keysym(Display* display, KeyCode keycode) { return XkbKeycodeToKeysym(display, keycode, 0, 0); }

}  // namespace moxu::x11
