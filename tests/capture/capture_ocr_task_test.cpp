// The capture OCR task with the real engine and Debian's English data: what reaches the
// clipboard, the history, the counters, the user and the phone link, on success and on failure.

#include "capture/capture_image.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "capture/capture_test_support.h"
#include "capture/process_capture.h"
#include "core/log.h"
#include "clipboard/clipboard_cache.h"
#include "core/runtime.h"
#include "core/text.h"
#include "ocr/ocr_test_support.h"
#include "phone_link/communication_controller.h"
#include "phone_link/qr_code_service.h"
#include "support/broadcast_wait.h"
#include "support/phone_peer/phone_peer.h"
#include "support/phone_peer/socket_server_harness.h"

namespace moxu::capture {
namespace {

[[maybe_unused]] auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::OcrTestEnvironment);

using test::Notice;

size_t code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Lines of the task itself, not the engine's and the controller's lines of the same run.
size_t task_lines(const log::Capture& logs, std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : logs.records()) n += r.level == log::Level::info && r.message.starts_with(prefix);
    return n;
}

class CaptureOcrTaskTest : public test::CaptureTest {
protected:
    capture_image::OcrCaptureTask task(RgbaImage image, CaptureSource source = CaptureSource::Hotkey) {
        return capture_image::OcrCaptureTask{
            .image = std::move(image), .ocr = ocr_, .clipboard = clipboard_, .source = source, .env = services().env};
    }
    void run(capture_image::OcrCaptureTask t) { rt_.block_on(capture_image::ocr_capture_task(std::move(t))); }
    // Runs the OCR tasks the use case started.
    void run_spawned() {
        std::vector<asio::awaitable<void>> tasks;
        {
            std::lock_guard lock(desk_->mutex);
            tasks.swap(desk_->tasks);
        }
        for (auto& t : tasks) rt_.block_on(std::move(t));
    }
    void break_engine() {
        ocr_->update_config([&](OcrConfig& c) { c.tessdata_path = home_.path() / "no-tessdata"; });
    }
    int64_t history_entries() { return scalar("SELECT COUNT(*) FROM clipboard_history WHERE source = 'OCR'"); }
    std::vector<Notice> notices() { return desk_->taken_notices(); }

    Runtime rt_{2, 2};
    std::shared_ptr<CommunicationController> phone_ = std::make_shared<CommunicationController>(0);
    const RgbaImage text_image_ = test::render_text("café résumé", 420, 120);
};

TEST_F(CaptureOcrTaskTest, TextReachesClipboardHistoryCountersAndUser) {
    auto t = task(text_image_);
    t.communication = phone_;
    // The popup must outlast the clipboard write and the phone sync.
    int writes_when_popup_closed = -1;
    bool sync_logged_when_popup_closed = false;
    auto logs = std::make_shared<log::Capture>();
    t.env.show_ocr_popup = [&] {
        return std::shared_ptr<void>(new int(0), [&, logs](void* p) {
            delete static_cast<int*>(p);
            writes_when_popup_closed = system_clipboard_->writes();
            sync_logged_when_popup_closed = logs->contains("Failed to sync OCR text to Android");
        });
    };
    auto events = clipboard_->subscribe();
    run(std::move(t));

    const auto text = system_clipboard_->text();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("café"), std::string::npos) << *text;
    const size_t n = text->size();
    EXPECT_GT(n, code_points(*text)) << "lengths are bytes, not characters";
    EXPECT_EQ(task_lines(*logs, fmt::format("OCR completed: {} chars, ", n)), 1u);
    EXPECT_FALSE(logs->contains(*text)) << "the text itself is never logged";

    EXPECT_EQ(history_entries(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ocr_history"), 1);
    EXPECT_TRUE(std::holds_alternative<ClipboardEvent>(events.try_recv()));
    EXPECT_EQ(counter("ocr_captures_total"), 1);
    EXPECT_EQ(counter("ocr_words_total"), 2);

    const auto shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "OCR Complete");
    EXPECT_TRUE(shown[0].body.starts_with(fmt::format("{} chars extracted (", n))) << shown[0].body;
    EXPECT_TRUE(shown[0].body.ends_with("% confidence)")) << shown[0].body;

    EXPECT_EQ(logs->count(log::Level::warn, "Failed to sync OCR text to Android: No device connected"), 1u);
    EXPECT_EQ(writes_when_popup_closed, 1);
    EXPECT_TRUE(sync_logged_when_popup_closed);
}

TEST_F(CaptureOcrTaskTest, PairedPhoneGetsTheTextAndTheLogOnlyItsLength) {
    // Generous steps: under load the recognition alone can take longer than the default test steps.
    auto link = std::make_shared<CommunicationController>(0, test::loopback_options(std::chrono::seconds(120)));
    auto device_events = link->subscribe_device_events();
    ASSERT_TRUE(rt_.block_on(link->start()));
    test::PhoneIdentity phone;
    phone.device_id = "phone-ocr";
    phone.device_name = "Pixel 8";
    phone.android_version = "14";
    phone.app_version = "2.3.0";
    const std::string code = qr_code_service::new_session_id();
    phone.session_id = code;
    link->pending_session_id()->store(code);
    auto peer = test::PhonePeer::connect(link->local_port().value_or(0));
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->pair(phone).value_or(false), true);
    auto connected = test::next_broadcast(rt_, device_events, std::chrono::seconds(10));
    ASSERT_TRUE(connected && std::holds_alternative<DeviceEvent::Connected>(connected->kind));

    auto t = task(text_image_);
    t.communication = link;
    log::Capture logs;
    run(std::move(t));

    const auto text = system_clipboard_->text();
    ASSERT_TRUE(text);
    auto frame = peer->read_frame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(frame) << frame.error().render();
    EXPECT_NE(frame->find(R"("type":"clipboard_sync")"), std::string::npos);
    EXPECT_NE(frame->find("résumé"), std::string::npos) << *frame;
    EXPECT_EQ(logs.count(log::Level::info, fmt::format("OCR text synced to Android ({} chars)", text->size())), 1u);
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("résumé"), std::string::npos) << r.message;
    rt_.block_on(link->stop());
}

TEST_F(CaptureOcrTaskTest, FailedRunWritesNothingAndSendsNothing) {
    break_engine();
    for (auto source : {CaptureSource::Hotkey, CaptureSource::Console}) {
        desk_->notices.clear();
        auto t = task(text_image_, source);
        t.communication = phone_;
        bool popup_closed = false;
        t.env.show_ocr_popup = [&] {
            return std::shared_ptr<void>(new int(0), [&](void* p) {
                delete static_cast<int*>(p);
                popup_closed = true;
            });
        };
        log::Capture logs;
        run(std::move(t));
        EXPECT_EQ(logs.count_containing(log::Level::warn, "OCR failed: Failed to initialize Tesseract"), 1u);
        EXPECT_EQ(system_clipboard_->writes(), 0);
        EXPECT_FALSE(logs.contains("sync OCR text"));
        EXPECT_TRUE(popup_closed);
        if (source == CaptureSource::Console) {
            EXPECT_TRUE(notices().empty()) << "console captures tell nobody";
        } else {
            ASSERT_EQ(notices().size(), 1u);
            EXPECT_EQ(notices()[0].title, "OCR Failed");
            EXPECT_TRUE(notices()[0].body.starts_with("Error: Failed to initialize Tesseract")) << notices()[0].body;
        }
    }
    EXPECT_EQ(history_entries(), 0);
    EXPECT_EQ(counter("ocr_captures_total"), 0);
}

TEST_F(CaptureOcrTaskTest, ConsoleSuccessShowsNothing) {
    run(task(text_image_, CaptureSource::Console));
    ASSERT_TRUE(system_clipboard_->text());
    EXPECT_TRUE(notices().empty());
}

TEST_F(CaptureOcrTaskTest, FailedClipboardWriteEndsTheTaskQuietly) {
    system_clipboard_->set_write_error("Clipboard timed out");
    auto t = task(text_image_);
    t.communication = phone_;
    log::Capture logs;
    run(std::move(t));
    EXPECT_EQ(logs.count_containing(log::Level::warn, "Failed to copy OCR text: "), 1u);
    EXPECT_TRUE(notices().empty());
    EXPECT_FALSE(logs.contains("sync OCR text"));
    EXPECT_EQ(history_entries(), 0);
}

TEST_F(CaptureOcrTaskTest, ImageWithoutTextPutsEmptyText) {
    RgbaImage blank(120, 60);
    std::fill(blank.pixels.begin(), blank.pixels.end(), uint8_t(255));
    run(task(blank));
    ASSERT_TRUE(system_clipboard_->text());
    EXPECT_TRUE(trim_white_space(*system_clipboard_->text()).empty());
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_TRUE(notices()[0].body.starts_with(fmt::format("{} chars extracted", system_clipboard_->text()->size())));
}

TEST_F(CaptureOcrTaskTest, UseCaseHandsOnHistoryAndPhoneSettings) {
    ASSERT_TRUE(settings_->set("ocr_add_to_history", "false"));
    ASSERT_TRUE(settings_->set("ocr_sync_android", "true"));
    auto cache = std::make_shared<ClipboardCache>(10);
    clipboard_->set_cache(cache);
    auto events = clipboard_->subscribe();
    {
        auto s = services();
        s.communication = phone_;
        log::Capture logs;
        process_capture::run(s, text_image_, CaptureMode::Ocr, CaptureSource::TrayMenu);
        run_spawned();
        ASSERT_TRUE(system_clipboard_->text());
        EXPECT_NE(system_clipboard_->text()->find("sum"), std::string::npos);
        EXPECT_EQ(history_entries(), 0) << "no history entry";
        EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv())) << "no history event";
        EXPECT_EQ(cache->len(), 0u) << "no cache entry";
        EXPECT_EQ(logs.count(log::Level::warn, "Failed to sync OCR text to Android: No device connected"), 1u);
    }
    {
        // Phone sync asked for, but the program has no phone link.
        log::Capture logs;
        process_capture::run(services(), text_image_, CaptureMode::Ocr, CaptureSource::TrayMenu);
        run_spawned();
        EXPECT_FALSE(logs.contains("sync OCR text"));
        size_t task_done = 0;
        for (const auto& r : logs.records())
            task_done += std::regex_match(r.message, std::regex(R"(OCR completed: \d+ chars, [0-9.]+% confidence)"));
        EXPECT_EQ(task_done, 1u);
    }
}

}  // namespace
}  // namespace moxu::capture
