/*
 * Writes messages as compact JSON, reads them back, and checks that certain types carry text.
 * Writing appends to one string in a fixed key order. Reading lets a SAX builder make an ordered
 * document, spreads its members or array elements over five slots indexed by Field, and converts
 * the slots one by one. Parsing does not apply validate_message: a clipboard message with an
 * object as payload parses well and is refused only by that separate check.
 */
#include "phone_link/message.h"

#include <array>
#include <bitset>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/wiped.h"

namespace moxu {

namespace {

using ojson = nlohmann::ordered_json;

struct TypeNames {
    MessageType type;
    std::string_view json;
    std::string_view log;
};

// Rows must stand in the order of the MessageType enumerators, because json_name and log_name use
// the enumerator's value as the index: ClipboardSync is 2 and so must be the third row. A new type
// needs its row at the matching place.
constexpr std::array<TypeNames, 8> kTypes{{
    {MessageType::Handshake, "handshake", "Handshake"},
    {MessageType::HandshakeAck, "handshake_ack", "HandshakeAck"},
    {MessageType::ClipboardSync, "clipboard_sync", "ClipboardSync"},
    {MessageType::NoteSync, "note_sync", "NoteSync"},
    {MessageType::StatusUpdate, "status_update", "StatusUpdate"},
    {MessageType::Heartbeat, "heartbeat", "Heartbeat"},
    {MessageType::Disconnect, "disconnect", "Disconnect"},
    {MessageType::Error, "error", "Error"},
}};

// The standard JSON escaping: quote, backslash and control characters; everything else,
// non-ASCII included, as it is. Text that is not UTF-8 makes the writer throw.
void append_string(std::string& out, std::string_view s) {
    out += ojson(std::string(s)).dump(-1, ' ', false, ojson::error_handler_t::strict);
}

// read_optional_text turns the null back into an empty optional, so an absent id survives writing
// and reading.
void append_optional(std::string& out, const std::optional<std::string>& s) {
    if (s) append_string(out, *s);
    else out += "null";
}

// The kind of payload is not always kept over a round trip. Bytes 1, 2, 255 are written as
// [1,2,255] and Empty as null, and both read back as Json; a Json payload that holds a plain
// string reads back as Text.
void append_payload(std::string& out, const MessagePayload& payload) {
    std::visit(
        [&out](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, MessagePayload::Text>) {
                append_string(out, p.text);
            } else if constexpr (std::is_same_v<T, MessagePayload::Json>) {
                out += p.value.dump(-1, ' ', false, ojson::error_handler_t::strict);
            } else if constexpr (std::is_same_v<T, MessagePayload::Binary>) {
                out += '[';
                for (size_t i = 0; i < p.bytes.size(); ++i) {
                    if (i) out += ',';
                    // to_string takes the byte as an integer, so the value 65 is written as 65 and
                    // not as the letter A.
                    out += std::to_string(p.bytes[i]);
                }
                out += ']';
            } else {
                out += "null";
            }
        },
        payload.value());
}

// --- reading ---------------------------------------------------------------------------------

enum Field : size_t { kType, kPayload, kTimestamp, kMessageId, kDeviceId, kFieldCount };
// The order must match Field, since field_index returns a position here that is used as a slot
// number. It is also the order of the array form, where element 0 is the type and element 3 the
// message id.
constexpr std::array<std::string_view, kFieldCount> kKeys{"type", "payload", "timestamp", "message_id", "device_id"};

std::optional<size_t> field_index(std::string_view key) {
    for (size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return i;
    return std::nullopt;
}

// The object form is tested for exactly one member before begin() is dereferenced, which an empty
// object would not allow. {} and {"error":1} therefore end at the last error, while
// {"nonsense":null} is an unknown type.
Result<MessageType> read_type(const ojson& v) {
    if (v.is_string()) {
        if (auto t = message_type_from_json_name(v.get_ref<const std::string&>())) return *t;
        return fail("unknown message type");
    }
    // The other spelling of a unit variant: {"clipboard_sync":null}.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        if (auto t = message_type_from_json_name(v.begin().key())) return *t;
        return fail("unknown message type");
    }
    return fail("\"type\" must be a message type name");
}

// Takes the value by copy or move so that a long text can be moved on into the payload. A null is
// a payload like any other and becomes Json, not Empty.
MessagePayload read_payload(ojson v) {
    if (v.is_string()) return MessagePayload::text(std::move(v.get_ref<std::string&>()));
    return MessagePayload::json(std::move(v));
}

Result<UtcTime> read_timestamp(const ojson& v) {
    if (!v.is_string()) return fail("\"timestamp\" must be an RFC 3339 date-time text");
    auto t = parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) return fail("\"timestamp\" is not an RFC 3339 date-time");
    return *t;
}

// Called only for a key that was given. An explicit null gives the same empty optional as leaving
// the key out; a number such as 7 is refused, not converted.
Result<std::optional<std::string>> read_optional_text(const ojson& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return fail(fmt::format("\"{}\" must be a string or null", key));
}

// All three required slots are checked before any is converted, so {"type":"x"} is reported as
// missing "payload" and not as an unknown type. The payload slot is moved from, so the array
// serves one call.
Result<Message> message_from_fields(std::array<std::optional<ojson>, kFieldCount>& fields) {
    for (size_t i : {size_t(kType), size_t(kPayload), size_t(kTimestamp)})
        if (!fields[i]) return fail(fmt::format("missing field \"{}\"", kKeys[i]));
    Message m;
    MOXU_TRY_ASSIGN(m.type, read_type(*fields[kType]));
    m.payload = read_payload(std::move(*fields[kPayload]));
    MOXU_TRY_ASSIGN(m.timestamp, read_timestamp(*fields[kTimestamp]));
    if (fields[kMessageId]) {
        MOXU_TRY_ASSIGN(m.message_id, read_optional_text(*fields[kMessageId], "message_id"));
    }
    if (fields[kDeviceId]) {
        MOXU_TRY_ASSIGN(m.device_id, read_optional_text(*fields[kDeviceId], "device_id"));
    }
    return m;
}

// Deeper documents are refused before they can cost memory: no message of the phone app nests
// anywhere near this.
constexpr size_t kMaxDepth = 64;

// Builds the document from SAX events. nlohmann's own DOM builder looks every key up in the
// ordered object, which makes an object of n members cost n² steps; here each object keeps a
// hash index of its keys. The last of two equal keys wins, as in nlohmann's DOM, except for
// the five message fields at the top, where a repeat is an error.
class MessageDomBuilder : public nlohmann::json_sax<ojson> {
public:
    ojson root;
    std::string error;

    bool null() override { return put(ojson(nullptr)); }
    bool boolean(bool v) override { return put(ojson(v)); }
    bool number_integer(number_integer_t v) override { return put(ojson(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(ojson(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(ojson(v)); }
    // The SAX interface lets a handler take over the string, so a long text is moved and not
    // copied.
    bool string(string_t& v) override { return put(ojson(std::move(v))); }
    bool binary(binary_t& v) override { return put(ojson(std::move(v))); }

    bool start_object(std::size_t) override { return open(ojson::object()); }
    bool start_array(std::size_t) override { return open(ojson::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // A stack of one means the key belongs to the root object. A member called "type" deeper
        // down is ordinary data and may repeat.
        if (stack_.size() == 1) {
            if (auto i = field_index(k)) {
                if (seen_.test(*i)) return stop("duplicate field");
                seen_.set(*i);
            }
        }
        // Through the vector underneath: the ordered map's own insert and lookup search.
        auto& members = static_cast<Members&>(f.node->get_ref<ojson::object_t&>());
        // The index holds positions, not pointers, because the vector moves its members when it
        // grows. A repeated key finds its old position: {"a":1,"b":2,"a":3} ends as a = 3, b = 2,
        // in that order. try_emplace copies the key, so k is still whole when the next line moves
        // it.
        auto [it, inserted] = f.index.try_emplace(k, members.size());
        if (inserted) members.emplace_back(std::move(k), nullptr);
        // The pointer holds until the vector grows. The next event takes it through slot(), before
        // another key of this object can add a member.
        f.pending = &members[it->second].second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        // nlohmann's message quotes the input; only the place is kept.
        if (error.empty()) error = fmt::format("syntax error at byte {}", position);
        return false;
    }

private:
    using Members = std::vector<std::pair<const std::string, ojson>>;
    // One open object or array. The node is not owned: it points into root, and stays valid
    // because the parent can grow only after this frame has been popped.
    struct Frame {
        ojson* node;
        ojson* pending = nullptr;  // the member value a key just named
        std::unordered_map<std::string, size_t> index;
    };

    // Finds the place for the next value: the root, a fresh element at the end of an array, or the
    // member the last key named. Taking the pending pointer also clears it, so each key receives
    // one value.
    ojson* slot() {
        if (stack_.empty()) return &root;
        Frame& f = stack_.back();
        if (f.node->is_array()) {
            f.node->push_back(nullptr);
            return &f.node->back();
        }
        return std::exchange(f.pending, nullptr);
    }
    bool put(ojson v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(ojson v) {
        // With 64 containers open, the 65th is refused here, before slot() adds anything to the
        // document.
        if (stack_.size() >= kMaxDepth) return stop(fmt::format("nested deeper than {} levels", kMaxDepth));
        ojson* target = slot();
        *target = std::move(v);
        // The frame must point at the stored container and not at v, which ends with this call;
        // later members are written through it.
        stack_.push_back(Frame{target});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    // The first message is kept, so a later report cannot replace the reason the parse ended.
    bool stop(std::string message) {
        if (error.empty()) error = std::move(message);
        return false;
    }

    std::vector<Frame> stack_;
    std::bitset<kFieldCount> seen_;
};

Result<Message> read_message(std::string_view text) {
    // Only white space may stand around the value; nlohmann would skip a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at byte 1");
    MessageDomBuilder builder;
    bool parsed = false;
    try {
        // The last argument demands the end of the input after the value, so {} {} is a syntax
        // error.
        parsed = ojson::sax_parse(text.begin(), text.end(), &builder, ojson::input_format_t::json, true);
    } catch (const ojson::exception& e) {
        // Syntax errors do not land here, since the builder's parse_error returns false instead of
        // throwing. Of an exception only the number is passed on, because its text could quote the
        // message.
        return fail(fmt::format("invalid JSON (error {})", e.id));
    }
    if (!parsed) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    ojson& root = builder.root;

    // An empty slot means the key was absent; a slot holding JSON null means it was given as null.
    // The check for missing fields rests on this difference.
    std::array<std::optional<ojson>, kFieldCount> fields;
    if (root.is_object()) {
        // The builder has already refused repeated message keys, so each slot is filled at most
        // once here.
        for (auto& [key, value] : root.items()) {
            if (auto i = field_index(key)) fields[*i] = std::move(value);
        }
    } else if (root.is_array()) {
        // Elements are matched to fields by position alone. Three of them leave both ids absent,
        // and a fourth is always the message id, so a device id on its own needs null before it.
        if (root.size() < 3 || root.size() > kFieldCount)
            return fail(fmt::format("expected 3 to 5 elements, found {}", root.size()));
        for (size_t i = 0; i < root.size(); ++i) fields[i] = std::move(root[i]);
    } else {
        return fail("expected a JSON object");
    }
    return message_from_fields(fields);
}

}  // namespace

std::string_view json_name(MessageType type) { return kTypes[static_cast<size_t>(type)].json; }

std::string_view log_name(MessageType type) { return kTypes[static_cast<size_t>(type)].log; }

std::optional<MessageType> message_type_from_json_name(std::string_view name) {
    for (const auto& t : kTypes)
        if (t.json == name) return t.type;
    return std::nullopt;
}

// Moving a short string may only copy its characters and leave them in the old object, hence the
// wipe of the source. The payload stays of the Text kind: is_text() is still true afterwards, and
// a second call returns a string rather than nullopt.
std::optional<std::string> MessagePayload::take_text() {
    auto* t = std::get_if<Text>(&value_);
    if (!t) return std::nullopt;
    std::string out = std::move(t->text);
    wipe_value(t->text);
    return out;
}

std::optional<std::string> MessagePayload::as_text() const {
    if (const auto* t = std::get_if<Text>(&value_)) return t->text;
    return std::nullopt;
}

// Braces and keys are literal text, so their order depends on no container. A default Message
// gives {"type":"heartbeat","payload":null,"timestamp":...,"message_id":null,"device_id":null}.
// When a text is refused halfway, the partial string is dropped and only the error returned.
Result<std::string> serialize_message(const Message& m) {
    std::string out;
    try {
        out += R"({"type":)";
        append_string(out, json_name(m.type));
        out += R"(,"payload":)";
        append_payload(out, m.payload);
        out += R"(,"timestamp":)";
        append_string(out, format_rfc3339(m.timestamp));
        out += R"(,"message_id":)";
        append_optional(out, m.message_id);
        out += R"(,"device_id":)";
        append_optional(out, m.device_id);
        out += '}';
    } catch (const ojson::exception& e) {
        return fail(Error(fmt::format("invalid text (JSON error {})", e.id)).context("Failed to serialize message"));
    }
    return out;
}

// The log gets the length in bytes and the type, never the content, which may be clipboard text or
// a note.
Result<Message> parse_message(std::string_view text) {
    LOG_DEBUG("📥 Parsing message: {} chars", text.size());
    auto m = read_message(text);
    if (!m) return fail(std::move(m).error().context("Failed to deserialize Message"));
    LOG_DEBUG("✅ Message parsed: type={}", log_name(m->type));
    return m;
}

// Only the kind of payload is tested, so an empty string passes. The types under default accept
// any payload, Empty included.
Status validate_message(const Message& m) {
    switch (m.type) {
        case MessageType::ClipboardSync:
        case MessageType::NoteSync:
        case MessageType::Error:
            if (!m.payload.is_text()) return fail(fmt::format("{} message should have text payload", log_name(m.type)));
            return ok();
        default:
            return ok();
    }
}

}  // namespace moxu
