// The phone link's messages: the writer byte for byte, the reader's accepted and refused forms,
// and the text-payload rule.

#include <gtest/gtest.h>

#include "core/log.h"
#include "phone_link/message.h"

namespace moxu {
namespace {

// Seconds count from 1970-01-01T00:00:00Z and may be negative, so at(-1) is the last second of
// 1969. The nanoseconds are added on top, so at(kT, 500'000'000) is half a second after kT.
UtcTime at(int64_t seconds, uint32_t nanos = 0) { return UtcTime{seconds, nanos}; }
// 2026-03-01T10:20:30Z
constexpr int64_t kT = 1772360430;

// The defaults are the time kT and no ids, so a case names only what it varies. An id left out
// here stays an empty optional, which the writer prints as null.
Message message(MessageType type, MessagePayload payload, UtcTime t = at(kT), std::optional<std::string> id = {},
                std::optional<std::string> device = {}) {
    Message m;
    m.type = type;
    m.payload = std::move(payload);
    m.timestamp = t;
    m.message_id = std::move(id);
    m.device_id = std::move(device);
    return m;
}

// Whole strings are compared, so key order, the lack of white space between tokens and the exact
// escapes are all fixed by this test. Any change to the writer's layout shows up here, even one
// that a JSON parser would read the same way.
TEST(MessageWriter, WritesEveryKeyInOrderWithExactEscapes) {
    struct Case {
        const char* name;
        Message m;
        std::string json;
    };
    // The shared end of the expected texts. Absent ids are written as null keys, not left out, so
    // a message without ids still has all five keys.
    const std::string tail = R"("timestamp":"2026-03-01T10:20:30Z","message_id":null,"device_id":null})";
    // In the raw strings a backslash stays a backslash, so \n there means the two characters of
    // the escape. The DEL case needs an ordinary literal instead, because \x7f has to become one
    // byte. The control-character payload passes its length, 4, because it starts with a NUL:
    // built from the pointer alone, the string would be empty.
    const Case cases[] = {
        {"plain text", message(MessageType::ClipboardSync, MessagePayload::text("abc")),
         R"({"type":"clipboard_sync","payload":"abc",)" + tail},
        {"quote, backslash, line break", message(MessageType::ClipboardSync, MessagePayload::text("a\nb\"c\\")),
         R"({"type":"clipboard_sync","payload":"a\nb\"c\\",)" + tail},
        {"short escapes", message(MessageType::NoteSync, MessagePayload::text("\b\t\n\f\r")),
         R"({"type":"note_sync","payload":"\b\t\n\f\r",)" + tail},
        {"other controls as lowercase \\u", message(MessageType::NoteSync, MessagePayload::text(std::string("\x00\x01\x1b\x1f", 4))),
         R"({"type":"note_sync","payload":"\u0000\u0001\u001b\u001f",)" + tail},
        {"non-ASCII, slash and DEL unchanged", message(MessageType::Error, MessagePayload::text("ção/😀\x7f")),
         "{\"type\":\"error\",\"payload\":\"ção/😀\x7f\"," + tail},
        {"binary", message(MessageType::StatusUpdate, MessagePayload::binary({0, 255})),
         R"({"type":"status_update","payload":[0,255],)" + tail},
        {"empty binary", message(MessageType::StatusUpdate, MessagePayload::binary({})),
         R"({"type":"status_update","payload":[],)" + tail},
        {"empty", message(MessageType::Disconnect, MessagePayload::empty()), R"({"type":"disconnect","payload":null,)" + tail},
        {"json kept in its order", message(MessageType::HandshakeAck, MessagePayload::json(nlohmann::ordered_json::parse(R"({"z":1,"a":[true,null]})"))),
         R"({"type":"handshake_ack","payload":{"z":1,"a":[true,null]},)" + tail},
        {"ids", message(MessageType::Heartbeat, MessagePayload::text(""), at(kT), "m-1", "d\"2"),
         R"({"type":"heartbeat","payload":"","timestamp":"2026-03-01T10:20:30Z","message_id":"m-1","device_id":"d\"2"})"},
        {"handshake", message(MessageType::Handshake, MessagePayload::empty()), R"({"type":"handshake","payload":null,)" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto json = serialize_message(c.m);
        // The result is dereferenced on the next line, so a failed write has to leave the test
        // here.
        ASSERT_TRUE(json) << json.error().render();
        EXPECT_EQ(*json, c.json);
    }
}

// The fraction takes the shortest group of three digits that holds the value exactly, and none
// when it is zero. 250'000'000 fits milliseconds and gives .250 with its zero kept; 123'456'700
// has 700 ns beyond the microseconds, so it needs all nine digits and gives .123456700.
TEST(MessageWriter, TimestampFractionHasZeroThreeSixOrNineDigits) {
    struct Case {
        uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2026-03-01T10:20:30Z"},
        {250'000'000, "2026-03-01T10:20:30.250Z"},
        {1'000'000, "2026-03-01T10:20:30.001Z"},
        {123'456'000, "2026-03-01T10:20:30.123456Z"},
        {123'456'700, "2026-03-01T10:20:30.123456700Z"},
        {1, "2026-03-01T10:20:30.000000001Z"},
        {999'999'999, "2026-03-01T10:20:30.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto json = serialize_message(message(MessageType::Heartbeat, MessagePayload::empty(), at(kT, c.nanos)));
        ASSERT_TRUE(json);
        // The search text runs from the key to the closing quote, so a value with extra digits or
        // another suffix would not match.
        EXPECT_NE(json->find(std::string("\"timestamp\":\"") + c.text + "\""), std::string::npos) << *json;
    }
    // The epoch and a date before it.
    EXPECT_NE(serialize_message(message(MessageType::Heartbeat, MessagePayload::empty(), at(0)))->find("1970-01-01T00:00:00Z"),
              std::string::npos);
    // Times before 1970 need division that rounds down: -1 second is day -1 at second 86399, which
    // is 23:59:59 on 31 December 1969. Rounding toward zero would give day 0 with a negative
    // second.
    EXPECT_NE(serialize_message(message(MessageType::Heartbeat, MessagePayload::empty(), at(-1)))->find("1969-12-31T23:59:59Z"),
              std::string::npos);
}

// The byte 0xff cannot occur in UTF-8. The writer has to report it as an error result, neither
// replacing the byte nor letting an exception out to the caller.
TEST(MessageWriter, TextThatIsNotUtf8IsASerializeError) {
    auto json = serialize_message(message(MessageType::ClipboardSync, MessagePayload::text("ab\xff")));
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().message(), "Failed to serialize message");
}

// The nanoseconds 123'456'789 need all nine digits, so any precision lost on the way would break
// the equality. The payload is text because a JSON string reads back as text, whereas an array or
// null reads back as a json payload, whatever kind it was written from.
TEST(MessageWriter, WrittenMessagesReadBackEqual) {
    const Message m = message(MessageType::ClipboardSync, MessagePayload::text("héllo\n\"x\""), at(kT, 123'456'789), "id", "dev");
    auto json = serialize_message(m);
    ASSERT_TRUE(json);
    auto back = parse_message(*json);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, m);
}

// A JSON string becomes a text payload and the other values here become json payloads, including
// null and an array of byte-sized numbers. The reader does not turn these back into the empty or
// binary kinds the writer may have started from.
TEST(MessageReader, AcceptedForms) {
    using ojson = nlohmann::ordered_json;
    struct Case {
        const char* name;
        std::string text;
        MessageType type;
        MessagePayload payload;
        UtcTime time;
        std::optional<std::string> message_id;
        std::optional<std::string> device_id;
    };
    // Offsets are taken off to reach UTC: 12:20:30+02:00 is 10:20:30Z, 05:50:30.5-04:30 is
    // 10:20:30.5Z, and 00:20:30+14:00 on 2 March falls back to 10:20:30Z on 1 March. In the array
    // form position replaces the key names, in the order type, payload, timestamp, message id,
    // device id, and the last two may be missing. Repeated keys are tolerated outside the five
    // known top-level fields; inside a payload the last value wins, so {"type":1,"type":2} is kept
    // as {"type":2}.
    const Case cases[] = {
        {"plain", R"({"type":"clipboard_sync","payload":"hello","timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::ClipboardSync, MessagePayload::text("hello"), at(kT), {}, {}},
        {"object payload", R"({"type":"clipboard_sync","payload":{"text":"hello"},"timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::ClipboardSync, MessagePayload::json(ojson::parse(R"({"text":"hello"})")), at(kT), {}, {}},
        {"null payload", R"({"type":"status_update","payload":null,"timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::StatusUpdate, MessagePayload::json(nullptr), at(kT), {}, {}},
        {"byte array stays json", R"({"type":"status_update","payload":[104,105],"timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::StatusUpdate, MessagePayload::json(ojson::parse("[104,105]")), at(kT), {}, {}},
        {"positive offset", R"({"type":"note_sync","payload":"n","timestamp":"2026-03-01T12:20:30+02:00"})",
         MessageType::NoteSync, MessagePayload::text("n"), at(kT), {}, {}},
        {"negative offset and fraction", R"({"type":"note_sync","payload":"n","timestamp":"2026-03-01T05:50:30.5-04:30"})",
         MessageType::NoteSync, MessagePayload::text("n"), at(kT, 500'000'000), {}, {}},
        {"offset across midnight", R"({"type":"note_sync","payload":"n","timestamp":"2026-03-02T00:20:30+14:00"})",
         MessageType::NoteSync, MessagePayload::text("n"), at(kT), {}, {}},
        {"ids and nulls", R"({"type":"error","payload":"e","timestamp":"2026-03-01T10:20:30Z","message_id":"m","device_id":null})",
         MessageType::Error, MessagePayload::text("e"), at(kT), "m", {}},
        {"any key order, extra keys of any kind, white space",
         " \n{\"seq\":5,\"device_id\":\"d\",\"x\":{\"type\":1},\"timestamp\":\"2026-03-01T10:20:30Z\",\"payload\":\"p\",\"type\":\"heartbeat\"}\t",
         MessageType::Heartbeat, MessagePayload::text("p"), at(kT), {}, "d"},
        {"one-key type object", R"({"type":{"disconnect":null},"payload":"p","timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::Disconnect, MessagePayload::text("p"), at(kT), {}, {}},
        {"array of three", R"(["handshake","p","2026-03-01T10:20:30Z"])", MessageType::Handshake, MessagePayload::text("p"),
         at(kT), {}, {}},
        {"array of five", R"(["handshake_ack",{"a":1},"2026-03-01T10:20:30Z","m","d"])", MessageType::HandshakeAck,
         MessagePayload::json(ojson::parse(R"({"a":1})")), at(kT), "m", "d"},
        {"duplicate unknown key is fine", R"({"seq":1,"seq":2,"type":"heartbeat","payload":"p","timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::Heartbeat, MessagePayload::text("p"), at(kT), {}, {}},
        {"nested object may repeat a field name", R"({"type":"note_sync","payload":{"type":1,"type":2},"timestamp":"2026-03-01T10:20:30Z"})",
         MessageType::NoteSync, MessagePayload::json(ojson::parse(R"({"type":2})")), at(kT), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = parse_message(c.text);
        ASSERT_TRUE(m) << m.error().render();
        // The fields are compared one at a time so that a failure names the field that differs.
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->payload, c.payload);
        EXPECT_EQ(m->timestamp, c.time);
        EXPECT_EQ(m->message_id, c.message_id);
        EXPECT_EQ(m->device_id, c.device_id);
    }
}

TEST(MessageReader, RefusedForms) {
    // Without braces or outer commas, this piece can be placed in an object once, or twice for the
    // repeated timestamp case.
    const std::string ts = R"("timestamp":"2026-03-01T10:20:30Z")";
    // A known field may appear once only: a repeat is refused even when both values are equal, or
    // when the first is null. Type names must match the JSON name exactly, so another letter case,
    // a space or the log name fails. The object form of a type takes exactly one key, and its
    // value must be null. For the timestamp, 30 February is refused although its digits are well
    // formed, and so is the right number of seconds given as a JSON number.
    const std::string refused[] = {
        "not json",
        "",
        R"("clipboard_sync")",
        R"({"payload":"p",)" + ts + "}",                                   // no type
        R"({"type":"clipboard_sync",)" + ts + "}",                          // no payload
        R"({"type":"clipboard_sync","payload":"p"})",                       // no timestamp
        R"({"type":"Clipboard_Sync","payload":"p",)" + ts + "}",            // letter case
        R"({"type":"ping","payload":"p",)" + ts + "}",                      // unknown name
        R"({"type":"ClipboardSync","payload":"p",)" + ts + "}",             // the log name
        R"({"type":"clipboard sync","payload":"p",)" + ts + "}",
        R"({"type":2,"payload":"p",)" + ts + "}",                           // a number
        R"({"type":null,"payload":"p",)" + ts + "}",
        R"({"type":{"clipboard_sync":1},"payload":"p",)" + ts + "}",        // one-key object, not null
        R"({"type":{"clipboard_sync":null,"x":null},"payload":"p",)" + ts + "}",
        R"({"type":{"ping":null},"payload":"p",)" + ts + "}",
        R"({"type":"clipboard_sync","type":"clipboard_sync","payload":"p",)" + ts + "}",  // duplicate
        R"({"type":"clipboard_sync","payload":"p","payload":"q",)" + ts + "}",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + "," + ts + "}",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + R"(,"message_id":null,"message_id":"x"})",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + R"(,"device_id":"a","device_id":"b"})",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + "}x",           // trailing letter
        R"({"type":"clipboard_sync","payload":"p",)" + ts + "}{}",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + "",             // unterminated
        R"({"type":"clipboard_sync","payload":"p","timestamp":"2026-03-01 10:20:30"})",   // no offset
        R"({"type":"clipboard_sync","payload":"p","timestamp":"2026-02-30T10:20:30Z"})",  // no such day
        R"({"type":"clipboard_sync","payload":"p","timestamp":1772360430})",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + R"(,"message_id":5})",
        R"({"type":"clipboard_sync","payload":"p",)" + ts + R"(,"device_id":["d"]})",
        R"(["clipboard_sync","p"])",                                         // array too short
        R"(["clipboard_sync","p","2026-03-01T10:20:30Z","m","d","x"])",      // too long
        R"([1,"p","2026-03-01T10:20:30Z"])",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        auto m = parse_message(text);
        ASSERT_FALSE(m);
        // The outer message is the same fixed sentence whatever went wrong. The particular reason
        // is in the cause, which therefore has to be there.
        EXPECT_EQ(m.error().message(), "Failed to deserialize Message");
        ASSERT_NE(m.error().cause(), nullptr);
    }
}

// Clipboard texts may be private, and errors may end up in logs. The three texts fail at different
// stages: a bad timestamp after a good payload, an unknown type name, and a syntax error right
// after the secret, where a JSON parser's own error text tends to quote what it last read.
TEST(MessageReader, ErrorCausesNeverQuoteTheText) {
    const std::string secret = "my-bank-password";
    const std::string texts[] = {
        "{\"type\":\"clipboard_sync\",\"payload\":\"" + secret + "\",\"timestamp\":\"x\"}",
        "{\"type\":\"" + secret + "\",\"payload\":\"p\",\"timestamp\":\"2026-03-01T10:20:30Z\"}",
        "{\"payload\":\"" + secret + "\" oops",
    };
    for (const auto& t : texts) {
        auto m = parse_message(t);
        ASSERT_FALSE(m);
        // The rendered error is searched, not message(), which is a fixed sentence. Looking for a
        // part of the secret also catches a quote that was cut short at its front.
        EXPECT_EQ(m.error().render().find("password"), std::string::npos) << m.error().render();
    }
}

TEST(MessageReader, NestingIsLimitedAndBigObjectsReadInLinearTime) {
    // The payload key comes last and is left open, so each case appends its own payload and the
    // closing brace.
    const std::string head = R"({"type":"status_update","timestamp":"2026-03-01T10:20:30Z","payload":)";
    // The message object itself is the first level.
    const auto nested = [&](size_t levels) {
        // Builds empty arrays inside each other: nested(2) has the payload [[]].
        return head + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 63 arrays inside the message object make 64 levels, the deepest form accepted. One array
    // more makes 65 and is refused.
    EXPECT_TRUE(parse_message(nested(63)));
    // The 100000 case checks that far deeper input also ends in an ordinary error. A reader that
    // followed the nesting all the way down by recursion could run out of stack first.
    for (size_t levels : {64u, 100000u}) {
        auto m = parse_message(nested(levels));
        ASSERT_FALSE(m) << levels;
        EXPECT_EQ(m.error().message(), "Failed to deserialize Message");
    }

    // 200,000 distinct members took minutes when each key was looked up in the ordered object.
    std::string members;
    // Gives "k0":0,"k1":1 and so on, with a comma before each member but the first.
    for (int i = 0; i < 200000; ++i) members += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    // The payload ends with a second k7. Its later value replaces the first one without adding a
    // member, so the size stays 200000 and k7 reads "last".
    auto m = parse_message(head + "{" + members + R"(,"k7":"last"}})");
    ASSERT_TRUE(m) << m.error().render();
    const auto* json = std::get_if<MessagePayload::Json>(&m->payload.value());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->value.size(), 200000u);
    // The object is const here, and indexing a const JSON object with a key it lacks is undefined,
    // so this relies on k7 being in the input.
    EXPECT_EQ(json->value["k7"], "last");
    EXPECT_EQ(json->value.begin().key(), "k0");
}

TEST(MessageReader, ByteOrderMarkIsRefused) {
    const std::string text = R"({"type":"heartbeat","payload":"p","timestamp":"2026-03-01T10:20:30Z"})";
    // The same text is accepted first, with white space on both sides, so the refusal below can
    // only come from the three bytes put in front.
    ASSERT_TRUE(parse_message(" \n" + text + "\t "));
    // These bytes are U+FEFF in UTF-8. The JSON library's own parser skips them at the start of
    // its input, so refusing them is a rule of this reader and not of the library.
    auto m = parse_message("\xEF\xBB\xBF" + text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "Failed to deserialize Message");
}

TEST(MessageReader, LogsLengthAndTypeOnly) {
    // The capture has to exist before the parse, or the lines written during it would be missed.
    log::Capture logs;
    const std::string text = R"({"type":"note_sync","payload":"secret","timestamp":"2026-03-01T10:20:30Z"})";
    ASSERT_TRUE(parse_message(text));
    // With debug logging off the two lines are not there to count. The check for the payload's
    // text below holds at either setting.
    if (log::enabled(log::Level::debug)) {
        EXPECT_EQ(logs.count(log::Level::debug, "📥 Parsing message: " + std::to_string(text.size()) + " chars"), 1u);
        EXPECT_EQ(logs.count(log::Level::debug, "✅ Message parsed: type=NoteSync"), 1u);
    }
    EXPECT_FALSE(logs.contains("secret"));
}

// ClipboardSync, NoteSync and Error need a text payload, and an empty text counts as one. The
// other five types pass here with whatever payload kind they carry. Reading and validating are
// separate steps: parse_message accepts a clipboard_sync whose payload is {"text":"hello"}, and it
// is this rule that turns it down.
TEST(MessageValidation, TextPayloadRule) {
    struct Case {
        MessageType type;
        MessagePayload payload;
        const char* error;  // nullptr: passes
    };
    const Case cases[] = {
        {MessageType::ClipboardSync, MessagePayload::text("x"), nullptr},
        {MessageType::ClipboardSync, MessagePayload::text(""), nullptr},
        {MessageType::ClipboardSync, MessagePayload::json(nlohmann::ordered_json::parse(R"({"text":"hello"})")),
         "ClipboardSync message should have text payload"},
        {MessageType::ClipboardSync, MessagePayload::json(nullptr), "ClipboardSync message should have text payload"},
        {MessageType::NoteSync, MessagePayload::json(5), "NoteSync message should have text payload"},
        {MessageType::Error, MessagePayload::binary({1}), "Error message should have text payload"},
        {MessageType::Error, MessagePayload::empty(), "Error message should have text payload"},
        {MessageType::StatusUpdate, MessagePayload::json(nullptr), nullptr},
        {MessageType::Heartbeat, MessagePayload::empty(), nullptr},
        {MessageType::Disconnect, MessagePayload::json(nlohmann::ordered_json::array()), nullptr},
        {MessageType::Handshake, MessagePayload::binary({}), nullptr},
        {MessageType::HandshakeAck, MessagePayload::text("t"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(log_name(c.type));
        auto st = validate_message(message(c.type, c.payload));
        // A null error text marks a case that must pass, so it has to be tested before it is
        // compared with a message.
        if (c.error == nullptr) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

// What counts is the kind of payload, not what it holds. A JSON string "a" stored as json and the
// byte 97, the letter a, stored as binary both give no text.
TEST(MessagePayloadText, OnlyTextGivesText) {
    EXPECT_EQ(MessagePayload::text("a").as_text(), std::optional<std::string>("a"));
    EXPECT_EQ(MessagePayload::json("a").as_text(), std::nullopt);
    EXPECT_EQ(MessagePayload::empty().as_text(), std::nullopt);
    EXPECT_EQ(MessagePayload::binary({97}).as_text(), std::nullopt);
}

// Each type has two names: the JSON name is used in the messages themselves, the log name in log
// lines and validation errors. Only the JSON name can be turned back into a type, so a new type
// needs an entry in both directions.
TEST(MessageTypeNames, JsonAndLogNames) {
    const std::pair<MessageType, std::pair<const char*, const char*>> names[] = {
        {MessageType::Handshake, {"handshake", "Handshake"}},
        {MessageType::HandshakeAck, {"handshake_ack", "HandshakeAck"}},
        {MessageType::ClipboardSync, {"clipboard_sync", "ClipboardSync"}},
        {MessageType::NoteSync, {"note_sync", "NoteSync"}},
        {MessageType::StatusUpdate, {"status_update", "StatusUpdate"}},
        {MessageType::Heartbeat, {"heartbeat", "Heartbeat"}},
        {MessageType::Disconnect, {"disconnect", "Disconnect"}},
        {MessageType::Error, {"error", "Error"}},
    };
    for (const auto& [type, n] : names) {
        EXPECT_EQ(json_name(type), n.first);
        EXPECT_EQ(log_name(type), n.second);
        EXPECT_EQ(message_type_from_json_name(n.first), type);
    }
    // The match is case-sensitive, so a log name is not taken for its JSON counterpart.
    EXPECT_EQ(message_type_from_json_name("Heartbeat"), std::nullopt);
}

}  // namespace
}  // namespace moxu
