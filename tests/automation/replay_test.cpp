// Replays of recorded steps over a folder of rendered text images.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "automation/automation_images.h"
#include "automation/replay.h"
#include "core/log.h"
#include "image/image_io.h"
#include "support/fakes/fake_system_clipboard.h"
#include "support/temp_home.h"
#include "automation/automation_fixtures.h"

namespace fs = std::filesystem;
using namespace moxu;
using automation_service::ReplayOptions;

namespace {

// Sets a flag when the replay copies an image, so a test can cancel at a known point.
class CancellingClipboard final : public SystemClipboard {
public:
    explicit CancellingClipboard(std::atomic<bool>& flag) : flag_(flag) {}
    Result<std::optional<std::string>> read_text(std::chrono::milliseconds) override { return std::optional<std::string>(); }
    Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds) override {
        return std::optional<ClipboardImage>();
    }
    Result<void> write_text(std::string, std::chrono::milliseconds) override { return {}; }
    Result<void> write_image(const RgbaImage&, std::chrono::milliseconds) override {
        ++copies;
        flag_ = true;
        return {};
    }
    Result<void> clear(std::chrono::milliseconds) override { return {}; }
    uint64_t change_count() const override { return 0; }
    std::optional<std::string> owner_process_name(std::chrono::milliseconds) override { return {}; }
    int copies = 0;

private:
    std::atomic<bool>& flag_;
};

class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        clipboard = std::make_shared<test::FakeSystemClipboard>();
        automation_service::set_environment({clipboard, test::fixed_clock, test::kDebianTessdata});
    }
    void TearDown() override { automation_service::set_environment({}); }

    ReplayOptions options(size_t total) {
        ReplayOptions o;
        o.total = total;
        o.show_message = [this](const std::string& caption, const std::string& text) {
            messages.push_back(caption + "|" + text);
        };
        o.open_folder = [this](const fs::path& p) { opened.push_back(p); };
        return o;
    }
    fs::path out(const std::string& name) const { return dir.path() / "output" / name; }

    test::TempDir dir;
    std::shared_ptr<test::FakeSystemClipboard> clipboard;
    std::vector<std::string> messages;
    std::vector<fs::path> opened;
};

TEST_F(Replay, RecordedStepsOverThreeImagesWithOneUnreadable) {
    const RgbaImage page = test::render_text_image("HELLO 42", 300, 80);
    test::save_png(page, dir / "a.png");
    auto jpeg = image_io::encode(test::render_text_image("WORLD 7", 300, 80), image_io::ImageFormat::jpeg);
    test::write_file(dir / "a.jpg", std::string(jpeg.value().begin(), jpeg.value().end()));
    test::write_file(dir / "c.png", "not an image");
    RgbaImage overlay(300, 80);
    for (uint32_t x = 0; x < 300; ++x) overlay.pixel(x, 79)[0] = 255, overlay.pixel(x, 79)[3] = 255;
    test::save_png(overlay, dir / "automation_20260115_093000_overlay.png");

    // What the overlay records for a selection confirmed with OCR after drawing on it.
    const std::vector<AutomationAction> steps = {
        AutomationAction::capture_area({0, 0, 300, 80}),
        AutomationAction::apply_drawings((dir / "automation_20260115_093000_overlay.png").string()),
        AutomationAction::of(AutomationActionKind::OcrAndCopy),
        AutomationAction::of(AutomationActionKind::SaveOcrToText),
        AutomationAction::of(AutomationActionKind::SaveToFolder),
    };
    log::Capture capture;
    const auto summary = automation_service::play(dir.path(), steps, options(3));

    EXPECT_EQ(summary.listed, 3u);
    EXPECT_EQ(summary.processed, 2u);
    // a.jpg comes before a.png: it takes the plain names, a.png the next free ones.
    for (const char* name : {"a_20260115_093005_processed.png", "a_20260115_093005_processed_1.png"}) {
        auto img = image_io::load(out(name));
        ASSERT_TRUE(img.has_value()) << name;
        EXPECT_EQ(img.value().pixel(10, 79)[0], 255);  // the drawing's red line is in
    }
    EXPECT_NE(test::read_text(out("a.txt")).find("WORLD 7"), std::string::npos);
    EXPECT_NE(test::read_text(out("a_1.txt")).find("HELLO 42"), std::string::npos);
    const std::string results = test::read_text(out("results.txt"));
    EXPECT_EQ(results.rfind("=== a ===\n", 0), 0u);
    EXPECT_NE(results.find("WORLD 7"), std::string::npos);
    EXPECT_NE(results.find("\n\n=== a ===\n"), std::string::npos);
    EXPECT_TRUE(results.ends_with("\n\n"));
    const std::string errors = test::read_text(out("errors.txt"));
    EXPECT_EQ(errors.rfind("c.png: cannot open (", 0), 0u) << errors;
    EXPECT_TRUE(errors.ends_with(")"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "▶ Automação concluída|✅ Concluído: 2/3 imagens processadas\n"
                           "⚠️ 1 falhou — veja output/errors.txt para detalhes");
    EXPECT_EQ(opened, std::vector<fs::path>{dir.path() / "output"});
    EXPECT_NE(clipboard->text().value_or("").find("HELLO 42"), std::string::npos);  // the last OCR step's text
    EXPECT_EQ(capture.count(log::Level::warn, "⚠️ 1 image(s) failed — see output/errors.txt"), 1u);
}

TEST_F(Replay, SavesWhatTheSaveStepSawAndAutoSavesWithoutOne) {
    test::save_png(test::render_text_image("X", 100, 60), dir / "p.png");
    automation_service::play(dir.path(),
                             {AutomationAction::capture_area({-5, 10, 40, 500}), AutomationAction::of(AutomationActionKind::SaveToFolder),
                              AutomationAction::apply_curve(20, 0)},
                             options(1));
    auto saved = image_io::load(out("p_20260115_093005_processed.png"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved.value().width, 40u);
    EXPECT_EQ(saved.value().height, 50u);
    EXPECT_FALSE(fs::exists(out("p_20260115_093005_processed_1.png")));  // nothing after the save step

    automation_service::play(dir.path(), {AutomationAction::capture_area({0, 0, 10, 10})}, options(1));
    auto auto_saved = image_io::load(out("p_20260115_093005_processed_1.png"));
    ASSERT_TRUE(auto_saved.has_value());
    EXPECT_EQ(auto_saved.value().width, 10u);
    EXPECT_FALSE(fs::exists(out("results.txt")));
    EXPECT_FALSE(fs::exists(out("errors.txt")));
}

TEST_F(Replay, SaveTextBeforeAnyOcrWritesAnEmptyFile) {
    test::save_png(test::render_text_image("X", 40, 40), dir / "q.png");
    const auto summary = automation_service::play(
        dir.path(), {AutomationAction::of(AutomationActionKind::SaveOcrToText)}, options(1));
    EXPECT_EQ(summary.processed, 1u);
    EXPECT_EQ(test::read_text(out("q.txt")), "");
    EXPECT_EQ(messages.at(0), "▶ Automação concluída|✅ Concluído: 1/1 imagens processadas");
}

TEST_F(Replay, NoImagesMakesNoOutputFolder) {
    const auto summary = automation_service::play(dir.path(), {}, options(2));
    EXPECT_FALSE(fs::exists(dir.path() / "output"));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(summary.processed, 0u);
    EXPECT_EQ(messages.at(0), "▶ Automação concluída|✅ Concluído: 0/2 imagens processadas\n"
                              "⚠️ 2 falhou — veja output/errors.txt para detalhes");
}

TEST_F(Replay, CancelStopsBeforeTheNextImage) {
    for (const char* name : {"1.png", "2.png", "3.png"}) test::save_png(test::render_text_image("X", 40, 40), dir / name);
    std::atomic<bool> cancel{false};
    auto cancelling = std::make_shared<CancellingClipboard>(cancel);
    automation_service::set_environment({cancelling, test::fixed_clock, test::kDebianTessdata});
    ReplayOptions o = options(3);
    o.cancel = &cancel;
    const auto summary = automation_service::play(dir.path(), {AutomationAction::of(AutomationActionKind::CopyToClipboard)}, o);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.processed, 1u);
    EXPECT_EQ(cancelling->copies, 1);
    EXPECT_TRUE(fs::exists(out("1_20260115_093005_processed.png")));
    EXPECT_FALSE(fs::exists(out("2_20260115_093005_processed.png")));
    EXPECT_EQ(messages.at(0), "▶ Automação concluída|⏹ Cancelado: 1/3 imagens processadas");
}

// Dots and backslashes are ordinary characters of a Linux file name; only a separator or a whole
// "." or ".." step could lead out of the output folder.
TEST_F(Replay, NamesWithDotsAndBackslashesAreProcessed) {
    const std::vector<std::string> stems{"scan..1", "report..", "back\\slash"};
    for (const auto& stem : stems) test::save_png(test::render_text_image("X", 40, 40), dir / (stem + ".png"));
    const auto summary = automation_service::play(
        dir.path(),
        {AutomationAction::of(AutomationActionKind::SaveOcrToText), AutomationAction::of(AutomationActionKind::SaveToFolder)},
        options(3));
    EXPECT_EQ(summary.processed, 3u);
    EXPECT_FALSE(fs::exists(out("errors.txt")));
    for (const auto& stem : stems) {
        SCOPED_TRACE(stem);
        EXPECT_TRUE(fs::is_regular_file(out(stem + ".txt")));
        EXPECT_TRUE(fs::is_regular_file(out(stem + "_20260115_093005_processed.png")));
    }
    EXPECT_EQ(messages.at(0), "▶ Automação concluída|✅ Concluído: 3/3 imagens processadas");
}

TEST(OutputNames, OnlySeparatorsAndWholeDotStepsAreRefused) {
    const test::TempDir dir;
    const fs::path output = dir.path() / "output";
    fs::create_directories(output);
    for (const char* refused : {"", ".", "..", "a/b", "../x", "/etc/passwd"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(automation_service::output_path(output, refused).has_value());
    }
    for (const char* kept : {"scan..1.txt", "...", "report...png", "back\\slash.png", "..x", "x.."}) {
        SCOPED_TRACE(kept);
        auto path = automation_service::output_path(output, kept);
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(path.value(), output / kept);
    }
}

TEST_F(Replay, OutputFolderThatCannotBeMadeEndsWithTheErrorBox) {
    test::save_png(test::render_text_image("X", 40, 40), dir / "r.png");
    test::write_file(dir / "output", "a file where the folder should be");
    const auto summary = automation_service::play(dir.path(), {}, options(1));
    ASSERT_TRUE(summary.failure.has_value());
    EXPECT_EQ(messages.at(0).rfind("▶ Erro|❌ Erro ao processar imagens:\n", 0), 0u);
    EXPECT_TRUE(opened.empty());
}

}  // namespace
