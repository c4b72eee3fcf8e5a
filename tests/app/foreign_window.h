#pragma once

// What another X client may do to a program's window, away from the headers of the program's
// own types (Xlib's macros clash with them).

namespace moxu::test {

// Destroys the X window `id` from a connection of its own, as a foreign client would; false
// when the display cannot be opened.
bool destroy_foreign_window(unsigned long id);

}  // namespace moxu::test
