#pragma once

// The messages of the phone link after the handshake: their record, their compact JSON form as
// the program writes it, and the reader and check the message loop applies to what the phone
// sends. Heartbeats are not messages; the server answers those itself.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time_util.h"

namespace moxu {

enum class MessageType {
    Handshake,
    HandshakeAck,
    ClipboardSync,
    NoteSync,
    StatusUpdate,
    Heartbeat,
    Disconnect,
    Error,
};

// "clipboard_sync": the text written in "type".
std::string_view json_name(MessageType type);
// "ClipboardSync": the text log lines show.
std::string_view log_name(MessageType type);
// Exact match of a JSON name (case-sensitive).
std::optional<MessageType> message_type_from_json_name(std::string_view name);

// What a message carries. Its JSON form has no tag: a string reads as Text, anything else as
// Json; Binary and Empty are only ever written.
class MessagePayload {
public:
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Json {
        nlohmann::ordered_json value;
        bool operator==(const Json&) const = default;
    };
    struct Binary {
        std::vector<uint8_t> bytes;
        bool operator==(const Binary&) const = default;
    };
    struct Empty {
        bool operator==(const Empty&) const = default;
    };
    using Variant = std::variant<Text, Json, Binary, Empty>;

    MessagePayload() : value_(Empty{}) {}
    MessagePayload(Variant v) : value_(std::move(v)) {}
    static MessagePayload text(std::string t) { return MessagePayload(Text{std::move(t)}); }
    static MessagePayload json(nlohmann::ordered_json v) { return MessagePayload(Json{std::move(v)}); }
    static MessagePayload binary(std::vector<uint8_t> b) { return MessagePayload(Binary{std::move(b)}); }
    static MessagePayload empty() { return MessagePayload(Empty{}); }

    // A copy of the text when the payload is Text.
    std::optional<std::string> as_text() const;
    // Moves the text out for a caller that hands it on; the payload keeps nothing of it.
    std::optional<std::string> take_text();
    bool is_text() const { return std::holds_alternative<Text>(value_); }
    const Variant& value() const { return value_; }

    bool operator==(const MessagePayload&) const = default;

private:
    Variant value_;
};

struct Message {
    MessageType type = MessageType::Heartbeat;
    MessagePayload payload;
    UtcTime timestamp;
    std::optional<std::string> message_id;
    std::optional<std::string> device_id;

    bool operator==(const Message&) const = default;
};

// Compact JSON with the five keys always present, in the record's order. The only failure is
// text that is not valid UTF-8: "Failed to serialize message".
Result<std::string> serialize_message(const Message& message);

// One JSON object (or the array of its values in key order, three to five of them), white space
// around it allowed and nothing else. Unknown keys are skipped; one of the five keys given twice
// is an error. Every failure is "Failed to deserialize Message"; its causes never quote the text.
Result<Message> parse_message(std::string_view text);

// Clipboard, note and error messages must carry text.
Status validate_message(const Message& message);

}  // namespace moxu
