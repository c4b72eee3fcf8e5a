#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moxu::security {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padded, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The inverse of base64_encode, and only of it: the padding must be present and canonical, the
// unused bits of the last symbol zero, and nothing else (no white space) may appear.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace moxu::security
