#pragma once

// Handing freed heap memory back to the system. glibc keeps what a burst of work freed (an OCR
// run, a closed window) in the arena of the thread that freed it, ready for the next burst, and
// by itself gives back only the top of the main arena: a tray program that is idle most of the
// day would hold its busiest moment's memory for good.

#include <cstdint>
#include <string_view>

namespace moxu {

// Gives every arena's free pages back (malloc_trim) and logs, at debug level, how much the
// resident size shrank and why it was asked. Any thread; a few milliseconds at most.
void trim_heap(std::string_view why);

// How many trims ran in this process.
uint64_t heap_trims();

}  // namespace moxu
