/*
 * Checks the clipboard analyzer from three sides: how a text is classified and which actions it
 * offers, what text an action derives, and what is handed to the shell when an action opens
 * something. The first two are tables of named rows, run in a loop that prints the row's name on a
 * mismatch, so a new rule usually means a new row. The classification rows also fix the precedence
 * between detectors, since several texts fit more than one kind. The shell is a lambda that
 * records its targets, so no browser or mail client starts.
 */
#include "clipboard/clipboard_analyzer.h"

#include <gtest/gtest.h>

namespace moxu {
namespace {

using AK = ActionKind;
using CK = ContentKind;

// Relies on the default member values of SmartDetectFlags switching every detector on; a changed
// default would alter the meaning of most rows below.
SmartDetectFlags all_on() { return SmartDetectFlags{}; }

// Keeps the order of the actions, so comparing the result with an expected list checks their order
// as well as their wording.
std::vector<std::string> labels(const ClipboardAnalysis& a) {
    std::vector<std::string> out;
    for (const auto& action : a.actions) out.push_back(action.label);
    return out;
}

// One row of the classification table. The flags come last and have a default, so a row names them
// only when it switches something off.
struct KindCase {
    const char* name;
    std::string text;
    CK kind;
    std::vector<std::string> labels;
    SmartDetectFlags flags = all_on();
};

// Takes a pointer to member, so one helper can clear whichever detector a row names. The other
// flags, the overall enabled switch among them, keep their defaults.
SmartDetectFlags without(bool SmartDetectFlags::*flag) {
    SmartDetectFlags f;
    f.*flag = false;
    return f;
}

TEST(ClipboardAnalyzer, ClassifiesInTheFixedOrder) {
    const std::string url_2047 = "https://a.com/" + std::string(2047 - 14, 'p');
    const std::string url_2048 = url_2047 + "p";
    // "@ex.io" takes 6 bytes, so 247 letters before it give 253 bytes, the longest accepted e-mail
    // address. The row that puts one more "u" in front reaches 254 and becomes plain.
    const std::string local_253 = std::string(253 - 6, 'u') + "@ex.io";
    // "fn main" and its line break are 8 bytes, and 32 more make 40. Code must be longer than
    // that: the same text with one further "x" is 41 bytes and turns into code. The assertion
    // below guards this count, as a slip here would make both rows test the wrong side of the
    // limit.
    const std::string two_lines_40 = "fn main\n" + std::string(40 - 8, 'x');
    ASSERT_EQ(two_lines_40.size(), 40u);
    const std::vector<std::string> url3 = {"🌐 Open in browser", "🔗 Copy domain", "📋 Copy"};
    const std::vector<std::string> url2 = {"🌐 Open in browser", "📋 Copy"};
    const std::vector<std::string> email = {"✉️ Open email client", "👤 Copy username", "📋 Copy"};
    const std::vector<std::string> color = {"🎨 Copy HEX", "🖌️ Copy RGB", "📋 Copy"};
    const std::vector<std::string> json = {"{ } Format JSON", "⬡ Minify JSON", "📋 Copy"};
    const std::vector<std::string> id = {"🔢 Copy digits only", "📋 Copy"};
    const std::vector<std::string> phone = {"📞 Copy digits only", "📋 Copy"};
    const std::vector<std::string> copy = {"📋 Copy"};
    // Clears only the overall switch. The single detectors stay on, which shows that the overall
    // switch wins over them.
    SmartDetectFlags off;
    off.enabled = false;

    const std::vector<KindCase> cases = {
        {"disabled: even a url is plain", "https://example.com", CK::Plain, copy, off},
        {"only white space", " \t\u00A0\u3000\n", CK::Plain, copy},
        {"url with path and query", "  https://www.example.com/a/b?q=1\n", CK::Url, url3},
        {"capitalised scheme: url without a domain", "HTTPS://EXAMPLE.COM/x", CK::Url, url2},
        {"bare machine name", "http://intranet/page", CK::Url, url2},
        {"bare machine name with port", "http://intranet:8080", CK::Url, url2},
        {"www start", "www.example.org", CK::Url, url3},
        {"url containing a blank", "https://example.com/a b", CK::Plain, copy},
        {"url of 2047 bytes", url_2047, CK::Url, url3},
        {"url of 2048 bytes", url_2048, CK::Plain, copy},
        {"www with @ and no blank is a url", "www.me@example.com", CK::Url, url3},
        {"urls off: a url is plain", "https://example.com", CK::Plain, copy, without(&SmartDetectFlags::urls)},
        {"e-mail", "user.name+tag@example.com", CK::Email, email},
        {"starts with @", "@example.com", CK::Plain, copy},
        {"no dot after @", "user@localhost", CK::Plain, copy},
        {"e-mail of 253 bytes", local_253, CK::Email, email},
        {"e-mail of 254 bytes", "u" + local_253, CK::Plain, copy},
        {"e-mail with a blank", "a b@example.com", CK::Plain, copy},
        {"#abc", "#abc", CK::Color, color},
        {"#11223344", "#11223344", CK::Color, color},
        {"#AbCdEf", "#AbCdEf", CK::Color, color},
        {"#12345 wrong length", "#12345", CK::Plain, copy},
        {"#abz not hex", "#abz", CK::Plain, copy},
        {"colours off", "#abc", CK::Plain, copy, without(&SmartDetectFlags::colors)},
        {"braces are json without parsing", "{not json}", CK::Json, json},
        {"array", "[1, 2]", CK::Json, json},
        {"mismatched brackets", "{1, 2]", CK::Plain, copy},
        {"json off", "{\"a\":1}", CK::Plain, copy, without(&SmartDetectFlags::json)},
        {"national id with dots and dash", "123.456.789-09", CK::NationalId, id},
        {"national id with slash", "12.345.678/0001-95", CK::NationalId, id},
        {"7 digits: phone, not id", "1234567", CK::Phone, phone},
        {"19 digits: neither", "1234567890123456789", CK::Plain, copy},
        {"dashed digits: id while id is on", "123-456-7890", CK::NationalId, id},
        {"dashed digits: phone when id is off", "123-456-7890", CK::Phone, phone,
         without(&SmartDetectFlags::national_id)},
        {"international phone", "+1 (555) 123-4567", CK::Phone, phone},
        {"international phone, id off", "+1 (555) 123-4567", CK::Phone, phone,
         without(&SmartDetectFlags::national_id)},
        {"16 digits with blanks: too long for a phone", "1234 5678 9012 3456", CK::Plain, copy},
        {"6 digits: too short for a phone", "123 456", CK::Plain, copy},
        {"phones off", "(555) 123-4567", CK::Plain, copy, without(&SmartDetectFlags::phones)},
        {"two-line code of 40 bytes", two_lines_40, CK::Plain, copy},
        {"two-line code of 41 bytes", two_lines_40 + "x", CK::Code, copy},
        {"single-line code is never code", "const value = items.map(x => x * 2); return value;", CK::Plain, copy},
        {"a later marker", std::string(40, 'a') + "\nx :: y", CK::Code, copy},
        {"codes off", two_lines_40 + "x", CK::Plain, copy, without(&SmartDetectFlags::codes)},
        {"plain text", "hello world", CK::Plain, copy},
    };
    for (const auto& c : cases) {
        const ClipboardAnalysis a = ClipboardAnalyzer::analyze(c.text, c.flags);
        EXPECT_EQ(a.kind, c.kind) << c.name;
        EXPECT_EQ(labels(a), c.labels) << c.name;
        // Stops the test here if there are no actions, because back() on an empty vector in the
        // next check is undefined. Copy has to be the last action of every kind, plain text
        // included.
        ASSERT_FALSE(a.actions.empty()) << c.name;
        EXPECT_EQ(a.actions.back().kind, AK::Copy) << c.name;
    }
}

// The table above compares labels only. This test ties the positions in the list to action kinds,
// so a label attached to the wrong action is noticed.
TEST(ClipboardAnalyzer, ActionKindsMatchTheirLabels) {
    auto url = ClipboardAnalyzer::analyze("https://x.io", all_on());
    ASSERT_EQ(url.actions.size(), 3u);
    EXPECT_EQ(url.actions[0].kind, AK::OpenUrl);
    EXPECT_EQ(url.actions[1].kind, AK::CopyDomain);
    auto phone = ClipboardAnalyzer::analyze("(555) 123-4567", all_on());
    EXPECT_EQ(phone.actions[0].kind, AK::CopyDigits);
    auto color = ClipboardAnalyzer::analyze("#fff", all_on());
    EXPECT_EQ(color.actions[1].kind, AK::CopyRgb);
    // The category follows from the action kind alone; neither the text nor its detected kind is
    // passed in.
    EXPECT_EQ(usage_category(AK::CopyRgb), "color");
    EXPECT_EQ(usage_category(AK::CopyDigits), "phone");
    EXPECT_EQ(usage_category(AK::Copy), "plain");
    // Fixes the numeric values of the two enumerators, so inserting or moving an enumerator ahead
    // of them fails here.
    EXPECT_EQ(static_cast<int>(CK::Plain), 7);
    EXPECT_EQ(static_cast<int>(AK::Copy), 9);
}

// One row of the transform table. An expected nullopt means the action yields nothing for this
// text, which differs from an empty result: the digits of "no digits" are an empty string.
struct TransformCase {
    const char* name;
    AK kind;
    std::string text;
    std::optional<std::string> expected;
};

TEST(ClipboardAnalyzer, TransformsGiveTheDerivedText) {
    // "#abc" is doubled to AABBCC, and AA, BB and CC are 170, 187 and 204 in the rgb row.
    // "#11223344" loses its last two digits, which leaves 17, 34 and 51. The hex action only
    // checks the length and so accepts "#xyz", while the rgb action has to read numbers and gives
    // nothing for it. Prefixes of an address are stripped repeatedly until none is left, but only
    // in lower case.
    const std::vector<TransformCase> cases = {
        {"domain of a full address", AK::CopyDomain, "https://www.example.com/a/b?q=1", "example.com"},
        {"query without path", AK::CopyDomain, "http://example.com?x=1", "example.com"},
        {"port stays", AK::CopyDomain, "http://example.com:8080/x", "example.com:8080"},
        {"user part stays", AK::CopyDomain, "https://me@example.com/", "me@example.com"},
        {"repeated prefixes", AK::CopyDomain, "https://https://http://www.www.a.b/c", "a.b"},
        {"capitalised scheme not stripped", AK::CopyDomain, "HTTPS://EXAMPLE.COM/x", std::nullopt},
        {"no dot", AK::CopyDomain, "http://intranet:8080/", std::nullopt},
        {"username", AK::CopyUsername, "first@second@example.com", "first"},
        {"username without @", AK::CopyUsername, "nobody", "nobody"},
        {"digits of a phone", AK::CopyDigits, "(555) 123-4567", "5551234567"},
        {"digits of nothing", AK::CopyDigits, "no digits", ""},
        {"only ascii digits", AK::CopyDigits, "٣1２2", "12"},
        {"short hex doubled", AK::CopyHex, "#abc", "#AABBCC"},
        {"hex trimmed", AK::CopyHex, "  #a1b2c3\n", "#A1B2C3"},
        {"hex with alpha cut", AK::CopyHex, "#11223344", "#112233"},
        {"hex needs #", AK::CopyHex, "abc", std::nullopt},
        {"hex of wrong length", AK::CopyHex, "#abcd", std::nullopt},
        {"hex characters not validated", AK::CopyHex, "#xyz", "#XXYYZZ"},
        {"hex counts characters, not bytes", AK::CopyHex, "#ééé", "#éééééé"},
        {"rgb of short hex", AK::CopyRgb, "#abc", "rgb(170, 187, 204)"},
        {"rgb of hex with alpha", AK::CopyRgb, "#11223344", "rgb(17, 34, 51)"},
        {"rgb of black and white", AK::CopyRgb, "#000000", "rgb(0, 0, 0)"},
        {"rgb of not hex", AK::CopyRgb, "#xyz", std::nullopt},
        {"format sorts keys", AK::FormatJson, R"({"b":1,"a":[true,null,{}],"c":{}})",
         "{\n  \"a\": [\n    true,\n    null,\n    {}\n  ],\n  \"b\": 1,\n  \"c\": {}\n}"},
        {"minify sorts keys", AK::MinifyJson, "{ \"b\" : 1 ,\n \"a\" : \"é\" }", R"({"a":"é","b":1})"},
        {"white space around is fine", AK::MinifyJson, "\n [1, 2] \t", "[1,2]"},
        {"not json", AK::FormatJson, "{not json}", std::nullopt},
        {"text after the value", AK::MinifyJson, "{} {}", std::nullopt},
        {"byte-order mark is not white space", AK::MinifyJson, "\xEF\xBB\xBF{}", std::nullopt},
        {"too deep to write back", AK::MinifyJson, std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
        {"copy is unchanged", AK::Copy, " as is \n", " as is \n"},
        {"open url gives nothing", AK::OpenUrl, "https://x.io", std::nullopt},
        {"open email gives nothing", AK::OpenEmail, "a@b.io", std::nullopt},
    };
    // Compares the optionals themselves, so nullopt and an empty string are not taken for each
    // other.
    for (const auto& c : cases) EXPECT_EQ(ClipboardAnalyzer::transform(c.kind, c.text), c.expected) << c.name;
}

TEST(ClipboardAnalyzer, OpenActionHandsTheTargetToTheShell) {
    std::vector<std::string> opened;
    // Records the target first and then reports failure, so the checks below show both that the
    // shell was called and that its error does not reach the caller.
    ShellOpen shell = [&](const std::string& target) -> Status {
        opened.push_back(target);
        return fail("no handler");  // dropped: the action still counts as done
    };
    EXPECT_TRUE(ClipboardAnalyzer::open_action(AK::OpenUrl, "www.example.com", shell));
    EXPECT_TRUE(ClipboardAnalyzer::open_action(AK::OpenEmail, "a@b.io", shell));
    EXPECT_TRUE(ClipboardAnalyzer::open_action(AK::OpenEmail, "mailto:c@d.io", shell));
    EXPECT_TRUE(ClipboardAnalyzer::open_action(AK::OpenEmail, "MAILTO:e@f.io", shell));
    // These kinds have nothing to open. The result is false, and the comparison of the recorded
    // targets below shows that the shell was not called for them either.
    for (AK k : {AK::CopyDomain, AK::CopyUsername, AK::CopyDigits, AK::CopyHex, AK::CopyRgb, AK::FormatJson,
                 AK::MinifyJson, AK::Copy})
        EXPECT_FALSE(ClipboardAnalyzer::open_action(k, "a@b.io", shell));
    EXPECT_EQ(opened, (std::vector<std::string>{"www.example.com", "mailto:a@b.io", "mailto:c@d.io",
                                                "mailto:MAILTO:e@f.io"}));
}

}  // namespace
}  // namespace moxu
