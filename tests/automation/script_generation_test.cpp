#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "automation/automation_service.h"
#include "automation/script_engine/lexer.h"
#include "core/log.h"
#include "support/temp_home.h"

namespace moxu::automation_service {
namespace {

namespace fs = std::filesystem;
using A = AutomationActionKind;
using script_engine::TokenKind;

// 2023-11-14 22:13:20 UTC; the tests read local time in UTC.
constexpr int64_t kCreated = 1700000000;

class ScriptGeneration : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) saved_tz_ = tz;
        had_tz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", saved_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_tz_;
    bool had_tz_ = false;
};

std::vector<AutomationAction> every_action() {
    return {
        AutomationAction::capture_area({-10, 20, 300, 400}),
        AutomationAction::apply_perspective({1, 2, 30, -4, 50, 60, -7, 80}),
        AutomationAction::apply_curve(0, -2.5),
        AutomationAction::apply_drawings("/home/u/Scans/automation_20231114_221320_overlay.png"),
        AutomationAction::apply_drawings(),
        AutomationAction::of(A::OcrAndCopy),
        AutomationAction::of(A::SaveOcrToText),
        AutomationAction::of(A::CopyToClipboard),
        AutomationAction::of(A::SaveToFolder),
    };
}

const std::string kHeader =
    "// ─────────────────────────────────────────────────────────\n"
    "//  Moxu Notes — Automation Script\n"
    "//  Created : 2023-11-14 22:13:20\n";

TEST_F(ScriptGeneration, EveryActionWithAFolderByteForByte) {
    const std::string expected =
        kHeader +
        "//  Actions : crop, perspective, curve, drawings, drawings, ocr, save-text, clipboard, save-image\n"
        "// ─────────────────────────────────────────────────────────\n"
        "\n"
        "let batch_timestamp = current_timestamp();  // fresh stamp each run\n"
        "let folder = \"/home/u/Scans\";\n"
        "\n"
        "for image_path in images_in_folder(folder) {\n"
        "    let img  = load_image(image_path);\n"
        "    let text = \"\";  // populated by ocr_and_copy()\n"
        "    img = crop_area(img, -10, 20, 300, 400);\n"
        "    img = apply_perspective(img, [1,2,30,-4,50,60,-7,80]);\n"
        "    img = apply_curve(img, 0.0000, -2.5000);\n"
        "    img = apply_drawings(img, \"/home/u/Scans/automation_20231114_221320_overlay.png\");\n"
        "    img = apply_drawings(img, \"\");\n"
        "    text = ocr_and_copy(img);  // returns OCR text; also copies to clipboard\n"
        "    save_ocr_to_text(text, image_path);  // writes {stem}.txt to output/\n"
        "    copy_to_clipboard(img);\n"
        "    save_to_folder(img, batch_timestamp);  // {stem}_{timestamp}_processed.png\n"
        "}";
    EXPECT_EQ(generate_script(every_action(), "/home/u/Scans", kCreated), expected);
}

TEST_F(ScriptGeneration, EmptyListAndTemplateWithoutFolder) {
    const std::string empty_with_folder =
        kHeader +
        "//  Actions : (empty)\n"
        "// ─────────────────────────────────────────────────────────\n"
        "\n"
        "let batch_timestamp = current_timestamp();  // fresh stamp each run\n"
        "let folder = \"/data\";\n"
        "\n"
        "for image_path in images_in_folder(folder) {\n"
        "    let img  = load_image(image_path);\n"
        "    let text = \"\";  // populated by ocr_and_copy()\n"
        "}";
    EXPECT_EQ(generate_script({}, "/data", kCreated), empty_with_folder);

    const std::string no_folder =
        kHeader +
        "//  Actions : crop, save-image\n"
        "// ─────────────────────────────────────────────────────────\n"
        "\n"
        "let batch_timestamp = current_timestamp();  // fresh stamp each run\n"
        "\n"
        "let img  = load_image(image_path);\n"
        "let text = \"\";  // populated by ocr_and_copy()\n"
        "img = crop_area(img, 10, 20, 300, 400);\n"
        "save_to_folder(img, batch_timestamp);  // {stem}_{timestamp}_processed.png";
    EXPECT_EQ(generate_script({AutomationAction::capture_area({10, 20, 300, 400}), AutomationAction::of(A::SaveToFolder)},
                              std::nullopt, kCreated),
              no_folder);
}

// Whatever a folder is called, the script's string reads back as that folder.
TEST_F(ScriptGeneration, PathsReadBackThroughTheLexer) {
    const std::string folders[] = {
        "C:\\Scans\\Batch",  "/tmp/with \"quotes\"", "/tmp/tab\there", "/tmp/new\nline", "/tmp/cr\rhere",
        "/tmp/ends\\",       "/tmp/\\n literal",     "/tmp/ünïcødé ✓", "/tmp/semi;colon // not a comment",
    };
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const std::string overlay = folder + "/automation_x_overlay.png";
        const std::string script =
            generate_script({AutomationAction::apply_drawings(overlay), AutomationAction::of(A::SaveToFolder)}, folder,
                            kCreated);
        const auto tokens = script_engine::tokenize(script);
        std::vector<std::string> strings;
        for (const auto& t : tokens)
            if (t.kind == TokenKind::Str) strings.push_back(t.text());
        // let text = "";  the folder, the overlay path.
        ASSERT_EQ(strings.size(), 3u) << script;
        EXPECT_EQ(strings[0], folder);
        EXPECT_EQ(strings[2], overlay);
        // The script still has its loop: a folder name cannot end the string or add a statement.
        EXPECT_NE(script.find("for image_path in images_in_folder(folder) {"), std::string::npos);
        EXPECT_EQ(std::count_if(tokens.begin(), tokens.end(), [](const auto& t) { return t.kind == TokenKind::For; }), 1);
    }
    EXPECT_EQ(script_string_literal("C:\\Scans\\Batch"), "\"C:\\\\Scans\\\\Batch\"") << "backslashes stay backslashes";
}

TEST_F(ScriptGeneration, SaveScriptNamesFromTheClockAndNeverReplaces) {
    moxu::test::TempDir dir;
    log::Capture logs;
    auto first = save_script(dir.path(), "one", kCreated);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(*first, dir / "automation_20231114_221320.rhai");
    auto second = save_script(dir.path(), "two", kCreated);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, dir / "automation_20231114_221320_1.rhai") << "same second, new name";
    auto third = save_script(dir.path(), "three", kCreated);
    EXPECT_EQ(*third, dir / "automation_20231114_221320_2.rhai");
    std::ifstream in(*first);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "one");
    EXPECT_EQ(logs.count_containing(log::Level::info, "✅ Automation script saved: " + first->string()), 1u);

    auto missing = save_script(dir / "absent", "x", kCreated);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().native_code(), ENOENT) << "the folder is not created";
}

}  // namespace
}  // namespace moxu::automation_service
