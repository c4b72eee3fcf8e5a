// Automatic OCR of copied images: the monitor's image branch with the real OCR engine, an
// in-memory clipboard and a real encrypted history database.
#include <gtest/gtest.h>

#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_controller.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/clipboard_repo.h"
#include "database/ocr_history_repo.h"
#include "database/repository_fixture.h"
#include "ocr/ocr_controller.h"
#include "ocr/ocr_test_support.h"
#include "support/fakes/fake_system_clipboard.h"

namespace moxu {
namespace {

// Initialised before main runs, which registers the environment in time for googletest to set it
// up ahead of the first test. Googletest owns the object and deletes it. The pointer itself is
// never read, hence the attribute.
[[maybe_unused]] auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::OcrTestEnvironment);

using namespace std::chrono_literals;

// Wires a controller, its cache, the OCR engine and both repositories to one database connection,
// and lets the test drive the monitor one cycle at a time. Nothing runs between the calls to
// cycle(), so a test can check the state after each step.
class ClipboardAutoOcrTest : public test::RepositoryTest {
protected:
    // The base class has to run first, because both repositories below are built on its
    // connection_.
    void SetUp() override {
        RepositoryTest::SetUp();
        clipboard_ = std::make_shared<test::FakeSystemClipboard>();
        OcrConfig config;
        config.tessdata_path = test::kDebianTessdata;
        ocr_ = OcrController::create(config);
        ocr_->attach_repository(std::make_shared<database::OcrRepository>(connection_));
        // Subscribed before any cycle runs, so that the events of the first OCR run are there to
        // be counted.
        ocr_events_.emplace(ocr_->subscribe());

        controller_ = ClipboardController::create(clipboard_, 30);
        controller_->set_repository(std::make_shared<database::ClipboardRepository>(connection_));
        cache_ = std::make_shared<ClipboardCache>(30);
        controller_->set_cache(cache_);
        controller_->set_ocr_controller(ocr_);
        controller_->set_auto_ocr(true);
        // The popup is represented by a handle whose deleter counts the end, so the popup is
        // finished when the last copy of the handle goes away, on whatever path that happens. The
        // int is only something non-null to own. Both lambdas hold this, so a handle must not
        // outlive the fixture.
        controller_->set_ocr_popup([this]() -> std::shared_ptr<void> {
            ++popups_shown_;
            return std::shared_ptr<void>(new int(0), [this](void* p) {
                delete static_cast<int*>(p);
                ++popups_finished_;
            });
        });
        rx_.emplace(controller_->subscribe());
        monitor_.emplace(controller_->make_monitor());
    }
    // The switch is a global that outlives the fixture, so it is reset to keep it from leaking
    // into the next test.
    void TearDown() override { CLIPBOARD_AUTO_OCR = false; }

    // Passes no text along with the image, so the monitor finds an image only.
    void copy_image(const RgbaImage& image) { clipboard_->copy_from("gimp", std::nullopt, ClipboardImage{image, "image/png"}); }
    void cycle() { rt_.block_on(monitor_->run_cycle()); }

    // Drains the queue and counts what was in it, so the result covers only the time since the
    // previous call. A Lagged marker stands for events that were dropped and counts as one, so a
    // test expecting no run still fails.
    int ocr_runs() {
        int n = 0;
        for (;;) {
            auto got = ocr_events_->try_recv();
            if (std::holds_alternative<OcrEvent>(got) || std::holds_alternative<Lagged>(got)) {
                ++n;
                continue;
            }
            return n;
        }
    }
    // Also drains the queue: a second call returns only what was sent in between. Unlike the OCR
    // count, it stops at anything that is not an event.
    std::vector<ClipboardEvent> events() {
        std::vector<ClipboardEvent> out;
        for (;;) {
            auto got = rx_->try_recv();
            if (auto* e = std::get_if<ClipboardEvent>(&got)) {
                out.push_back(*e);
                continue;
            }
            return out;
        }
    }

    // Members are destroyed in reverse order, so the monitor goes first and the runtime that drove
    // it outlives the other members declared here.
    Runtime rt_{2, 2};
    std::shared_ptr<test::FakeSystemClipboard> clipboard_;
    std::shared_ptr<OcrController> ocr_;
    std::optional<BroadcastReceiver<OcrEvent>> ocr_events_;
    std::shared_ptr<ClipboardController> controller_;
    std::shared_ptr<ClipboardCache> cache_;
    std::optional<BroadcastReceiver<ClipboardEvent>> rx_;
    std::optional<ClipboardMonitor> monitor_;
    int popups_shown_ = 0;
    int popups_finished_ = 0;
};

TEST_F(ClipboardAutoOcrTest, CopiedImageIsReadOnceAndItsTextStored) {
    const RgbaImage image = test::render_text("Quarterly report ready", 900, 140);
    copy_image(image);
    log::Capture logs;
    cycle();
    EXPECT_EQ(ocr_runs(), 1);
    EXPECT_EQ(logs.count(log::Level::info, "Auto-OCR: new image in clipboard (900x140), running OCR…"), 1u);

    const auto written = clipboard_->text();
    ASSERT_TRUE(written);
    EXPECT_NE(written->find("Quarterly report"), std::string::npos) << *written;
    EXPECT_NE(written->back(), '\n');  // the engine's trailing line break is gone
    // Exactly one change event, carrying the same text that was read back from the clipboard. This
    // call also empties the queue for the checks after the next cycle.
    EXPECT_EQ(events(), std::vector<ClipboardEvent>{ClipboardEvent::changed(*written)});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history WHERE source = 'OCR'"), 1);
    EXPECT_EQ(cache_->len(), 1u);
    EXPECT_EQ(popups_shown_, 1);
    EXPECT_EQ(popups_finished_, 1);

    // The written text is not taken again as a copy.
    cycle();
    EXPECT_TRUE(events().empty());

    // The same image copied again is not read a second time.
    copy_image(image);
    cycle();
    cycle();
    // Two cycles pass after the second copy, and neither starts a run, although the clipboard had
    // held the OCR text in between. The image is recognised by its content, not by the clipboard
    // having stayed unchanged.
    EXPECT_EQ(ocr_runs(), 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(ClipboardAutoOcrTest, ImagesDifferingPastTheFirstBytesAreBothRead) {
    RgbaImage first = test::render_text("Invoice 2041", 700, 120);
    RgbaImage second = first;
    // Same size, same first rows: only the bottom right corner differs.
    for (uint32_t y = 100; y < 110; ++y)
        for (uint32_t x = 680; x < 690; ++x) second.pixel(x, y)[0] = 0;
    copy_image(first);
    cycle();
    copy_image(second);
    cycle();
    EXPECT_EQ(ocr_runs(), 2);
}

TEST_F(ClipboardAutoOcrTest, BlankImageStoresNothingAndThePopupStillFinishes) {
    RgbaImage blank(400, 200);
    // Sets all four channels to 255, which makes an opaque white image with nothing to read.
    std::fill(blank.pixels.begin(), blank.pixels.end(), uint8_t(255));
    copy_image(blank);
    cycle();
    EXPECT_EQ(ocr_runs(), 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 0);
    EXPECT_EQ(clipboard_->text(), std::nullopt);
    EXPECT_EQ(popups_shown_, 1);
    EXPECT_EQ(popups_finished_, 1);
    // Not retried while it stays.
    copy_image(blank);
    cycle();
    // A run that found no text still marks the image as done; otherwise every cycle would read the
    // blank image again.
    EXPECT_EQ(ocr_runs(), 0);
}

TEST_F(ClipboardAutoOcrTest, FailedWriteOfTheOcrTextStoresNothing) {
    // Set before the copy, so OCR itself succeeds and only writing its text back fails.
    clipboard_->set_write_error("Clipboard timed out");
    copy_image(test::render_text("Meeting at noon", 700, 120));
    log::Capture logs;
    cycle();
    EXPECT_EQ(ocr_runs(), 1);
    EXPECT_EQ(logs.count(log::Level::warn, "Auto-OCR: failed to write the text to the clipboard: Clipboard timed out"),
              1u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clipboard_history"), 0);
    // The text is not remembered as the last one either, so a failed write leaves no trace in the
    // event queue, the database or the controller.
    EXPECT_EQ(controller_->last_text(), "");
}

TEST_F(ClipboardAutoOcrTest, OversizedImageOrAutoOcrOffRunsNoOcr) {
    log::Capture logs;
    // One side over the limit is enough: the width is 16385 while the height is only 2.
    copy_image(RgbaImage(kMaxOcrImageSide + 1, 2));
    cycle();
    EXPECT_EQ(ocr_runs(), 0);
    EXPECT_EQ(logs.count(log::Level::info, "Auto-OCR: image of 16385x2 skipped (larger than 16384x16384)"), 1u);

    CLIPBOARD_AUTO_OCR = false;
    // Taken as a baseline, because the earlier cycle may already have read an image. An unchanged
    // count shows that with the switch off the image is not even fetched from the clipboard.
    const int reads = clipboard_->image_reads();
    copy_image(test::render_text("Not read", 500, 120));
    cycle();
    EXPECT_EQ(clipboard_->image_reads(), reads);
    EXPECT_EQ(ocr_runs(), 0);

    // Switching it on reads the image that sits there, without a new copy.
    CLIPBOARD_AUTO_OCR = true;
    cycle();
    EXPECT_EQ(ocr_runs(), 1);
}

TEST_F(ClipboardAutoOcrTest, ImageWithFewerBytesThanItsSizeIsSkippedSilently) {
    // A 100 by 100 RGBA image needs 40000 bytes, and this one has 100. It has to be turned away
    // before the popup appears and before the engine reads past the end of the buffer.
    RgbaImage broken(100, 100, std::vector<uint8_t>(100));
    copy_image(broken);
    cycle();
    EXPECT_EQ(ocr_runs(), 0);
    EXPECT_EQ(popups_shown_, 0);
}

}  // namespace
}  // namespace moxu
