#include "telemetry/count_matches.h"

#include <gtest/gtest.h>

namespace moxu {
namespace {

class CountMatchesTest : public ::testing::Test {
protected:
    static size_t count(std::string_view pattern, std::string_view text) {
        auto p = MatchPattern::compile(pattern);
        EXPECT_TRUE(p) << p.error().render();
        auto n = count_matches(*p, text);
        EXPECT_TRUE(n) << n.error().render();
        return n ? *n : SIZE_MAX;
    }
};

struct Case {
    const char* name;
    std::string_view pattern;
    std::string text;
    size_t expected;
};

TEST_F(CountMatchesTest, UsageCounterPatternsAreUnicodeAware) {
    const std::vector<Case> cases = {
        {"url forms", kUrlPattern, "see https://a.io/x and HTTP://B.ORG then www.abc and www.ab", 3},
        {"url is greedy to white space", kUrlPattern, "http://a.b/c,d http://e", 2},
        {"e-mail with an accented local part", kEmailPattern, "josé@exemplo.com", 1},
        {"e-mail whose domain and tld are non-ASCII letters", kEmailPattern, "пользователь@пример.рф", 1},
        {"two e-mails", kEmailPattern, "a@b.cd, x.y+z@q-r.info", 2},
        {"tld of one letter is no e-mail", kEmailPattern, "a@b.c", 0},
        {"arabic-indic digits are a phone number", kPhonePattern, "اتصل ٠١٢٣٤٥٦٧٨٩", 1},
        {"devanagari digits", kPhonePattern, "फ़ोन ९८७६५४३२१०", 1},
        {"ascii phone with separators", kPhonePattern, "+55 (11) 91234-5678", 1},
        {"seven digits are too few", kPhonePattern, "123456", 0},
        {"two phones separated by a letter", kPhonePattern, "12345678x87654321", 2},
        {"nothing in empty text", kUrlPattern, "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.pattern, c.text), c.expected) << c.name;
}

TEST_F(CountMatchesTest, EmailCountsEqualTheWholePatternAndStayLinear) {
    // The e-mail pattern is searched in two steps; the plain pattern is the oracle.
    const std::string alternative = std::string("(?:") + std::string(kEmailPattern) + ")";
    const std::string texts[] = {
        "a@b.cd", "a@b.c", "@b.cd", "a@@b.cd", "a.b@c.de.fg@h.ij", "a@b.cc@x.yy", "x@y.zz.w@v.uu",
        "..@-.ab", "a@b.cd.", "joão.silva+tag@exemplo-x.com.br e outro@a.bc", "a@b.cd\xFF" "e@f.gh",
        "mail: a_b@c_d.ef, a-b@c.d-e.fg", "a@b", "", "@", "a.a.a.a@a",
    };
    for (const auto& t : texts) EXPECT_EQ(count(kEmailPattern, t), count(alternative, t)) << t;

    // 160 KB of "a." without an '@' took minutes when every start was tried to the end.
    std::string big;
    for (int i = 0; i < 80000; ++i) big += "a.";
    EXPECT_EQ(count(kEmailPattern, big), 0u);
    EXPECT_EQ(count(kEmailPattern, big + "@b.cd " + big), 1u);
}

TEST_F(CountMatchesTest, BrokenUtf8IsSearchedAroundNotRefused) {
    EXPECT_EQ(count(kEmailPattern, "a@b.cd \xFF\xFE x@y.zz"), 2u);
    EXPECT_EQ(count(kPhonePattern, "\xC3" "12345678"), 1u);
}

TEST_F(CountMatchesTest, EmptyMatchesAdvanceByWholeCharacters) {
    EXPECT_EQ(count("x*", "aé😀"), 4u);  // before each of the three characters and at the end
}

TEST_F(CountMatchesTest, RunawayPatternStopsAtTheMatchLimit) {
    auto p = MatchPattern::compile("(a+)+$");
    ASSERT_TRUE(p);
    auto n = count_matches(*p, std::string(40, 'a') + "!");
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("limit"), std::string::npos) << n.error().message();
}

TEST_F(CountMatchesTest, InvalidPatternIsAnError) {
    auto p = MatchPattern::compile("(unclosed");
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find("Invalid pattern"), std::string::npos);
}

}  // namespace
}  // namespace moxu
