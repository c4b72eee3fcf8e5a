#pragma once

// Holders for key material and other secrets that overwrite what they held when they go
// (explicit_bzero is not optimised away). Not copyable, so no stray copy escapes the wipe.

#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace moxu {

struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() { explicit_bzero(text.data(), text.size()); }
};

struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    WipedBytes() = default;
    explicit WipedBytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace moxu
