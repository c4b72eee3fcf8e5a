#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace moxu {

// Bytes from the kernel's random source (getrandom); stops the process if it cannot deliver,
// as nothing sound can go on without randomness.
void random_bytes(uint8_t* out, size_t n);
std::vector<uint8_t> random_bytes(size_t n);

// A random UUID of version 4 in hyphenated lower case (36 characters).
std::string uuid_v4();

}  // namespace moxu
