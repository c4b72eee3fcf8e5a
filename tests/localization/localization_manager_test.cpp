#include "localization/localization_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "localization/dictionary_keys.h"
#include "localization/source_literals.h"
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

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A lower-case dotted name: letters, digits, underscores and dots only.
bool looks_like_key(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    });
}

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

TEST(BuiltInDictionaries, EnglishHoldsTheFullKeySet) {
    const auto named = all_keys_in_english();
    ASSERT_EQ(named.size(), size_t(keys::kFullKeyCount - keys::kFreelyNamedAboutKeys));
    const auto have = key_set(bundled("en"));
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

// A key one language lacks shows in English there: half a window in another language.
TEST(BuiltInDictionaries, EveryLanguageHoldsEveryKey) {
    const auto english = key_set(bundled("en"));
    for (Language l : kAllLanguages) {
        const std::string code(language_code(l));
        SCOPED_TRACE(code);
        const auto have = key_set(bundled(code));
        std::vector<std::string> missing, extra;
        std::set_difference(english.begin(), english.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), english.begin(), english.end(), std::back_inserter(extra));
        EXPECT_TRUE(missing.empty()) << missing.size() << " missing, e.g. " << (missing.empty() ? "" : missing.front());
        EXPECT_TRUE(extra.empty()) << extra.size() << " extra, e.g. " << (extra.empty() ? "" : extra.front());
    }
}

// Every key the program's sources name, in every dictionary. The sources are read as they are
// in the tree, so a key added to the code without its seven texts fails here.
TEST(BuiltInDictionaries, EveryKeyTheProgramUsesIsInEveryDictionary) {
    const std::set<std::string> families = [] {
        std::set<std::string> out;
        for (const auto& f : keys::kFamilies) out.emplace(f.name);
        return out;
    }();
    const std::set<std::string_view> not_text(std::begin(keys::kNotTextKeys), std::end(keys::kNotTextKeys));
    std::map<std::string, std::string> used;  // key -> a file that names it
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(MOXU_SOURCE_DIR) / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        ++files;
        const std::string where = std::filesystem::relative(entry.path(), MOXU_SOURCE_DIR).string();
        for (const std::string& literal : test::cpp_string_literals(read_text(entry.path()))) {
            const size_t dot = literal.find('.');
            if (dot == std::string::npos || !families.contains(literal.substr(0, dot))) continue;
            if (!looks_like_key(literal) || not_text.contains(literal)) continue;
            if (literal.ends_with(".") || literal.ends_with("_")) {
                auto built = std::find_if(keys::kBuiltKeys.begin(), keys::kBuiltKeys.end(),
                                          [&](const auto& b) { return b.prefix == literal; });
                if (built == keys::kBuiltKeys.end()) {
                    ADD_FAILURE() << where << " builds keys from \"" << literal
                                  << "\": list every key it can give in kBuiltKeys";
                    continue;
                }
                for (auto k : built->keys) used.emplace(k, where);
                continue;
            }
            used.emplace(literal, where);
        }
    }
    ASSERT_GT(files, 100u) << "the sources were not found under " << MOXU_SOURCE_DIR;
    // The settings window alone names well over a hundred keys; far fewer means the scan broke.
    ASSERT_GT(used.size(), 300u);
    for (Language l : kAllLanguages) {
        const std::string code(language_code(l));
        const auto have = key_set(bundled(code));
        for (const auto& [key, where] : used) EXPECT_TRUE(have.contains(key)) << code << " lacks " << key << " (" << where << ")";
    }
}

TEST(BuiltInDictionaries, EveryKeyHasTheSamePlaceholdersInEveryLanguage) {
    const Dict english = bundled("en");
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& [k, v] : english) expected[k] = {};
    for (auto k : keys::kOneArgumentKeys) expected[std::string(k)] = {"{0}"};
    for (auto k : keys::kTwoArgumentKeys) expected[std::string(k)] = {"{0}", "{1}"};
    for (auto k : keys::kThreeArgumentKeys) expected[std::string(k)] = {"{0}", "{1}", "{2}"};
    for (auto k : keys::kFourArgumentKeys) expected[std::string(k)] = {"{0}", "{1}", "{2}", "{3}"};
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

TEST(SourceLiterals, FindsStringsAndSkipsCommentsAndCharacters) {
    struct Case {
        const char* source;
        std::vector<std::string> literals;
    };
    const Case cases[] = {
        {R"(t("app.title"); t_arg("qr.title", x);)", {"app.title", "qr.title"}},
        {"// t(\"app.about\")\nt(\"app.exit\"); /* \"app.status\" */", {"app.exit"}},
        {R"(f('"', "a.b", '\'', "c\"d"))", {"a.b", "c\\\"d"}},
        {"int n = 1'000'000; g(\"x.y\");", {"x.y"}},
        {"auto s = R\"js({\"k\": \"v\"})js\"; h(\"after\");", {"{\"k\": \"v\"}", "after"}},
        {"char c = 'a'; // \"no\"\n\"yes\"", {"yes"}},
    };
    for (const auto& c : cases) EXPECT_EQ(test::cpp_string_literals(c.source), c.literals) << c.source;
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
        LookupCase{"SpanishHasThePasswordPromptTexts", Language::Spanish, "security.try_again", {}, "Inténtalo de nuevo"},
        LookupCase{"ChineseHasTheTrayTexts", Language::Chinese, "tray.captures_history", {}, "截图历史记录"},
        LookupCase{"GermanNoTrayNoticeNamesTheFourHotkeys", Language::German, "tray.no_tray_notice",
                   {"Ctrl+Shift+S", "Ctrl+Space", "Ctrl+Shift+Space", "Ctrl+Shift+Q"},
                   "Es wurde kein Infobereich (System-Tray) gefunden, daher läuft Moxu Notes Tray ohne sein Symbol. "
                   "Verwenden Sie die Tastenkürzel: Ctrl+Shift+S für eine Bereichsaufnahme, Ctrl+Space für den "
                   "Zwischenablage-Verlauf, Ctrl+Shift+Space für den Aufnahmeverlauf, Ctrl+Shift+Q zum Beenden."},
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

TEST(LocalizationManager, KeyMissingInTheCurrentLanguageShowsInEnglish) {
    auto m = make({{"en", R"({"k": "english", "only_en": "only english"})"}, {"es", R"({"k": "espanol"})"}},
                  Language::Spanish);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->t("k"), "espanol");
    EXPECT_EQ(m->t("only_en"), "only english");
    EXPECT_EQ(m->t("nowhere"), "nowhere");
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
