#include "core/wiped.h"

#include <string.h>

namespace moxu {

void wipe_memory(void* data, std::size_t size) noexcept {
    // explicit_bzero runs at memset speed; the library routine it replaced went a word at a time.
    if (data && size) explicit_bzero(data, size);
}

}  // namespace moxu
