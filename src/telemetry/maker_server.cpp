/*
 * Picks the server's base address, tests addresses for https and joins a base with a path.
 * maker_endpoint applies is_https_address itself, so a caller can pass it the result of
 * maker_server_url unchecked.
 */
#include "telemetry/maker_server.h"

#include <cstdlib>

#ifndef MOXU_MAKER_SERVER_URL
#define MOXU_MAKER_SERVER_URL ""
#endif

namespace moxu::telemetry {

const std::string_view kAppVersion = MOXU_APP_VERSION;

std::optional<std::string> maker_server_url() {
    const char* from_env = std::getenv(kMakerServerVariable);
    std::string url = from_env != nullptr ? std::string(from_env) : std::string(MOXU_MAKER_SERVER_URL);
    if (url.empty()) return std::nullopt;
    return url;
}

bool is_https_address(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    // Unsigned, because a byte from 0x80 up would be negative as a signed char and fail the
    // comparison with 0x20.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) return false;
    }
    // The authority must name a host: not empty and not just user information or a port.
    const std::string_view rest = url.substr(kScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                                       ? 0
                                                       : authority.rfind('@') + 1);
    return !host.empty() && host[0] != ':';
}

Result<std::string> maker_endpoint(std::string_view base_url, std::string_view path) {
    if (!is_https_address(base_url)) return fail("The maker's server address is not an https address");
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += path;
    return url;
}

}  // namespace moxu::telemetry
