// The whole road of an OCR capture on a real X server with the real engine: text shown in a
// window, selected in the overlay with the OCR mode, processed by the use case; the text ends
// up on the X clipboard (read back with xclip) and in the OCR history.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "capture/capture_test_support.h"
#include "capture/process_capture.h"
#include "capture/ui/area_selection_overlay.h"
#include "core/runtime.h"
#include "ocr/ocr_test_support.h"
#include "ocr/ui/ocr_loading_window.h"
#include "platform/system_clipboard.h"
// Xlib last: it defines None and Status as macros.
#include "platform/x11_input_test_support.h"
#include "support/command_output.h"
#include "support/x11_client.h"

namespace moxu::capture {
namespace {

[[maybe_unused]] auto* const kLocale = ::testing::AddGlobalTestEnvironment(new test::OcrTestEnvironment);

constexpr const char* kText = "Quick brown fox 42";

std::string output_of(const std::string& command) { return test::command_output(command + " 2>/dev/null"); }

// The OCR button of the toolbar, as the user would press it once the selection is made.
struct OcrButton : OverlayHooks {
    void create_toolbars(OverlayState& state, uint64_t) override { state.mode = CaptureMode::Ocr; }
};

// Runs xdotool once the overlay shows; Escape afterwards until it is gone, so that a lost event
// never leaves the test waiting.
class Driver {
public:
    explicit Driver(std::string actions) {
        thread_ = std::thread([this, actions] {
            if (std::system("timeout 10 xdotool search --sync --name '^Area Selection$' >/dev/null 2>&1") == 0)
                test::xdotool(actions);
            for (int i = 0; i < 40 && !done_; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (!done_) test::xdotool("key Escape");
            }
        });
    }
    ~Driver() { finish(); }
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
};

class CaptureEndToEnd : public test::CaptureTest {};

TEST_F(CaptureEndToEnd, OcrCaptureOfShownTextReachesTheXClipboardAndTheHistory) {
    Runtime rt(2, 2);
    auto opened = open_system_clipboard();
    ASSERT_TRUE(opened) << opened.error().render();
    std::shared_ptr<SystemClipboard> x_clipboard = std::move(*opened);
    auto clipboard = ClipboardController::create(x_clipboard, 100);
    clipboard->set_repository(clipboard_repo_);

    test::ImageWindow shown(test::render_text(kText, 560, 120), 200, 150);
    OcrButton button;
    Driver driver("mousemove 210 160 mousedown 1 mousemove 500 220 mousemove 750 262 mouseup 1 key Return");
    auto result = AreaSelectionOverlay::select_region(0, true, OverlayOptions{.screen = nullptr, .hooks = &button});
    driver.finish();
    ASSERT_TRUE(result) << result.error().render();
    ASSERT_EQ(result->mode, CaptureMode::Ocr);
    EXPECT_EQ(result->image.width, 540u);

    auto s = services();
    s.clipboard = clipboard;
    s.system_clipboard = x_clipboard;
    s.env.show_ocr_popup = [] {
        // The real popup; the test waits for it to close so no thread outlives the test.
        return std::shared_ptr<void>(new ocr_loading_window::OcrLoadingHandle(ocr_loading_window::show()),
                                     [](void* p) {
                                         auto* handle = static_cast<ocr_loading_window::OcrLoadingHandle*>(p);
                                         handle->finish_and_wait();
                                         delete handle;
                                     });
    };
    process_capture::run(s, result->image, result->mode, CaptureSource::Hotkey);
    ASSERT_EQ(desk_->tasks.size(), 1u);
    rt.block_on(std::move(desk_->tasks.front()));

    const std::string pasted = output_of("xclip -o -selection clipboard");
    EXPECT_NE(pasted.find("brown fox"), std::string::npos) << pasted;
    auto conn = connection_->lock();
    auto ocr_row = conn->query_row("SELECT extracted_text FROM ocr_history",
                                   [](const database::Statement& st) { return st.column_text(0); });
    ASSERT_TRUE(ocr_row && *ocr_row);
    EXPECT_EQ(**ocr_row, pasted) << "the history holds what the clipboard got";
    auto entry = conn->query_row("SELECT content FROM clipboard_history WHERE source = 'OCR'",
                                 [](const database::Statement& st) { return st.column_text(0); });
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ(**entry, pasted);
    auto captures = conn->query_row("SELECT COUNT(*) FROM captures",
                                    [](const database::Statement& st) { return st.column_int64(0); });
    ASSERT_TRUE(captures && *captures);
    EXPECT_EQ(**captures, 1);
}

}  // namespace
}  // namespace moxu::capture
