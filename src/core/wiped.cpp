#include "core/wiped.h"

#include <openssl/crypto.h>

namespace moxu {

void wipe_memory(void* data, std::size_t size) noexcept {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace moxu
