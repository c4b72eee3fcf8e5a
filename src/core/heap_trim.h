#pragma once

// Handing freed heap memory back to the system. glibc keeps what a burst of work freed (an OCR
// run, a closed window) in the arena of the thread that freed it, ready for the next burst, and
// by itself gives back only the top of the main arena: a tray program that is idle most of the
// day would hold its busiest moment's memory for good.

#include <cstdint>
#include <string_view>

namespace moxu {

// Fixes glibc's mmap and trim thresholds at 1 MiB. By default it raises its mmap threshold to
// the largest block freed so far (up to 32 MiB) and its trim threshold to twice that: after one
// OCR run a thread's arena then keeps tens of megabytes free at its top, which no trim reaches
// (malloc_trim shrinks only the main arena's top). Fixed, blocks from 1 MiB up live in mappings
// of their own that go when freed, and an arena's top shrinks past 1 MiB. Call once, early.
void keep_heap_returnable();

// Gives every arena's free pages back (malloc_trim) and logs, at debug level, how much the
// resident size shrank and why it was asked. Any thread; a few milliseconds at most.
void trim_heap(std::string_view why);

// How many trims ran in this process.
uint64_t heap_trims();

}  // namespace moxu
