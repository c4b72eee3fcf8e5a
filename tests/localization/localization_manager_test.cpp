#include "localization/localization_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "localization/dictionary_keys.h"
#include "moxu_embedded/localization_dictionaries.h"

namespace moxu {
namespace {

namespace keys = test::dictionary_keys;
using Dict = std::map<std::string, std::string>;

// The built-in dictionary of one language, read straight from the embedded bytes so the
// coverage checks do not depend on the manager under test.
Dict bundled(std::string_view code) {
    const auto* res = embedded::find_localization_dictionaries(std::string(code) + ".json");
    if (res == nullptr) {
        ADD_FAILURE() << "no built-in dictionary " << code;
        return {};
    }
    auto doc = nlohmann::json::parse(res->text(), nullptr, false);
    if (!doc.is_object()) {
        ADD_FAILURE() << code << ".json is not a JSON object";
        return {};
    }
    Dict out;
    for (auto& [k, v] : doc.items()) {
        if (!v.is_string()) {
            ADD_FAILURE() << code << ": " << k << " is not a string";
            continue;
        }
        out[k] = v.get<std::string>();
    }
    return out;
}

std::set<std::string> key_set(const Dict& d) {
    std::set<std::string> out;
    for (const auto& [k, v] : d) out.insert(k);
    return out;
}

// Every "{...}" token of a text (no nesting), e.g. {"{0}", "{1}"}.
std::set<std::string> placeholders(const std::string& text) {
    std::set<std::string> out;
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        const size_t close = text.find_first_of("{}", open + 1);
        if (close != std::string::npos && text[close] == '}') out.insert(text.substr(open, close - open + 1));
    }
    return out;
}

std::set<std::string> all_keys_in_english() {
    std::set<std::string> out;
    for (auto k : keys::kNamedKeys) out.emplace(k);
    return out;
}

const std::vector<std::string_view> kPartialCodes = {"es", "fr", "de", "ru", "zh"};

// ---------------------------------------------------------------------------------------------
// The built-in dictionaries

TEST(BuiltInDictionaries, AllSevenParseAsObjectsOfStrings) {
    for (Language l : kAllLanguages) {
        const auto* res = embedded::find_localization_dictionaries(std::string(language_code(l)) + ".json");
        ASSERT_NE(res, nullptr) << language_code(l);
        auto doc = nlohmann::json::parse(res->text(), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << language_code(l);
        for (auto& [k, v] : doc.items()) EXPECT_TRUE(v.is_string()) << language_code(l) << ": " << k;
    }
    auto manager = LocalizationManager::create(Language::English);
    ASSERT_TRUE(manager) << manager.error().render();
}

TEST(BuiltInDictionaries, EnglishAndPortugueseHoldTheFullKeySet) {
    const auto named = all_keys_in_english();
    ASSERT_EQ(named.size(), size_t(keys::kFullKeyCount - keys::kFreelyNamedAboutKeys));
    for (std::string_view code : {"en", "pt"}) {
        SCOPED_TRACE(std::string(code));
        const auto have = key_set(bundled(code));
        EXPECT_EQ(have.size(), size_t(keys::kFullKeyCount));
        std::vector<std::string> missing, extra;
        std::set_difference(named.begin(), named.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), named.begin(), named.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << "missing e.g. " << (missing.empty() ? "" : missing.front());
        // Only the three keys of the About window's library tab are named by us.
        EXPECT_EQ(extra.size(), size_t(keys::kFreelyNamedAboutKeys));
        for (const auto& k : extra) EXPECT_TRUE(k.starts_with("about.")) << k;
        for (const auto& family : keys::kFamilies) {
            const std::string prefix = std::string(family.name) + ".";
            auto n = std::count_if(have.begin(), have.end(), [&](const std::string& k) { return k.starts_with(prefix); });
            EXPECT_EQ(n, family.keys) << family.name;
        }
    }
    EXPECT_EQ(key_set(bundled("en")), key_set(bundled("pt")));
}

TEST(BuiltInDictionaries, OtherLanguagesLackExactlyTheListedKeys) {
    const auto english = key_set(bundled("en"));
    std::set<std::string> expected = english;
    ASSERT_EQ(std::size(keys::kMissingOutsideEnPt), 63u);
    for (auto k : keys::kMissingOutsideEnPt) {
        EXPECT_EQ(expected.erase(std::string(k)), 1u) << "English lacks " << k;
    }
    for (std::string_view code : kPartialCodes) {
        SCOPED_TRACE(std::string(code));
        const auto have = key_set(bundled(code));
        EXPECT_EQ(have.size(), size_t(keys::kPartialKeyCount));
        std::vector<std::string> missing, extra;
        std::set_difference(expected.begin(), expected.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, e.g. " << (missing.empty() ? "" : missing.front());
        EXPECT_TRUE(extra.empty()) << extra.size() << " extra, e.g. " << (extra.empty() ? "" : extra.front());
    }
}

TEST(BuiltInDictionaries, EveryKeyHasTheSamePlaceholdersInEveryLanguage) {
    const Dict english = bundled("en");
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& [k, v] : english) expected[k] = {};
    for (auto k : keys::kOneArgumentKeys) expected[std::string(k)] = {"{0}"};
    for (auto k : keys::kTwoArgumentKeys) expected[std::string(k)] = {"{0}", "{1}"};
    for (auto k : keys::kThreeArgumentKeys) expected[std::string(k)] = {"{0}", "{1}", "{2}"};
    for (Language l : kAllLanguages) {
        const std::string code(language_code(l));
        for (const auto& [k, v] : bundled(code)) {
            auto it = expected.find(k);
            if (it == expected.end()) continue;  // the key-set tests report strays
            EXPECT_EQ(placeholders(v), it->second) << code << ": " << k << " = " << v;
        }
    }
}

TEST(BuiltInDictionaries, NoTextIsEmpty) {
    for (Language l : kAllLanguages) {
        const std::string code(language_code(l));
        for (const auto& [k, v] : bundled(code)) EXPECT_FALSE(v.empty()) << code << ": " << k;
    }
}

TEST(BuiltInDictionaries, EnglishTextsThatTheProgramReliesOnStandAsGiven) {
    const Dict english = bundled("en");
    for (const auto& q : keys::kQuotedEnglish) {
        // Texts naming the Windows desktop are worded for the desktop the program runs on.
        if (q.english.find("Windows") != std::string_view::npos) continue;
        auto it = english.find(std::string(q.key));
        ASSERT_NE(it, english.end()) << q.key;
        EXPECT_EQ(it->second, q.english) << q.key;
    }
}

// ---------------------------------------------------------------------------------------------
// Lookups over the built-in dictionaries

struct LookupCase {
    const char* name;
    Language language;
    std::string key;
    std::vector<std::string> args;  // empty: plain t()
    std::string expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class BuiltInLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(BuiltInLookup, GivesTheExpectedText) {
    const auto& c = GetParam();
    auto manager = LocalizationManager::create(c.language);
    ASSERT_TRUE(manager) << manager.error().render();
    const std::string got = c.args.empty() ? (*manager)->t(c.key) : (*manager)->t_args(c.key, c.args);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuiltInLookup,
    ::testing::Values(
        LookupCase{"UnknownKeyComesBackAsIs", Language::English, "no.such.key", {}, "no.such.key"},
        LookupCase{"UnknownKeyInPortuguese", Language::Portuguese, "no.such.key", {}, "no.such.key"},
        LookupCase{"KeysAreCaseSensitive", Language::English, "APP.TITLE", {}, "APP.TITLE"},
        LookupCase{"EnglishText", Language::English, "app.title", {}, "Moxu Notes Tray"},
        LookupCase{"SpanishFallsBackToEnglishForMissingKey", Language::Spanish, "security.try_again", {}, "Try again"},
        LookupCase{"ChineseFallsBackToEnglishForMissingKey", Language::Chinese, "tray.captures_history", {},
                   "Captures History"},
        LookupCase{"TwoArgumentsFillBoth", Language::English, "ocr_manager.download_error", {"eng", "timeout"},
                   "Error downloading eng: timeout"},
        LookupCase{"ArgumentHoldingTheNextPlaceholderIsFilledToo", Language::English, "wizard.step_of", {"{1}", "x"},
                   "Step x of x"},
        LookupCase{"MissingArgumentLeavesItsPlaceholder", Language::English, "wizard.step_of", {"2"},
                   "Step 2 of {1}"},
        LookupCase{"ExtraArgumentChangesNothing", Language::English, "connection.ip_value", {"10.0.0.2", "unused"},
                   "IP: 10.0.0.2"},
        LookupCase{"ArgumentsOnUnknownKey", Language::English, "no.such.key", {"a"}, "no.such.key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalizationManager, SpanishHasItsOwnTextWhereItHasTheKey) {
    auto manager = LocalizationManager::create(Language::Spanish);
    ASSERT_TRUE(manager) << manager.error().render();
    const std::string text = (*manager)->t("tray.disconnect");
    EXPECT_EQ(text, bundled("es")["tray.disconnect"]);
    EXPECT_NE(text, "Disconnect");
    EXPECT_NE(text, "tray.disconnect");
}

TEST(LocalizationManager, ServerInfoTakesAddressAndPortAndKeepsTheSecondPlaceholderWithoutIt) {
    auto manager = LocalizationManager::create(Language::English);
    ASSERT_TRUE(manager) << manager.error().render();
    const std::string raw = (*manager)->t("qr.server_info");
    ASSERT_NE(raw.find("{0}"), std::string::npos);
    ASSERT_NE(raw.find("{1}"), std::string::npos);
    const std::string both = (*manager)->t_args_ref("qr.server_info", {"192.168.1.5", "8889"});
    EXPECT_NE(both.find("192.168.1.5"), std::string::npos);
    EXPECT_NE(both.find("8889"), std::string::npos);
    EXPECT_EQ(both.find('{'), std::string::npos) << both;
    const std::string one = (*manager)->t_arg("qr.server_info", "192.168.1.5");
    EXPECT_NE(one.find("192.168.1.5"), std::string::npos);
    EXPECT_NE(one.find("{1}"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The manager over small dictionaries of the test's own

using Bundle = LocalizationManager::Bundle;

std::shared_ptr<LocalizationManager> make(std::vector<Bundle> bundles, Language language) {
    auto m = LocalizationManager::create_from(bundles, language);
    EXPECT_TRUE(m) << m.error().render();
    return m ? *m : nullptr;
}

TEST(LocalizationManager, UnparsableDictionaryFailsWithItsCodeAndTheParserMessage) {
    struct Case {
        const char* json;
        const char* cause_fragment;
    };
    const Case cases[] = {
        {R"({"a": "x",})", "parse error"},
        {R"({"a": "x"} trailing)", "parse error"},
        {R"({"a": 1})", "'a'"},
        {R"({"a": {"b": "c"}})", "'a'"},
        {R"(["a"])", "expected a map"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::vector<Bundle> bundles = {{"en", R"({"k": "v"})"}, {"pt", c.json}};
        auto m = LocalizationManager::create_from(bundles, Language::English);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), "Failed to parse translation for 'pt'.");
        ASSERT_NE(m.error().cause(), nullptr);
        EXPECT_NE(m.error().cause()->message().find(c.cause_fragment), std::string::npos)
            << m.error().cause()->message();
    }
}

TEST(LocalizationManager, TrailingWhiteSpaceIsAccepted) {
    auto m = make({{"en", "{\"k\": \"v\"}  \n\t"}}, Language::English);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t("k"), "v");
}

TEST(LocalizationManager, NoDictionaryAtAllIsAnError) {
    auto m = LocalizationManager::create_from({}, Language::English);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "No translations bundled with the application");
}

TEST(LocalizationManager, RequestedLanguageWithoutDictionaryStartsInEnglishWithAWarning) {
    log::Capture logs;
    auto m = make({{"en", R"({"k": "english"})"}, {"pt", R"({"k": "portugues"})"}}, Language::German);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->current_language(), Language::English);
    EXPECT_EQ(m->t("k"), "english");
    EXPECT_EQ(logs.count(log::Level::warn, "⚠️ Localization for 'de' not found, falling back to English"), 1u);
}

TEST(LocalizationManager, StartsInTheRequestedLanguage) {
    auto m = make({{"en", R"({"k": "english"})"}, {"pt", R"({"k": "portugues"})"}}, Language::Portuguese);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->current_language(), Language::Portuguese);
    EXPECT_EQ(m->t("k"), "portugues");
}

TEST(LocalizationManager, LaterDictionaryWithTheSameCodeReplacesTheEarlier) {
    auto m = make({{"en", R"({"k": "first", "only_first": "x"})"}, {"en", R"({"k": "second"})"}}, Language::English);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t("k"), "second");
    EXPECT_EQ(m->t("only_first"), "only_first");
}

TEST(LocalizationManager, SetLanguageSwitchesOnlyWhenTheLanguageChanges) {
    log::Capture logs;
    auto m = make({{"en", R"({"k": "english"})"}, {"pt", R"({"k": "portugues"})"}}, Language::English);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->set_language(Language::English));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(m->set_language(Language::Portuguese));
    EXPECT_EQ(m->current_language(), Language::Portuguese);
    EXPECT_EQ(m->t("k"), "portugues");
    EXPECT_FALSE(m->set_language(Language::Portuguese));
    EXPECT_TRUE(logs.records().empty());
}

TEST(LocalizationManager, SwitchToLanguageWithoutDictionaryGoesToEnglishWithAWarning) {
    log::Capture logs;
    auto m = make({{"en", R"({"k": "english"})"}, {"pt", R"({"k": "portugues"})"}}, Language::Portuguese);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->set_language(Language::Russian));
    EXPECT_EQ(m->current_language(), Language::English);
    EXPECT_EQ(logs.count(log::Level::warn, "⚠️ Requested language 'ru' missing translations, falling back to English"),
              1u);
    // Already English: the switch changes nothing but still says why.
    EXPECT_FALSE(m->set_language(Language::Russian));
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Requested language 'ru'"), 2u);
}

TEST(LocalizationManager, PlaceholdersAreFilledEverywhereAndOnlyOnce) {
    auto m = make({{"en", R"({"twice": "{0} and {0}", "three": "{0}-{1}-{2}", "nested": "{0}"})"}},
                  Language::English);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t_arg("twice", "a"), "a and a");
    EXPECT_EQ(m->t_args("three", {"x", "y", "z"}), "x-y-z");
    // An argument holding its own placeholder is inserted once, not expanded again.
    EXPECT_EQ(m->t_arg("nested", "{0}{0}"), "{0}{0}");
    // Texts are copied byte for byte, line breaks and pictograms included.
    auto m2 = make({{"en", R"({"k": "✅ line one\nline two {0}"})"}}, Language::English);
    EXPECT_EQ(m2->t_arg("k", "ünï"), "✅ line one\nline two ünï");
}

TEST(LocalizationManager, LookupDuringSwitchesGivesOneLanguageOrTheOther) {
    auto m = make({{"en", R"({"k": "english text"})"}, {"pt", R"({"k": "texto portugues"})"}}, Language::English);
    ASSERT_TRUE(m);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto text = m->t("k");
                if (text != "english text" && text != "texto portugues") ++bad;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) m->set_language(i % 2 ? Language::English : Language::Portuguese);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Language, CodesRoundTripInTheFixedOrder) {
    const char* codes[] = {"en", "pt", "es", "fr", "de", "ru", "zh"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(language_code(static_cast<Language>(i)), codes[i]);
        EXPECT_EQ(language_from_code(codes[i]), static_cast<Language>(i));
    }
    EXPECT_EQ(language_from_code("EN"), std::nullopt);
    EXPECT_EQ(language_from_code(""), std::nullopt);
}

}  // namespace
}  // namespace moxu
