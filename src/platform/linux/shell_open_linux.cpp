#include <gio/gio.h>

#include <array>
#include <memory>
#include <string>

#include "core/clipboard_item.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/shell_open.h"

namespace moxu::platform {
namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (g_ascii_tolower(text[i]) != prefix[i]) return false;
    }
    return true;
}

bool is_alnum(char c) { return g_ascii_isalnum(c) != 0; }

// Bytes that may stand in a URI as they are; everything else is percent-encoded.
bool is_uri_char(unsigned char c) {
    static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
    return (c < 0x80 && is_alnum(static_cast<char>(c))) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool has_control_or_blank(std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A host of letters, digits, hyphens and dots (an optional port after a colon), or a bracketed
// IPv6 literal; non-ASCII names arrive percent-encoded and are left to the browser.
bool valid_web_host(std::string_view authority) {
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return false;
    if (authority.front() == '[') return authority.find(']') != std::string_view::npos;
    std::string_view host = authority.substr(0, authority.find(':'));
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (const char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.' && c != '%' && static_cast<unsigned char>(c) < 0x80) return false;
    }
    return true;
}

bool valid_domain(std::string_view domain) {
    if (domain.empty() || domain.size() > 253 || domain.find('.') == std::string_view::npos) return false;
    size_t start = 0;
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string_view::npos) end = domain.size();
        const std::string_view label = domain.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            if (!is_alnum(c) && c != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

bool valid_local_part(std::string_view local) {
    static constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~-.";
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') return false;
    if (local.find("..") != std::string_view::npos) return false;
    for (const char c : local) {
        if (!is_alnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool is_unreserved(unsigned char c) {
    return (c < 0x80 && is_alnum(static_cast<char>(c))) || c == '-' || c == '.' || c == '_' || c == '~';
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

}  // namespace

Result<std::string> web_uri_from_text(std::string_view text) {
    const std::string_view t = trim_white_space(text);
    if (has_control_or_blank(t)) return fail("the text holds blanks or control characters");
    std::string uri;
    if (starts_with_ascii_ci(t, "www.")) uri = "https://" + std::string(t);
    else if (starts_with_ascii_ci(t, "http://") || starts_with_ascii_ci(t, "https://")) uri = std::string(t);
    else return fail("not an http or https address");
    const size_t authority_start = uri.find("://") + 3;
    const size_t authority_end = uri.find_first_of("/?#", authority_start);
    if (!valid_web_host(std::string_view(uri).substr(authority_start, authority_end - authority_start))) {
        return fail("the address has no valid host");
    }
    return percent_encode(uri, is_uri_char);
}

Result<std::string> mailto_uri_from_text(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (starts_with_ascii_ci(t, "mailto:")) t.remove_prefix(7);
    const size_t at = t.rfind('@');
    if (at == std::string_view::npos) return fail("not an e-mail address");
    const std::string_view local = t.substr(0, at);
    const std::string_view domain = t.substr(at + 1);
    if (!valid_local_part(local) || !valid_domain(domain)) return fail("not an e-mail address");
    // '?' and '&' are legal in an address but would start header fields in a mailto URI.
    return "mailto:" + percent_encode(local, is_unreserved) + "@" + std::string(domain);
}

Status shell_open(std::string_view uri) {
    const bool allowed = starts_with_ascii_ci(uri, "http://") || starts_with_ascii_ci(uri, "https://") ||
                         starts_with_ascii_ci(uri, "mailto:") || starts_with_ascii_ci(uri, "file:");
    if (!allowed || has_control_or_blank(uri)) return fail("Refused to open an address of this kind");
    GError* raw = nullptr;
    const std::string owned(uri);
    const gboolean launched = g_app_info_launch_default_for_uri(owned.c_str(), nullptr, &raw);
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!launched) return fail(std::string("Failed to open address: ") + (error ? error->message : "no handler"));
    return ok();
}

Status open_clipboard_target(std::string_view target) {
    const bool email = starts_with_ascii_ci(target, "mailto:");
    Result<std::string> uri = email ? mailto_uri_from_text(target) : web_uri_from_text(target);
    if (!uri) {
        LOG_WARN("Refused to open clipboard text ({} chars): {}", utf8_length(target), uri.error().message());
        return fail(uri.error());
    }
    return shell_open(*uri);
}

}  // namespace moxu::platform
