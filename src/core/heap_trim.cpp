#include "core/heap_trim.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/log.h"

namespace moxu {
namespace {

std::atomic<uint64_t> trims{0};

// Resident bytes from /proc/self/statm (its second field, in pages); 0 when unreadable.
uint64_t resident_bytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? uint64_t(resident) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

constexpr int kThreshold = 1 << 20;

}  // namespace

void keep_heap_returnable() {
    ::mallopt(M_MMAP_THRESHOLD, kThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

void trim_heap(std::string_view why) {
    const uint64_t before = resident_bytes();
    ::malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
    const uint64_t after = resident_bytes();
    LOG_DEBUG("Heap trimmed ({}): resident {:.1f} MB -> {:.1f} MB", why, double(before) / 1e6, double(after) / 1e6);
}

uint64_t heap_trims() { return trims.load(std::memory_order_relaxed); }

}  // namespace moxu
