#include "clipboard/clipboard_analyzer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/text.h"

namespace moxu {
namespace {

constexpr size_t kMaxUrlBytes = 2048;   // a web address must be shorter
constexpr size_t kMaxEmailBytes = 253;  // an e-mail address may be this long
constexpr size_t kMinCodeBytes = 41;
// Deeper JSON is refused before parsing: writing it out again recurses once per level.
constexpr size_t kMaxJsonDepth = 128;

constexpr std::array<std::string_view, 16> kCodeMarkers = {
    "fn ", "def ", "function ", "class ", "import ", "var ", "let ", "const ",
    "return ", "if (", "for (", "while (", "=>", "->", "::", "{}",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

size_t count_digits(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), is_digit));
}

bool only_digits_and(std::string_view text, std::string_view allowed) {
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return is_digit(c) || allowed.find(c) != std::string_view::npos; });
}

SmartAction action(ActionKind kind, std::string_view label) { return SmartAction{std::string(label), kind}; }

SmartAction copy_action() { return action(ActionKind::Copy, "📋 Copy"); }

bool looks_like_url(std::string_view t) {
    return (starts_with_ignoring_ascii_case(t, "http://") || starts_with_ignoring_ascii_case(t, "https://") ||
            starts_with_ignoring_ascii_case(t, "www.")) &&
           t.find(' ') == std::string_view::npos && t.size() < kMaxUrlBytes;
}

bool looks_like_email(std::string_view t) {
    const size_t at = t.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    return t.substr(at + 1).find('.') != std::string_view::npos && t.size() <= kMaxEmailBytes &&
           t.find(' ') == std::string_view::npos;
}

bool looks_like_color(std::string_view t) {
    if (t.empty() || t.front() != '#') return false;
    std::string_view rest = t.substr(1);
    return (rest.size() == 3 || rest.size() == 6 || rest.size() == 8) &&
           std::all_of(rest.begin(), rest.end(), is_hex_digit);
}

bool looks_like_json(std::string_view t) {
    return (t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']');
}

bool looks_like_national_id(std::string_view t) {
    const size_t digits = count_digits(t);
    return digits >= 8 && digits <= 18 && only_digits_and(t, "-./");
}

bool looks_like_phone(std::string_view t) {
    const size_t digits = count_digits(t);
    return digits >= 7 && digits <= 15 && only_digits_and(t, " ()+-");
}

bool looks_like_code(std::string_view t) {
    if (t.size() < kMinCodeBytes || t.find('\n') == std::string_view::npos) return false;
    return std::any_of(kCodeMarkers.begin(), kCodeMarkers.end(),
                       [&](std::string_view m) { return t.find(m) != std::string_view::npos; });
}

// Nesting depth of brackets outside strings; enough to refuse what would recurse too deep.
bool nesting_within(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// One JSON value with only white space around it; objects come out ordered by key.
std::optional<nlohmann::json> parse_json_value(std::string_view text) {
    if (!nesting_within(text, kMaxJsonDepth)) return std::nullopt;
    // The parser would quietly skip a byte-order mark; it is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> dump_json(const nlohmann::json& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string_view usage_category(ActionKind kind) {
    switch (kind) {
        case ActionKind::OpenUrl:
        case ActionKind::CopyDomain: return "url";
        case ActionKind::OpenEmail:
        case ActionKind::CopyUsername: return "email";
        case ActionKind::CopyDigits: return "phone";
        case ActionKind::CopyHex:
        case ActionKind::CopyRgb: return "color";
        case ActionKind::FormatJson:
        case ActionKind::MinifyJson: return "json";
        case ActionKind::Copy: return "plain";
    }
    return "plain";
}

ClipboardAnalysis ClipboardAnalyzer::analyze(std::string_view text, const SmartDetectFlags& flags) {
    const std::string_view t = trim_white_space(text);
    if (!flags.enabled || t.empty()) return {ContentKind::Plain, {copy_action()}};

    if (flags.urls && looks_like_url(t)) {
        ClipboardAnalysis a{ContentKind::Url, {action(ActionKind::OpenUrl, "🌐 Open in browser")}};
        if (extract_domain(t)) a.actions.push_back(action(ActionKind::CopyDomain, "🔗 Copy domain"));
        a.actions.push_back(copy_action());
        return a;
    }
    if (flags.emails && looks_like_email(t)) {
        return {ContentKind::Email,
                {action(ActionKind::OpenEmail, "✉️ Open email client"),
                 action(ActionKind::CopyUsername, "👤 Copy username"), copy_action()}};
    }
    if (flags.colors && looks_like_color(t)) {
        ClipboardAnalysis a{ContentKind::Color, {action(ActionKind::CopyHex, "🎨 Copy HEX")}};
        if (hex_to_rgb(t)) a.actions.push_back(action(ActionKind::CopyRgb, "🖌️ Copy RGB"));
        a.actions.push_back(copy_action());
        return a;
    }
    if (flags.json && looks_like_json(t)) {
        return {ContentKind::Json,
                {action(ActionKind::FormatJson, "{ } Format JSON"), action(ActionKind::MinifyJson, "⬡ Minify JSON"),
                 copy_action()}};
    }
    if (flags.national_id && looks_like_national_id(t)) {
        return {ContentKind::NationalId, {action(ActionKind::CopyDigits, "🔢 Copy digits only"), copy_action()}};
    }
    if (flags.phones && looks_like_phone(t)) {
        return {ContentKind::Phone, {action(ActionKind::CopyDigits, "📞 Copy digits only"), copy_action()}};
    }
    if (flags.codes && looks_like_code(t)) return {ContentKind::Code, {copy_action()}};
    return {ContentKind::Plain, {copy_action()}};
}

bool ClipboardAnalyzer::open_action(ActionKind kind, std::string_view text, const ShellOpen& shell_open) {
    std::string target;
    if (kind == ActionKind::OpenUrl) target = std::string(text);
    else if (kind == ActionKind::OpenEmail)
        target = text.starts_with("mailto:") ? std::string(text) : "mailto:" + std::string(text);
    else return false;
    // Nothing to tell the user when the desktop cannot open it.
    if (shell_open) (void)shell_open(target);
    return true;
}

std::optional<std::string> ClipboardAnalyzer::transform(ActionKind kind, std::string_view text) {
    switch (kind) {
        case ActionKind::OpenUrl:
        case ActionKind::OpenEmail: return std::nullopt;
        case ActionKind::CopyDomain: return extract_domain(text);
        case ActionKind::CopyUsername: return std::string(text.substr(0, text.find('@')));
        case ActionKind::CopyDigits: {
            std::string digits;
            std::copy_if(text.begin(), text.end(), std::back_inserter(digits), is_digit);
            return digits;
        }
        case ActionKind::CopyHex: return normalize_hex_color(text);
        case ActionKind::CopyRgb: return hex_to_rgb(text);
        case ActionKind::FormatJson:
        case ActionKind::MinifyJson: {
            auto value = parse_json_value(text);
            if (!value) return std::nullopt;
            return dump_json(*value, kind == ActionKind::FormatJson ? 2 : -1);
        }
        case ActionKind::Copy: return std::string(text);
    }
    return std::nullopt;
}

std::optional<std::string> extract_domain(std::string_view text) {
    for (std::string_view prefix : {"https://", "http://", "www."})
        while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    text = text.substr(0, text.find('/'));
    text = text.substr(0, text.find('?'));
    if (text.find('.') == std::string_view::npos) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> normalize_hex_color(std::string_view text) {
    std::string_view t = trim_white_space(text);
    if (!t.starts_with('#')) return std::nullopt;
    t.remove_prefix(1);
    // Split into characters: the rest is not validated here, so it may hold any text.
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < t.size();) {
        const size_t end = next_char_boundary(t, i);
        chars.push_back(t.substr(i, end - i));
        i = end;
    }
    std::string out = "#";
    if (chars.size() == 3) {
        for (auto c : chars) {
            out += c;
            out += c;
        }
    } else if (chars.size() == 6 || chars.size() == 8) {
        for (size_t i = 0; i < 6; ++i) out += chars[i];
    } else {
        return std::nullopt;
    }
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<std::string> hex_to_rgb(std::string_view text) {
    auto hex = normalize_hex_color(text);
    if (!hex || hex->size() != 7) return std::nullopt;
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        const char hi = (*hex)[1 + 2 * i], lo = (*hex)[2 + 2 * i];
        if (!is_hex_digit(hi) || !is_hex_digit(lo)) return std::nullopt;
        const auto value = [](char c) { return is_digit(c) ? c - '0' : (c & ~0x20) - 'A' + 10; };
        parts[i] = value(hi) * 16 + value(lo);
    }
    return "rgb(" + std::to_string(parts[0]) + ", " + std::to_string(parts[1]) + ", " + std::to_string(parts[2]) + ")";
}

}  // namespace moxu
