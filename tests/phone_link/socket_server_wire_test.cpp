// The text rules every receiver of the phone link shares, and the strict handshake reader.

#include <gtest/gtest.h>

#include "phone_link/device_connection.h"
#include "phone_link/socket_frames.h"

namespace moxu {
namespace {

// Validity here means strict UTF-8: the shortest encoding, no surrogates, nothing above U+10FFFF
// and no sequence left open at the end. The accepted and rejected rows sit on both sides of that
// upper limit, F4 8F BF BF against F4 90 80 80.
TEST(FrameText, Utf8IsCheckedStrictly) {
    struct Case {
        // Filled from a C string literal, so a row ends at its first zero byte; the overlong NUL
        // row works because neither of its two bytes is zero.
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // é, €, an emoji
        {"\xF4\x8F\xBF\xBF", true},                                   // U+10FFFF
        {"\xC3\x28", false},                                          // bad continuation
        {"\xC0\x80", false},                                          // overlong NUL
        {"\xE0\x80\xAF", false},                                      // overlong
        {"\xED\xA0\x80", false},                                      // surrogate
        {"\xF4\x90\x80\x80", false},                                  // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                                              // lone continuation
        {"ok\xE2\x82", false},                                        // cut short
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_utf8(c.bytes).has_value(), c.valid) << ::testing::PrintToString(c.bytes);
    }
    // The reported offset is where the broken sequence starts, not the byte that breaks it: a and
    // b are bytes 0 and 1, C3 is byte 2, and the bad 28 at byte 3 is not the one named.
    auto bad = check_utf8("ab\xC3\x28");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid utf-8 sequence at byte 2");
}

TEST(FrameText, PlainMarkerIsRemovedOnceAndOnlyExactly) {
    // The marker counts only at offset 0, in this exact case and with its colon. One copy is
    // removed, so a doubled marker leaves PLAIN:x, and text without a match comes back unchanged.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"PLAIN:{\"a\":1}", "{\"a\":1}"},
        {"PLAIN:PLAIN:x", "PLAIN:x"},
        {"PLAIN:", ""},
        {"plain:x", "plain:x"},
        {" PLAIN:x", " PLAIN:x"},
        {"PLAIN", "PLAIN"},
        {"x PLAIN:", "x PLAIN:"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(strip_plain_marker(in), out) << in;
}

// The match is on raw text, not parsed JSON, so surrounding noise is accepted while a single space
// after the colon defeats it. Only the spellings type and Type count. The rows that begin in
// mid-key matter to a search that finds the common tail first: it must not look before the start
// of the text, and must go on after a failed hit.
TEST(FrameText, HeartbeatIsAPlainSearch) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"type":"Heartbeat"})", true},
        {R"({"Type":"Heartbeat"})", true},
        {R"({"id":7,"type":"Heartbeat","at":1})", true},
        {R"(noise "type":"Heartbeat" noise)", true},
        {R"({"type":"heartbeat"})", false},
        {R"({"type": "Heartbeat"})", false},
        {R"({"TYPE":"Heartbeat"})", false},
        {R"({"type":"HeartbeatResponse"})", false},  // the closing quote belongs to the sequence
        {R"("type":"Heartbeat")", true},                // at the very start
        {R"(ype":"Heartbeat")", false},
        {R"(xype":"Heartbeat" "Type":"Heartbeat")", true},  // a near miss before the real one
        {R"("xype":"Heartbeat")", false},
    };
    for (auto [text, beat] : cases) EXPECT_EQ(is_heartbeat(text), beat) << text;
}

TEST(DeviceConnectionReader, ReadsRequiredAndOptionalKeys) {
    auto full = parse_device_connection(
        R"( {"deviceId":"d1","deviceName":"Pixel","androidVersion":"14","appVersion":"2.0",)"
        R"("model":"P8","manufacturer":"G","sessionId":"s-1","publicKey":"pk"} )");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(full) << full.error().render();
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(*full, (DeviceConnection{"d1", "Pixel", "14", "2.0", "P8", "G", "s-1", "pk"}));

    // Keys may come in any order, and a null optional key equals an absent one. Unknown keys are
    // skipped whole, even when repeated, so the deviceId entries nested in extra neither set the
    // field nor count as duplicates.
    auto minimal = parse_device_connection(
        R"({"appVersion":"1","androidVersion":"9","deviceName":"n","deviceId":"d","model":null,)"
        R"("extra":{"deviceId":1,"deviceId":2},"list":[1,{"x":[]}],"extra":true})");
    ASSERT_TRUE(minimal) << minimal.error().render();
    EXPECT_EQ(*minimal, (DeviceConnection{"d", "n", "9", "1", {}, {}, {}, {}}));
}

TEST(DeviceConnectionReader, RejectsWhatIsNotOneStrictRecord) {
    // Holds the other three required fields without braces, so each row decides what happens to
    // deviceId and how the record opens and closes.
    const std::string base = R"("deviceName":"n","androidVersion":"9","appVersion":"1")";
    // An empty message stands for a syntax error at an unspecified byte. A null is a type error
    // for a required key, yet it still marks an optional key as seen, hence the sessionId
    // duplicate. Well-formed JSON of another kind gets the object message, while empty input is a
    // syntax error.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"deviceName":"n","androidVersion":"9","appVersion":"1"})", "missing field `deviceId`"},
        {R"({"deviceId":"d","androidVersion":"9","appVersion":"1"})", "missing field `deviceName`"},
        {"{\"deviceId\":7," + base + "}", "invalid type for `deviceId`: expected a string"},
        {"{\"deviceId\":null," + base + "}", "invalid type for `deviceId`: expected a string"},
        {"{\"deviceId\":\"d\",\"model\":3," + base + "}", "invalid type for `model`: expected a string"},
        {"{\"deviceId\":\"d\",\"sessionId\":{}," + base + "}", "invalid type for `sessionId`: expected a string"},
        {"{\"deviceId\":\"d\",\"deviceId\":\"e\"," + base + "}", "duplicate field `deviceId`"},
        {"{\"deviceId\":\"d\",\"sessionId\":null,\"sessionId\":\"s\"," + base + "}", "duplicate field `sessionId`"},
        {"{\"deviceId\":\"d\"," + base + "} x", ""},
        {"{\"deviceId\":\"d\"," + base + "}{}", ""},
        {"{\"deviceId\":\"d\"," + base, ""},
        {"[]", "expected a JSON object"},
        {"\"text\"", "expected a JSON object"},
        {"", ""},
        {"\xEF\xBB\xBF{\"deviceId\":\"d\"," + base + "}", ""},  // only white space may surround the record
    };
    for (const auto& [text, message] : cases) {
        auto r = parse_device_connection(text);
        // Must stop the test here, since the checks below read error(), which needs a failed
        // result.
        ASSERT_FALSE(r) << text;
        if (!message.empty()) {
            EXPECT_EQ(r.error().message(), message) << text;
        } else {
            EXPECT_TRUE(r.error().message().starts_with("JSON syntax error at byte")) << r.error().message();
        }
    }
}

TEST(DeviceConnectionReader, SyntaxErrorsDoNotQuoteTheInput) {
    // Parsing breaks at oops, after the deviceId value has been read, so the two searches cover
    // both an accepted value and the offending text.
    auto r = parse_device_connection(R"({"deviceId":"secret-value" oops})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
    EXPECT_EQ(r.error().message().find("oops"), std::string::npos);
}

}  // namespace
}  // namespace moxu
