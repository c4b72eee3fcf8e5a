#pragma once

// The overlay window's behaviour: mouse and keys turned into the selection, its handles and
// grips, the tools and the corrections' handles, and the confirmation of the capture. Called
// with the state locked, on the overlay's thread; what the window must do afterwards (repaint,
// toolbars) is left in `state.requests`.

#include <cstdint>
#include <string_view>

#include "capture/overlay_state.h"
#include "platform/native_window.h"

namespace moxu::capture {

void on_mouse_press(OverlayState& state, int32_t x, int32_t y);
void on_mouse_move(OverlayState& state, int32_t x, int32_t y);
void on_mouse_release(OverlayState& state, int32_t x, int32_t y);
// `keysym` as the platform names keys (lower-case letters for Ctrl+Z and the like);
// `modifiers` the platform's modifier bits held with it.
void on_key(OverlayState& state, uint32_t keysym, uint32_t modifiers);
void on_key(OverlayState& state, uint32_t keysym, bool ctrl) = delete;
// One typed character (a Windows WM_CHAR: control characters included).
void on_char(OverlayState& state, char32_t c);
// Typed text as UTF-8, one on_char per code point.
void on_text(OverlayState& state, std::string_view utf8);

// Ends the selection with `state.mode`: composes the capture and keeps it for the caller (or,
// while recording, for the next step).
void confirm_selection(OverlayState& state);

// The mouse cursor the overlay shows for the current state.
platform::MouseCursor overlay_cursor(const OverlayState& state);

}  // namespace moxu::capture
