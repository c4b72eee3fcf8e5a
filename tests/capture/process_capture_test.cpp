// The capture use case over a real encrypted database: the Pictures file and its name, the
// captures row, the menu rebuild, the notices, and what each mode does for each source.

#include "capture/process_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "capture/capture_test_support.h"
#include "capture/persist_capture.h"
#include "core/log.h"
#include "image/image_io.h"

namespace moxu::capture {
namespace {

using test::Notice;

// The name encodes second 1772400600, the timestamp StoresFileAndRowWithEveryField also expects in
// the row. It fits just the first capture in an empty folder, because later ones in the same
// second get a numeric suffix.
const Notice kSaved{"Screenshot Saved", "Saved to: screenshot_2026-03-01_21-30-00.png"};
const Notice kCopied{"Imagem copiada", "Pronto para colar (Ctrl+V)"};

// GoogleTest builds a new fixture object for every test and every table case, so the file, row and
// notice counts below start from that test's own set-up. Inside a loop the state carries over from
// pass to pass.
class ProcessCaptureTest : public test::CaptureTest {
protected:
    // A failed listing is recorded as a test failure and then returned as an empty list, so an
    // expectation of no rows cannot pass because the query broke.
    std::vector<database::CaptureRecord> rows() {
        auto all = captures_->list_recent(100);
        EXPECT_TRUE(all) << all.error().render();
        return all ? *all : std::vector<database::CaptureRecord>{};
    }
    // Needs `pictures_` to hold a value, so a test that resets it must look for its file another
    // way.
    std::vector<std::filesystem::path> files() {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error code, a MoxuNotes folder that does not exist gives an empty list instead
        // of an exception.
        for (const auto& e : std::filesystem::directory_iterator(*pictures_ / "MoxuNotes", ec)) out.push_back(e.path());
        // Directory order is unspecified. Sorting puts the unsuffixed name first, because '.'
        // orders before '_': "…-00.png", then "…-00_1.png", then "…-00_2.png".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(ScreenshotFileName, AlwaysShowsUtc) {
    // 00:30 on 2 March 2026 three hours ahead of UTC is 21:30 on 1 March in UTC.
    const char* old_tz = std::getenv("TZ");
    // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
    const std::string saved = old_tz ? old_tz : "";
    // POSIX zone offsets count what is added to local time to reach UTC, so -3 means three hours
    // ahead of it.
    setenv("TZ", "<+03>-3", 1);
    // `localtime_r` is not required to read TZ again by itself, so the new zone has to be loaded
    // here.
    tzset();
    const time_t t = 1772400600;
    std::tm local{};
    localtime_r(&t, &local);
    // Proves that the zone change took effect. Otherwise the file name check would also pass for
    // code that formats local time on a machine set to UTC.
    EXPECT_EQ(local.tm_mday, 2);
    EXPECT_EQ(local.tm_hour, 0);
    EXPECT_EQ(persist_capture::screenshot_file_name(t), "screenshot_2026-03-01_21-30-00.png");
    // An unset TZ and an empty one are different settings, so a variable that was absent is
    // removed again.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();

    // The remaining cases run in the machine's own zone. They cover the epoch, the last second of
    // 28 February 2000, the first second of 1 March, which comes 86401 seconds later because 2000
    // has a leap day, and a time before the epoch.
    EXPECT_EQ(persist_capture::screenshot_file_name(0), "screenshot_1970-01-01_00-00-00.png");
    EXPECT_EQ(persist_capture::screenshot_file_name(951782399), "screenshot_2000-02-28_23-59-59.png");
    EXPECT_EQ(persist_capture::screenshot_file_name(951868800), "screenshot_2000-03-01_00-00-00.png");
    EXPECT_EQ(persist_capture::screenshot_file_name(-1), "screenshot_1969-12-31_23-59-59.png");
}

TEST_F(ProcessCaptureTest, StoresFileAndRowWithEveryField) {
    const RgbaImage image = test::gradient(1000, 200);
    // Has to exist before the run whose log lines are counted at the end of the test.
    log::Capture logs;
    process_capture::run(services(), image, CaptureMode::Save, CaptureSource::Hotkey);

    const auto path = *pictures_ / "MoxuNotes" / "screenshot_2026-03-01_21-30-00.png";
    ASSERT_TRUE(std::filesystem::exists(path));
    auto from_file = image_io::load(path);
    ASSERT_TRUE(from_file);
    // Pixel equality requires the file to be lossless. The image stored in the row is held to the
    // same standard below.
    EXPECT_TRUE(*from_file == image);

    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    const auto& row = all.front();
    // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(row.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << row.id;
    EXPECT_EQ(row.timestamp, 1772400600);
    auto from_row = image_io::decode(row.image_data);
    ASSERT_TRUE(from_row);
    EXPECT_TRUE(*from_row == image);
    ASSERT_TRUE(row.thumbnail_data);
    auto thumb = image_io::decode(*row.thumbnail_data);
    ASSERT_TRUE(thumb);
    // 1000x200 is scaled by 150/1000 = 0.15, which makes the height 200 * 0.15 = 30.
    EXPECT_EQ(thumb->width, 150u);
    EXPECT_EQ(thumb->height, 30u);
    EXPECT_EQ(row.width, 1000);
    EXPECT_EQ(row.height, 200);
    // The size is that of the file on disk, not of the raw pixels, which would be far larger than
    // the encoded image.
    EXPECT_EQ(row.size_bytes, int64_t(std::filesystem::file_size(path)));
    EXPECT_EQ(row.file_path, path.string());
    EXPECT_FALSE(row.extracted_text);
    EXPECT_EQ(row.source, "Screenshot");
    // The area starts at the origin and spans the whole image handed in. It does not say where on
    // the screen the picture was taken.
    EXPECT_EQ(row.capture_area, (CaptureArea{0, 0, 1000, 200}));

    EXPECT_EQ(rebuild_requests(), 1u);
    EXPECT_EQ(desk_->taken_notices(), std::vector<Notice>{kSaved});
    EXPECT_EQ(logs.count(log::Level::info, "Screenshot saved: " + path.string()), 1u);
    // Save has nothing left to do once file and row are stored, so its branch shows up just as
    // this line.
    EXPECT_EQ(logs.count(log::Level::info, "Save handled inside overlay dialog"), 1u);
}

TEST_F(ProcessCaptureTest, SmallImagesGetEnlargedThumbnails) {
    process_capture::run(services(), test::gradient(100, 50), CaptureMode::Save, CaptureSource::TrayMenu);
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    auto thumb = image_io::decode(*all.front().thumbnail_data);
    ASSERT_TRUE(thumb);
    // The 150 pixel width applies to smaller images too: 100x50 grows by 1.5 to 150x75.
    EXPECT_EQ(thumb->width, 150u);
    EXPECT_EQ(thumb->height, 75u);
}

TEST_F(ProcessCaptureTest, CapturesInOneSecondNeverShareAFile) {
    const auto s = services();
    // The widths 20, 21 and 22 mark the captures, so a file that was overwritten or swapped shows
    // up as a wrong width.
    for (int i = 0; i < 3; ++i)
        process_capture::run(s, test::gradient(20 + i, 10), CaptureMode::Save, CaptureSource::Hotkey);
    const auto written = files();
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].filename(), "screenshot_2026-03-01_21-30-00.png");
    EXPECT_EQ(written[1].filename(), "screenshot_2026-03-01_21-30-00_1.png");
    EXPECT_EQ(written[2].filename(), "screenshot_2026-03-01_21-30-00_2.png");
    // Each file keeps its own capture, and each row points at its own file.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(image_io::load(written[size_t(i)])->width, uint32_t(20 + i));
    // Matching widths tie a row to its file, and the set then shows that the three paths differ.
    // Neither check depends on the order in which the rows are listed.
    std::set<std::string> paths;
    for (const auto& row : rows()) {
        ASSERT_TRUE(row.file_path);
        EXPECT_EQ(image_io::load(*row.file_path)->width, uint32_t(row.width));
        paths.insert(*row.file_path);
    }
    EXPECT_EQ(paths.size(), 3u);
    const auto notices = desk_->taken_notices();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[2].body, "Saved to: screenshot_2026-03-01_21-30-00_2.png");
}

TEST_F(ProcessCaptureTest, WithoutPicturesFolderWritesUnderTheCurrentFolder) {
    // An empty `pictures_` stands for a system without a Pictures folder, in which case MoxuNotes
    // is created relative to the working directory.
    pictures_.reset();
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(home_.path() / "work");
    std::filesystem::current_path(home_.path() / "work");
    process_capture::run(services(), test::gradient(8, 8), CaptureMode::Save, CaptureSource::Hotkey);
    // The working directory belongs to the whole process. It is restored before the assertions,
    // since a failing ASSERT leaves the test at once and later tests would then run in the wrong
    // folder.
    std::filesystem::current_path(cwd);

    const auto expected = home_.path() / "work" / "MoxuNotes" / "screenshot_2026-03-01_21-30-00.png";
    EXPECT_TRUE(std::filesystem::exists(expected));
    const auto all = rows();
    ASSERT_EQ(all.size(), 1u);
    // The row must hold an absolute path with symbolic links resolved, although the fallback
    // folder is relative. A relative path would stop working once the program runs from another
    // directory.
    EXPECT_EQ(all.front().file_path, std::filesystem::weakly_canonical(expected).string());
}

// One row of the table: a mode and source, and what must follow. `copied` and `announced` are
// separate because Copy from the tray menu fills the clipboard without a notice. `log_line` is
// dereferenced to test for emptiness, so it must not be null.
struct DispatchCase {
    CaptureMode mode;
    CaptureSource source;
    bool copied;
    bool announced;  // "Imagem copiada"
    bool ocr_task;
    const char* log_line;  // an info line the case must log, or empty
};

class ProcessCaptureDispatch : public ProcessCaptureTest, public ::testing::WithParamInterface<DispatchCase> {};

// Checks the storage steps common to all cases first, then the effects that vary. For None from a
// hotkey that means one clipboard write, a counter of 1, the saved notice followed by the copied
// one, and no task.
TEST_P(ProcessCaptureDispatch, ModeAndSourceDecideWhatFollows) {
    const DispatchCase c = GetParam();
    const RgbaImage image = test::gradient(40, 30);
    log::Capture logs;
    process_capture::run(services(), image, c.mode, c.source);

    // Whatever the mode, the capture is on disk and in the history first.
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(rebuild_requests(), 1u);

    EXPECT_EQ(system_clipboard_->writes(), c.copied ? 1 : 0);
    if (c.copied) {
        ASSERT_TRUE(system_clipboard_->image());
        EXPECT_TRUE(system_clipboard_->image()->image == image);
        EXPECT_EQ(logs.count(log::Level::info, "Copying screenshot to clipboard (40x30)..."), 1u);
        EXPECT_EQ(logs.count(log::Level::info, "Screenshot successfully copied to system clipboard"), 1u);
    }
    // The counter follows successful copies; storing a capture or queuing OCR leaves it at 0.
    EXPECT_EQ(counter("images_processed"), c.copied ? 1 : 0);
    std::vector<Notice> expected{kSaved};
    if (c.announced) expected.push_back(kCopied);
    EXPECT_EQ(desk_->taken_notices(), expected);
    // Checks that OCR is handed over as a single background task. What the task produces is not
    // examined here.
    EXPECT_EQ(desk_->tasks.size(), c.ocr_task ? 1u : 0u);
    if (*c.log_line) {
        EXPECT_EQ(logs.count(log::Level::info, c.log_line), 1u) << c.log_line;
    }
}

// None acts like Copy for hotkey and console but does nothing further from the tray menu. Cases
// that copy leave the log line empty because the test body already checks their two lines.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessCaptureDispatch,
    ::testing::Values(
        DispatchCase{CaptureMode::None, CaptureSource::Hotkey, true, true, false, ""},
        DispatchCase{CaptureMode::None, CaptureSource::Console, true, true, false, ""},
        DispatchCase{CaptureMode::None, CaptureSource::TrayMenu, false, false, false, "Action mode: None"},
        DispatchCase{CaptureMode::Save, CaptureSource::Hotkey, false, false, false, "Save handled inside overlay dialog"},
        DispatchCase{CaptureMode::Save, CaptureSource::TrayMenu, false, false, false, "Save handled inside overlay dialog"},
        DispatchCase{CaptureMode::Copy, CaptureSource::TrayMenu, true, false, false, ""},
        DispatchCase{CaptureMode::Copy, CaptureSource::Hotkey, true, true, false, ""},
        DispatchCase{CaptureMode::Copy, CaptureSource::Console, true, true, false, ""},
        DispatchCase{CaptureMode::Ocr, CaptureSource::TrayMenu, false, false, true,
                     "Processing OCR from tray menu (background task)..."},
        DispatchCase{CaptureMode::Ocr, CaptureSource::Hotkey, false, false, true,
                     "Processing OCR from hotkey (background task)..."},
        DispatchCase{CaptureMode::Ocr, CaptureSource::Console, false, false, true,
                     "Processing OCR from console (background task)..."}));

TEST_F(ProcessCaptureTest, OnlyExactlyFalseSilencesTheSavedNotice) {
    for (const char* value : {"false", "False", "no", ""}) {
        // The passes share one desk, so notices from the previous value must not be counted again.
        desk_->notices.clear();
        ASSERT_TRUE(settings_->set("confirm.notify_image_saved", value));
        process_capture::run(services(), test::gradient(4, 4), CaptureMode::Save, CaptureSource::Hotkey);
        // Compares the number of notices rather than their text, because the files of earlier
        // passes stay and give later captures a suffixed name.
        EXPECT_EQ(desk_->taken_notices().size(), std::string_view(value) == "false" ? 0u : 1u) << value;
    }
}

TEST_F(ProcessCaptureTest, FailedCopyIsAnnouncedOnlyForHotkeys) {
    system_clipboard_->set_write_error("Clipboard timed out");
    for (auto source : {CaptureSource::TrayMenu, CaptureSource::Hotkey}) {
        desk_->notices.clear();
        // Frees the unsuffixed name again. Without this the second pass would save as "…_1.png"
        // and its notice would not equal `kSaved`.
        std::filesystem::remove_all(*pictures_);
        log::Capture logs;
        process_capture::run(services(), test::gradient(4, 4), CaptureMode::Copy, source);
        // The message is built in layers: the use case's prefix, then the clipboard step's own,
        // then the injected error. The hotkey notice carries the same text after "Falha ao copiar:
        // ".
        EXPECT_EQ(logs.count(log::Level::warn, "Failed to copy to clipboard: Failed to copy image to clipboard: "
                                               "Clipboard timed out"),
                  1u);
        std::vector<Notice> expected{kSaved};
        if (source == CaptureSource::Hotkey)
            expected.push_back({"Erro", "Falha ao copiar: Failed to copy image to clipboard: Clipboard timed out"});
        EXPECT_EQ(desk_->taken_notices(), expected);
    }
    EXPECT_EQ(counter("images_processed"), 0);
}

TEST_F(ProcessCaptureTest, UnwritableFolderSkipsRowAndNoticeButTheModeStillActs) {
    std::filesystem::create_directories(*pictures_);
    // A regular file under the folder's name makes creating the folder fail, whatever rights the
    // user running the test has.
    test::write_file(*pictures_ / "MoxuNotes", "a file where the folder should be");
    log::Capture logs;
    process_capture::run(services(), test::gradient(4, 4), CaptureMode::Copy, CaptureSource::Hotkey);
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to save screenshot: Failed to create "), 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(rebuild_requests(), 0u);
    // Copying works from the image in memory, so it succeeds without a file. The saved notice is
    // absent because nothing was saved.
    EXPECT_EQ(desk_->taken_notices(), std::vector<Notice>{kCopied});
    EXPECT_EQ(system_clipboard_->writes(), 1);
}

TEST_F(ProcessCaptureTest, FailedRowSaveIsWarnedAndTheNoticeSaysSo) {
    // Makes the insert fail after the image file has been written. `rows()` is not used
    // afterwards, since it reports a failed listing as a test failure.
    exec("DROP TABLE captures");
    log::Capture logs;
    process_capture::run(services(), test::gradient(4, 4), CaptureMode::Save, CaptureSource::Hotkey);
    EXPECT_EQ(files().size(), 1u) << "the file stays";
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to save capture to history: "), 1u);
    EXPECT_EQ(rebuild_requests(), 0u);
    // Unlike a failed file, a failed row still produces a notice, with a suffix telling the user
    // that the history lacks this capture.
    EXPECT_EQ(desk_->taken_notices(),
              std::vector<Notice>({{"Screenshot Saved",
                                    "Saved to: screenshot_2026-03-01_21-30-00.png (not added to the capture history)"}}));
}

TEST_F(ProcessCaptureTest, WithoutRepositoryOnlyTheFileIsWritten) {
    auto s = services();
    // Changes just this local set of services. The fixture keeps its repository, so `rows()` can
    // still confirm that nothing was stored.
    s.captures = nullptr;
    process_capture::run(s, test::gradient(4, 4), CaptureMode::Save, CaptureSource::Hotkey);
    EXPECT_EQ(files().size(), 1u);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(rebuild_requests(), 0u);
    // Having no repository is treated differently from a failing one: the file is written, but no
    // notice appears at all.
    EXPECT_TRUE(desk_->taken_notices().empty());
}

TEST_F(ProcessCaptureTest, EveryCaptureRefreshesTheOcrConfiguration) {
    ASSERT_TRUE(settings_->set("ocr_quality", "0"));
    ASSERT_TRUE(settings_->set("ocr_default_language", "por"));
    ASSERT_TRUE(settings_->set("ocr_secondary_language", "eng"));
    // Uses Save on purpose: the OCR settings are applied on a capture that queues no OCR. Quality
    // "0" becomes psm 6 with scale 0.5, and the default language comes before the secondary one.
    process_capture::run(services(), test::gradient(4, 4), CaptureMode::Save, CaptureSource::TrayMenu);
    auto config = ocr_->config();
    EXPECT_EQ(config.psm, 6);
    EXPECT_FLOAT_EQ(config.scale, 0.5f);
    EXPECT_EQ(config.languages, (std::vector<std::string>{"por", "eng"}));
    EXPECT_EQ(config.tessdata_path, tessdata_);
}

}  // namespace
}  // namespace moxu::capture
