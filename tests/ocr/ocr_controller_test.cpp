#include <gtest/gtest.h>

#include <asio/use_future.hpp>

#include "ocr/ocr_controller.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/repository_fixture.h"
#include "ocr/ocr_test_support.h"

namespace moxu {
namespace {

[[maybe_unused]] auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::OcrTestEnvironment);

// Runtime::block_on hands values through a default-constructible slot.
asio::awaitable<std::optional<Result<OcrResult>>> recognized(std::shared_ptr<OcrController> controller, RgbaImage image,
                                                             OcrSource source) {
    co_return co_await controller->perform_ocr(std::move(image), source);
}

asio::awaitable<std::string> text_of(std::shared_ptr<OcrController> controller, RgbaImage image, OcrSource source) {
    auto result = co_await controller->perform_ocr(std::move(image), source);
    co_return result ? result->text : result.error().render();
}

class OcrControllerTest : public test::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        OCR_CODE_MODE = false;
        OcrConfig config;
        config.tessdata_path = test::kDebianTessdata;
        controller_ = OcrController::create(config);
        controller_->attach_repository(std::make_shared<database::OcrRepository>(connection_));
    }
    void TearDown() override { OCR_CODE_MODE = false; }

    Result<OcrResult> run(const RgbaImage& image, OcrSource source = OcrSource::capture) {
        return std::move(*rt_.block_on(recognized(controller_, image, source)));
    }

    Runtime rt_{2, 2};
    std::shared_ptr<OcrController> controller_;
};

TEST_F(OcrControllerTest, SuccessfulRunStoresItsHistoryRowWithTheRealSource) {
    const auto img = test::render_text("Recognised text goes into the history", 1000, 160);
    log::Capture logs;
    auto result = run(img, OcrSource::edited_capture);
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_NE(result->text.find("history"), std::string::npos) << result->text;

    auto conn = connection_->lock();
    auto row = conn->query_row(
        "SELECT id, source_type, extracted_text, confidence, language, image_path IS NULL, processing_time_ms, "
        "created_at FROM ocr_history",
        [](const database::Statement& s) {
            return std::make_tuple(s.column_int64(0), s.column_text(1), s.column_text(2), s.column_double(3),
                                   s.column_text(4), s.column_int64(5), s.column_int64(6), s.column_int64(7));
        });
    ASSERT_TRUE(row && *row);
    const auto& [id, source, text, confidence, language, no_path, ms, created] = **row;
    EXPECT_EQ(source, "edited_capture");
    EXPECT_EQ(text, result->text);
    EXPECT_FLOAT_EQ(float(confidence), result->confidence);
    EXPECT_EQ(language, "eng");
    EXPECT_EQ(no_path, 1);
    EXPECT_EQ(uint64_t(ms), result->processing_time_ms);
    EXPECT_GT(created, 1700000000);
    EXPECT_EQ(logs.count(log::Level::info,
                         fmt::format("💾 OCR entry saved: {} ({}ms, {:.1f}% confidence)", id, ms, result->confidence)),
              1u);
}

TEST_F(OcrControllerTest, SubscribersHearHowEachRunWent) {
    auto events = controller_->subscribe();
    const auto img = test::render_text("events", 400, 120);
    auto ok_run = run(img, OcrSource::clipboard);
    ASSERT_TRUE(ok_run);
    controller_->set_languages({"por"});
    ASSERT_FALSE(run(img, OcrSource::capture));

    auto first = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<OcrEvent>(first));
    const auto& done = std::get<OcrEvent>(first);
    EXPECT_EQ(done.kind, OcrEvent::Kind::completed);
    EXPECT_EQ(done.source, OcrSource::clipboard);
    EXPECT_EQ(done.chars, ok_run->text.size());
    auto second = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<OcrEvent>(second));
    EXPECT_EQ(std::get<OcrEvent>(second).kind, OcrEvent::Kind::failed);
    EXPECT_EQ(std::get<OcrEvent>(second).error, "Failed to initialize Tesseract");
    EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv()));
}

TEST_F(OcrControllerTest, BlankImageStillWritesARow) {
    RgbaImage blank(300, 100);
    std::fill(blank.pixels.begin(), blank.pixels.end(), 255);
    ASSERT_TRUE(run(blank, OcrSource::clipboard));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_history WHERE source_type = 'clipboard'"), 1);
}

TEST_F(OcrControllerTest, RecognitionErrorReachesTheCallerAndWritesNoRow) {
    controller_->set_languages({"por"});
    auto result = run(test::render_text("texto", 300, 100));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to initialize Tesseract");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_history"), 0);
}

TEST_F(OcrControllerTest, CodeModeRunsAtOneFixedScale) {
    const auto img = test::render_text("x = 1", 300, 100);
    struct Case {
        bool config_code_mode;
        float config_scale;
        bool flag;
        std::string line;
    } cases[] = {
        // Switched on after a start with code mode off: scale 2 whatever the quality.
        {false, 1.5f, true, R"(OCR config — PSM: 3, scale: 2.00x, langs: ["eng"], code_mode: true)"},
        // On since start-up with quality Accurate: the same scale 2.
        {true, 1.5f, true, R"(OCR config — PSM: 3, scale: 2.00x, langs: ["eng"], code_mode: true)"},
        // Switched off after a start with code mode on: the quality's scale again.
        {true, 0.5f, false, R"(OCR config — PSM: 3, scale: 0.50x, langs: ["eng"], code_mode: false)"},
        {false, 0.5f, false, R"(OCR config — PSM: 3, scale: 0.50x, langs: ["eng"], code_mode: false)"},
    };
    for (const auto& c : cases) {
        controller_->update_config([&](OcrConfig& cfg) {
            cfg.code_mode = c.config_code_mode;
            cfg.scale = c.config_scale;
        });
        OCR_CODE_MODE = c.flag;
        log::Capture logs;
        ASSERT_TRUE(run(img));
        EXPECT_EQ(logs.count(log::Level::info, c.line), 1u) << c.line;
        EXPECT_EQ(logs.count(log::Level::info, "Code mode: PSM=6, preserve_interword_spaces=1"), c.flag ? 1u : 0u);
        // The run changes its own copy, never the stored configuration.
        EXPECT_EQ(controller_->config().code_mode, c.config_code_mode);
        EXPECT_FLOAT_EQ(controller_->config().scale, c.config_scale);
    }
}

TEST_F(OcrControllerTest, QualityAndLanguageRefreshReplaceOnlyTheirFields) {
    controller_->apply_quality(ocr_quality_profile(parse_ocr_quality(std::string("0"))));
    controller_->set_languages(ocr_languages("eng", std::string("por")));
    const auto c = controller_->config();
    EXPECT_EQ(c.psm, 6);
    EXPECT_FLOAT_EQ(c.scale, 0.5f);
    EXPECT_EQ(c.languages, (std::vector<std::string>{"eng", "por"}));
    EXPECT_EQ(c.tessdata_path, std::filesystem::path(test::kDebianTessdata));
    EXPECT_FALSE(c.code_mode);
}

TEST_F(OcrControllerTest, RefreshFromSettingsFollowsTheStoredValues) {
    const database::SettingsRepository settings(connection_);
    struct Case {
        std::optional<std::string> quality, primary, secondary;
        uint8_t psm;
        float scale;
        std::vector<std::string> languages;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 3, 1.0f, {"eng"}},
        {"0", "por", "eng", 6, 0.5f, {"por", "eng"}},
        {"2", "eng", "eng", 3, 1.5f, {"eng"}},  // the same code twice counts once
        {"5", "eng", "", 3, 1.0f, {"eng"}},     // an empty secondary is none
        {"x", "deu", std::nullopt, 3, 1.0f, {"deu"}},
        {"256", std::nullopt, "fra", 3, 1.0f, {"eng", "fra"}},
    };
    controller_->update_config([](OcrConfig& c) { c.code_mode = true; });
    for (const auto& c : cases) {
        for (auto [key, value] : {std::pair{"ocr_quality", c.quality}, std::pair{"ocr_default_language", c.primary},
                                  std::pair{"ocr_secondary_language", c.secondary}}) {
            ASSERT_TRUE(value ? settings.set(key, *value) : settings.remove(key));
        }
        controller_->refresh_from_settings(settings);
        const auto got = controller_->config();
        EXPECT_EQ(got.psm, c.psm) << c.quality.value_or("-");
        EXPECT_FLOAT_EQ(got.scale, c.scale) << c.quality.value_or("-");
        EXPECT_EQ(got.languages, c.languages);
        // Code mode and the data folder are not the settings' to change here.
        EXPECT_TRUE(got.code_mode);
        EXPECT_EQ(got.tessdata_path, std::filesystem::path(test::kDebianTessdata));
    }
}

TEST_F(OcrControllerTest, FollowedSettingsCountFromTheNextRun) {
    auto settings = std::make_shared<database::SettingsRepository>(connection_);
    const auto img = test::render_text("fresh", 200, 90);
    ASSERT_TRUE(run(img));  // before following: the configuration as built
    controller_->follow_settings(settings);
    ASSERT_TRUE(settings->set("ocr_quality", "0"));
    {
        log::Capture logs;
        ASSERT_TRUE(run(img));
        EXPECT_EQ(logs.count(log::Level::info, R"(OCR config — PSM: 6, scale: 0.50x, langs: ["eng"], code_mode: false)"),
                  1u);
    }
    // A language without data fails the run; what matters is that it was asked for at once.
    ASSERT_TRUE(settings->set("ocr_secondary_language", "por"));
    log::Capture logs;
    auto failed = run(img);
    EXPECT_EQ(logs.count(log::Level::info, R"(OCR config — PSM: 6, scale: 0.50x, langs: ["eng", "por"], code_mode: false)"),
              1u);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to initialize Tesseract");
}

TEST_F(OcrControllerTest, ConcurrentRunsEachGetTheirOwnTextAndRow) {
    const auto first = test::render_text("alpha bravo charlie", 800, 150);
    const auto second = test::render_text("delta echo foxtrot", 800, 150);
    // Both started on the worker pool at once; each recognition takes its own blocking thread.
    auto a = asio::co_spawn(rt_.worker_executor(), text_of(controller_, first, OcrSource::capture), asio::use_future);
    auto b = asio::co_spawn(rt_.worker_executor(), text_of(controller_, second, OcrSource::clipboard), asio::use_future);
    const std::pair<std::string, std::string> both{a.get(), b.get()};
    EXPECT_NE(both.first.find("bravo"), std::string::npos) << both.first;
    EXPECT_EQ(both.first.find("echo"), std::string::npos) << both.first;
    EXPECT_NE(both.second.find("echo"), std::string::npos) << both.second;
    EXPECT_EQ(both.second.find("bravo"), std::string::npos) << both.second;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_history"), 2);
}

TEST(OcrControllerWithoutRepository, RunsWithoutHistory) {
    std::setlocale(LC_NUMERIC, "C");
    OcrConfig config;
    config.tessdata_path = test::kDebianTessdata;
    log::Capture logs;
    auto controller = OcrController::create(config);
    EXPECT_EQ(logs.count(log::Level::info, "🔧 Creating OCR Controller..."), 1u);
    EXPECT_EQ(logs.count(log::Level::info, R"(OCR service initialized (languages: ["eng"]))"), 1u);
    Runtime rt(1, 1);
    auto result = std::move(*rt.block_on(recognized(controller, test::render_text("plain words", 400, 120), OcrSource::capture)));
    ASSERT_TRUE(result) << result.error().render();
    EXPECT_FALSE(logs.contains("OCR entry saved"));
}

}  // namespace
}  // namespace moxu
