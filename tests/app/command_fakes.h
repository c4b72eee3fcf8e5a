#pragma once

// Stand-ins for the windows, the capture overlay, recognition and clipboard, and the user's
// answers, recording what the command handler asked of them.

#include <deque>
#include <string>
#include <vector>

#include "app/command_contracts.h"
#include "clipboard/clipboard_cache.h"

namespace moxu::test {

struct CallLog {
    std::vector<std::string> calls;
    void add(std::string c) { calls.push_back(std::move(c)); }
    bool has(std::string_view c) const {
        for (const auto& x : calls)
            if (x == c) return true;
        return false;
    }
};

class FakeWindows : public app::AppWindows {
public:
    explicit FakeWindows(CallLog& log) : log_(log) {}
    Status show_connection_window(bool connected) override {
        log_.add(connected ? "connection(connected)" : "connection(disconnected)");
        if (connection_error) return fail(*connection_error);
        return {};
    }
    void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) override {
        log_.add(cache ? "clipboard_window" : "clipboard_window(no cache)");
    }
    void toggle_captures_window(uint64_t max_items) override { log_.add("captures_window(" + std::to_string(max_items) + ")"); }
    Status open_settings_window() override {
        log_.add("settings_window");
        return fail("already open");  // the handler ignores it
    }
    void show_about_window() override { log_.add("about"); }
    void open_automation_editor() override { log_.add("automation_editor"); }

    std::optional<std::string> connection_error;

private:
    CallLog& log_;
};

class FakeOverlay : public app::CaptureOverlay {
public:
    explicit FakeOverlay(CallLog& log) : log_(log) {}
    void set_thread_options(SelectionBorderColor border, bool automation) override {
        log_.add("options(" + std::to_string(int(border)) + "," + (automation ? "toolbar" : "no toolbar") + ")");
    }
    Result<app::CaptureResult> select_region(CaptureToolColor color, BlurMode blur) override {
        log_.add("select_region(" + std::to_string(int(color)) + "," + std::to_string(int(blur)) + ")");
        return next(select_result);
    }
    Result<app::CaptureResult> edit_image(RgbaImage image, CaptureToolColor color) override {
        log_.add("edit_image(" + std::to_string(image.width) + "x" + std::to_string(image.height) + "," +
                 std::to_string(int(color)) + ")");
        return next(edit_result);
    }
    std::unique_ptr<app::OverlaySession> new_session(CaptureToolColor, BlurMode) override {
        return std::make_unique<Session>(*this);
    }
    Status show_save_dialog(const app::CaptureResult&) override {
        log_.add("save_dialog");
        if (save_error) return fail(*save_error);
        return {};
    }
    Status auto_save_screenshot(const app::CaptureResult&) override {
        log_.add("auto_save");
        return {};
    }
    asio::awaitable<void> process_capture(app::CaptureResult result, std::string_view source) override {
        log_.add("process_capture(" + std::string(app::capture_mode_name(result.mode)) + "," + std::string(source) + ")");
        co_return;
    }

    // What the next selection/editor returns: a result, or an error text.
    std::variant<app::CaptureResult, std::string> select_result = std::string("Selection cancelled");
    std::variant<app::CaptureResult, std::string> edit_result = std::string("No region selected");
    std::optional<app::CaptureResult> full_screen_result;
    std::optional<std::string> grab_error;
    std::optional<std::string> save_error;

private:
    static Result<app::CaptureResult> next(const std::variant<app::CaptureResult, std::string>& v) {
        if (auto* e = std::get_if<std::string>(&v)) return fail(*e);
        const auto& r = std::get<app::CaptureResult>(v);
        return app::CaptureResult{r.image, r.area, r.mode};
    }

    class Session : public app::OverlaySession {
    public:
        explicit Session(FakeOverlay& o) : o_(o) {}
        Status load_toolbar_icons() override {
            o_.log_.add("icons");
            return fail("no icon theme");
        }
        Status grab_virtual_screen() override {
            o_.log_.add("grab");
            if (o_.grab_error) return fail(*o_.grab_error);
            return {};
        }
        void select_whole_screen() override { o_.log_.add("select_whole"); }
        Status create_window() override {
            o_.log_.add("window");
            return {};
        }
        void create_toolbars() override { o_.log_.add("toolbars"); }
        std::optional<app::CaptureResult> run_message_loop() override {
            o_.log_.add("loop");
            if (!o_.full_screen_result) return std::nullopt;
            return app::CaptureResult{o_.full_screen_result->image, o_.full_screen_result->area,
                                      o_.full_screen_result->mode};
        }
        void cleanup_toolbar_icons() override { o_.log_.add("cleanup"); }

    private:
        FakeOverlay& o_;
    };

    CallLog& log_;
};

class FakeText : public app::TextServices {
public:
    explicit FakeText(CallLog& log) : log_(log) {}

    class Popup : public app::OcrProgress {
    public:
        explicit Popup(CallLog& log) : log_(log) {}
        void finish() override { log_.add("popup_finished"); }

    private:
        CallLog& log_;
    };

    asio::awaitable<Result<std::string>> recognize(RgbaImage image) override {
        log_.add("recognize(" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
        if (ocr_error) co_return fail(*ocr_error);
        co_return ocr_text;
    }
    std::unique_ptr<app::OcrProgress> start_ocr_progress() override {
        log_.add("popup_started");
        return std::make_unique<Popup>(log_);
    }
    asio::awaitable<Status> set_clipboard(std::string text) override {
        log_.add("set_clipboard");
        clipboard = std::move(text);
        if (clipboard_error) co_return fail(*clipboard_error);
        co_return Status{};
    }
    asio::awaitable<Status> set_clipboard_with_history(std::string text, std::string_view source) override {
        log_.add("set_clipboard_with_history(" + std::string(source) + ")");
        clipboard = std::move(text);
        if (clipboard_error) co_return fail(*clipboard_error);
        co_return Status{};
    }
    std::shared_ptr<ClipboardCache> clipboard_cache() override { return std::make_shared<ClipboardCache>(0); }
    bool is_phone_connected() override { return connected; }

    std::string ocr_text = "héllo";
    std::optional<std::string> ocr_error;
    std::optional<std::string> clipboard_error;
    std::string clipboard;
    bool connected = false;

private:
    CallLog& log_;
};

// The user: answers prompts from a queue (nullptr = cancel), answers yes/no, and records
// notifications as "title / body".
class FakeInteraction : public app::UserInteraction {
public:
    explicit FakeInteraction(CallLog& log) : log_(log) {}
    std::unique_ptr<WipedText> prompt_unlock_settings() override { return answer("prompt(settings)"); }
    std::unique_ptr<WipedText> prompt_unlock_tray() override { return answer("prompt(tray)"); }
    std::unique_ptr<WipedText> prompt_unlock_captures() override { return answer("prompt(captures)"); }
    std::unique_ptr<WipedText> prompt_unlock_clipboard() override { return answer("prompt(clipboard)"); }
    bool ask_yes_no(std::string_view text, std::string_view caption) override {
        log_.add("ask(" + std::string(caption) + ": " + std::string(text) + ")");
        return yes;
    }
    void notify(std::string_view title, std::string_view body) override {
        notifications.push_back(std::string(title) + " / " + std::string(body));
    }
    Status open_qr_code() override {
        log_.add("open_qr");
        return fail(Error("qr_code.png: No such file").context("Failed to open qr_code.png"));
    }

    std::deque<std::optional<std::string>> answers;
    bool yes = false;
    std::vector<std::string> notifications;

private:
    std::unique_ptr<WipedText> answer(std::string call) {
        log_.add(std::move(call));
        if (answers.empty() || !answers.front()) {
            if (!answers.empty()) answers.pop_front();
            return nullptr;
        }
        auto out = std::make_unique<WipedText>(*answers.front());
        answers.pop_front();
        return out;
    }
    CallLog& log_;
};

}  // namespace moxu::test
