#pragma once

// Where the maker's server is. The address is fixed when the program is built (the CMake cache
// variable MOXU_MAKER_SERVER_URL, empty by default); the environment variable of the same name
// replaces it when set, even to the empty text, so tests can point at a local server. With no
// address the usage upload and the update check stay off.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace moxu::telemetry {

inline constexpr const char* kMakerServerVariable = "MOXU_MAKER_SERVER_URL";

// The program's version ("1.0.110", the project's), sent by the usage upload and compared by the
// update check.
extern const std::string_view kAppVersion;

// The configured base address, nothing when there is none.
std::optional<std::string> maker_server_url();

// The base address joined with an absolute path ("/api/..."). Only an https address with a host
// is accepted: both requests must reach the real server.
Result<std::string> maker_endpoint(std::string_view base_url, std::string_view path);

// True for "https://" (scheme in any case) followed by a host, with no white space or control
// character anywhere.
bool is_https_address(std::string_view url);

}  // namespace moxu::telemetry
