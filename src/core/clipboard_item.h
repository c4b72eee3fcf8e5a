#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moxu {

// One clipboard history entry as it travels between the controller, the repository, the cache,
// the windows and the exports. A database row's identity is its row id, carried beside the item.
struct ClipboardItem {
    std::string id;  // random UUID v4 of a new in-memory item; empty for one read from the history
    std::string preview;
    std::string source;  // "Windows", "OCR" or "Android"; imported entries keep their own label
    std::optional<std::string> text_content;
    int64_t created_at = 0;  // Unix seconds, UTC
    bool from_android = false;
    bool pinned = false;
    bool is_protected = false;  // the `protected` flag: shown masked

    // A fresh id, the preview of the text, now as creation time, from_android exactly when the
    // source is "Android", neither pinned nor protected.
    static ClipboardItem create(std::optional<std::string> text, std::string source);
};

// One line: line feeds become blanks, carriage returns go; at most 100 characters, then "...".
std::string clipboard_preview(std::string_view text);

// What a protected entry shows in place of its text. It reveals nothing of the text, not even
// its length.
std::string mask_protected_text(std::string_view text);

// Number of Unicode scalar values in UTF-8 text (each byte of a broken sequence counts as one).
size_t utf8_length(std::string_view text);
// The first `chars` characters of the text, counted as utf8_length counts them.
std::string_view utf8_prefix(std::string_view text, size_t chars);

}  // namespace moxu

namespace moxu {

// One entry of the JSON backup of the clipboard history.
struct ExportItem {
    int64_t id = 0;  // row id at export; not used by the import
    std::string text;
    std::string source;
    std::string timestamp;  // RFC 3339
    bool pinned = false;
    bool is_protected = false;  // "protected" in the document; older files lack it
    bool operator==(const ExportItem&) const = default;
};

}  // namespace moxu
