#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/log.h"
#include "database/user_settings.h"
#include "ocr_test_support.h"
#include "ocr/ocr_service.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace moxu {
namespace {

using test::within;

[[maybe_unused]] auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::OcrTestEnvironment);

OcrConfig debian_config() {
    OcrConfig c;
    c.tessdata_path = test::kDebianTessdata;
    return c;
}

TEST(OcrService, ReadsRenderedWordsWithEnglishData) {
    const auto img = test::render_text("The quick brown fox jumps over the lazy dog", 1000, 200);
    OcrService service(debian_config());
    auto result = service.recognize(img);
    ASSERT_TRUE(result) << result.error().render();
    for (const char* word : {"quick", "brown", "fox", "jumps", "lazy", "dog"})
        EXPECT_NE(result->text.find(word), std::string::npos) << word << " in: " << result->text;
    EXPECT_EQ(result->language, "eng");
    EXPECT_GT(result->confidence, 60.0f);
    EXPECT_LE(result->confidence, 100.0f);
    ASSERT_FALSE(result->text.empty());
    EXPECT_EQ(result->text.back(), '\n');
}

TEST(OcrService, TwoLanguagesRunTogether) {
    const auto img = test::render_text("Sphinx of black quartz judge my vow", 1000, 200);
    OcrConfig config = debian_config();
    config.languages = {"eng", "osd"};
    OcrService service(config);
    auto result = service.recognize(img);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->language, "eng+osd");
    for (const char* word : {"black", "quartz", "judge"})
        EXPECT_NE(result->text.find(word), std::string::npos) << word << " in: " << result->text;
}

TEST(OcrService, BlankImageSucceedsWithoutText) {
    RgbaImage blank(200, 100);
    std::fill(blank.pixels.begin(), blank.pixels.end(), 255);
    auto result = OcrService(debian_config()).recognize(blank);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(result->text.find_first_not_of(" \n"), std::string::npos) << result->text;
}

TEST(OcrService, FailuresCarryTheirTexts) {
    const auto img = test::render_text("hello", 300, 120);
    test::TempDir empty_home;
    std::filesystem::create_directories(empty_home / "tessdata");
    std::filesystem::create_directories(empty_home / "broken" / "tessdata");
    test::write_file(empty_home / "broken" / "tessdata" / "eng.traineddata", "not language data");

    OcrConfig no_folder;
    no_folder.tessdata_path.reset();
    log::Capture logs;
    auto r = OcrService(no_folder).recognize(img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tessdata path not configured");
    EXPECT_FALSE(logs.contains("Tesseract initialized"));

    struct Case {
        std::optional<std::filesystem::path> folder;
        std::vector<std::string> languages;
        std::string cause;
    } cases[] = {
        {empty_home / "tessdata", {"eng"}, "Language data not found: eng"},
        {empty_home / "missing" / "tessdata", {"eng"}, "Language data not found: eng"},
        {test::kDebianTessdata, {"eng", "qqq"}, "Language data not found: qqq"},
        {test::kDebianTessdata, {"por"}, "Language data not found: por"},
        {empty_home / "broken" / "tessdata", {"eng"}, ""},
        {test::kDebianTessdata, {"../eng"}, "Invalid language code: ../eng"},
        {test::kDebianTessdata, {"ENG"}, "Invalid language code: ENG"},
        {test::kDebianTessdata, {}, "No OCR language configured"},
    };
    for (const auto& c : cases) {
        OcrConfig config;
        config.tessdata_path = c.folder;
        config.languages = c.languages;
        auto res = OcrService(config).recognize(img);
        ASSERT_FALSE(res) << c.folder->string();
        EXPECT_EQ(res.error().message(), "Failed to initialize Tesseract");
        if (!c.cause.empty()) {
            ASSERT_NE(res.error().cause(), nullptr);
            EXPECT_EQ(res.error().cause()->message(), c.cause);
        }
    }
}

TEST(OcrService, CodeModeRunsModeSixWhileTheConfigLineShowsThePsm) {
    OcrConfig config = debian_config();
    config.code_mode = true;
    config.psm = 3;
    const auto img = test::render_text("int main() {\n    return  0;\n}", 600, 260, 30);
    log::Capture logs;
    auto result = OcrService(config).recognize(img);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_EQ(logs.count(log::Level::info, "OCR config — PSM: 3, scale: 1.00x"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "Code mode: PSM=6, preserve_interword_spaces=1"), 1u);
    EXPECT_NE(result->text.find("return"), std::string::npos) << result->text;
}

TEST(OcrService, ScaledRunsStillRead) {
    const auto img = test::render_text("Scaling keeps words readable", 900, 160, 40);
    for (float scale : {0.5f, 1.5f}) {
        OcrConfig config = debian_config();
        config.scale = scale;
        log::Capture logs;
        auto result = OcrService(config).recognize(img);
        ASSERT_TRUE(result) << result.error().render();
        EXPECT_NE(result->text.find("words"), std::string::npos) << scale << ": " << result->text;
        EXPECT_EQ(logs.count(log::Level::info, fmt::format("OCR config — PSM: 3, scale: {:.2f}x", scale)), 1u);
    }
}

TEST(OcrService, ConcurrentRunsEachGetTheirOwnText) {
    const auto first = test::render_text("alpha bravo charlie", 800, 150);
    const auto second = test::render_text("delta echo foxtrot", 800, 150);
    const OcrService service(debian_config());
    std::optional<Result<OcrResult>> a, b;
    std::thread ta([&] { a = service.recognize(first); });
    std::thread tb([&] { b = service.recognize(second); });
    ta.join();
    tb.join();
    ASSERT_TRUE(*a) << a->error().render();
    ASSERT_TRUE(*b) << b->error().render();
    EXPECT_NE((*a)->text.find("bravo"), std::string::npos) << (*a)->text;
    EXPECT_EQ((*a)->text.find("echo"), std::string::npos) << (*a)->text;
    EXPECT_NE((*b)->text.find("echo"), std::string::npos) << (*b)->text;
    EXPECT_EQ((*b)->text.find("bravo"), std::string::npos) << (*b)->text;
}

// What a run leaves loaded goes after the idle time, and the next run loads it again and reads
// as well as the first.
TEST(OcrEngine, ReleasedAfterItsIdleTimeAndTheNextRunStillReads) {
    struct Restore {
        ~Restore() { set_ocr_engine_idle_time(std::chrono::minutes(1)); }
    } restore;
    set_ocr_engine_idle_time(std::chrono::milliseconds(100));
    // What earlier tests left goes first, so each release below belongs to a run of this test.
    ASSERT_TRUE(within(std::chrono::seconds(10), [] { return !ocr_engine_loaded(); }));
    const uint64_t before = ocr_engine_releases();
    const auto img = test::render_text("Pack my box with five dozen liquor jugs", 1000, 200);
    const OcrService service(debian_config());
    log::Capture logs;

    for (uint64_t round = 1; round <= 2; ++round) {
        auto result = service.recognize(img);
        ASSERT_TRUE(result) << result.error().render();
        for (const char* word : {"box", "five", "dozen", "liquor"})
            EXPECT_NE(result->text.find(word), std::string::npos) << word << " in round " << round << ": " << result->text;
        ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return ocr_engine_releases() == before + round; }));
        EXPECT_FALSE(ocr_engine_loaded());
    }
    EXPECT_EQ(logs.count(log::Level::info, "OCR engine released after 100 ms without OCR"), 2u);
}

TEST(OcrConfig, QualityTable) {
    struct Case {
        std::optional<std::string> stored;
        OcrQualityProfile expected;
    } cases[] = {
        {"0", {6, 0.5f}}, {"1", {3, 1.0f}}, {"2", {3, 1.5f}},  {"5", {3, 1.0f}}, {"x", {3, 1.0f}},
        {"", {3, 1.0f}},  {"-0", {3, 1.0f}}, {"256", {3, 1.0f}}, {std::nullopt, {3, 1.0f}}, {"002", {3, 1.5f}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ocr_quality_profile(parse_ocr_quality(c.stored)), c.expected) << c.stored.value_or("<none>");
}

TEST(OcrConfig, LanguagesAndSettings) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ocr_languages("eng", std::string("por")), (V{"eng", "por"}));
    EXPECT_EQ(ocr_languages("eng", std::string("eng")), (V{"eng"}));
    EXPECT_EQ(ocr_languages("eng", std::string("")), (V{"eng"}));
    EXPECT_EQ(ocr_languages("eng", std::nullopt), (V{"eng"}));

    UserSettings s;
    s.ocr_default_language = "por";
    s.ocr_secondary_language = "eng";
    s.ocr_quality = 0;
    s.ocr_code_mode = true;
    const auto c = OcrConfig::from_settings(s, "/data/tessdata");
    EXPECT_EQ(c.languages, (V{"por", "eng"}));
    EXPECT_EQ(c.psm, 6);
    EXPECT_FLOAT_EQ(c.scale, 0.5f);
    EXPECT_TRUE(c.code_mode);
    EXPECT_EQ(c.tessdata_path, std::filesystem::path("/data/tessdata"));
    EXPECT_EQ(language_list_text(c.languages), R"(["por", "eng"])");

    test::TempHome home;
    const auto d = OcrConfig::defaults();
    EXPECT_EQ(d.languages, (V{"eng"}));
    EXPECT_EQ(d.tessdata_path, home.data_home() / "moxu-notes-tray" / "tessdata");
    EXPECT_EQ(d.psm, 3);
    EXPECT_FLOAT_EQ(d.scale, 1.0f);
}

TEST(OcrConfig, LanguageCodePattern) {
    for (const char* good : {"eng", "chi_sim", "chi_tra", "srp_latn", "osd"}) EXPECT_TRUE(is_valid_language_code(good)) << good;
    for (const char* bad : {"", "en", "engl", "ENG", "eng_", "eng_si", "chi_simpl", "../e", "e/g", "eng+por", "éng",
                            ".traineddata", "eng.traineddata"})
        EXPECT_FALSE(is_valid_language_code(bad)) << bad;
}

TEST(OcrConfig, GreyUsesBt709AndKeepsAlpha) {
    RgbaImage img(3, 1, {255, 0, 0, 128, 0, 255, 0, 255, 10, 20, 250, 0});
    const auto g = to_grey(img);
    EXPECT_EQ(g.pixels, (std::vector<uint8_t>{54, 54, 54, 128, 182, 182, 182, 255, 34, 34, 34, 0}));
}

}  // namespace
}  // namespace moxu
