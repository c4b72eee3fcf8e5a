#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace moxu {

// Which detections run; the callers fill these from the clipboard_smart_* settings.
struct SmartDetectFlags {
    bool enabled = true;
    bool urls = true;
    bool emails = true;
    bool phones = true;
    bool colors = true;
    bool codes = true;
    bool national_id = true;
    bool json = true;
};

// The tray menu indexes its per-kind tables by these values.
enum class ContentKind : uint8_t { Url = 0, Email = 1, Phone = 2, Color = 3, Code = 4, NationalId = 5, Json = 6, Plain = 7 };

enum class ActionKind : uint8_t {
    OpenUrl = 0,
    CopyDomain = 1,
    OpenEmail = 2,
    CopyUsername = 3,
    CopyDigits = 4,
    CopyHex = 5,
    CopyRgb = 6,
    FormatJson = 7,
    MinifyJson = 8,
    Copy = 9,
};

struct SmartAction {
    std::string label;  // pictogram, blank, fixed English text
    ActionKind kind;
    bool operator==(const SmartAction&) const = default;
};

// One to three actions, always ending with Copy.
struct ClipboardAnalysis {
    ContentKind kind = ContentKind::Plain;
    std::vector<SmartAction> actions;
};

// The name the tray menu's usage counters give an action: "url", "email", "phone", "color",
// "json" or "plain".
std::string_view usage_category(ActionKind kind);

// Opens a target with the user's default handler; the platform supplies it.
using ShellOpen = std::function<Status(const std::string& target)>;

class ClipboardAnalyzer {
public:
    // Classifies the text; never fails.
    static ClipboardAnalysis analyze(std::string_view text, const SmartDetectFlags& flags);
    // Carries out OpenUrl and OpenEmail through `shell_open` (its error is dropped) and gives
    // true; every other kind does nothing and gives false.
    static bool open_action(ActionKind kind, std::string_view text, const ShellOpen& shell_open);
    // The derived text of a copying action; none for the opening actions or when the text
    // does not give one.
    static std::optional<std::string> transform(ActionKind kind, std::string_view text);
};

// Host part of a web address: leading "https://", "http://" and "www." (in that order, each
// as often as it repeats, case-sensitive) go, then everything from the first "/" and the
// first "?"; none unless what remains holds a ".".
std::optional<std::string> extract_domain(std::string_view text);
// "#RRGGBB" in upper case from "#rgb", "#rrggbb" or "#rrggbbaa" (trimmed); none otherwise.
std::optional<std::string> normalize_hex_color(std::string_view text);
// "rgb(r, g, b)" in decimal; none when the colour does not normalise or is not hexadecimal.
std::optional<std::string> hex_to_rgb(std::string_view text);

}  // namespace moxu
