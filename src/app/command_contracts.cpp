#include "app/command_contracts.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

#include "clipboard/clipboard_cache.h"
#include "core/log.h"
#include "localization/localization_manager.h"
#include "platform/notifications.h"
#include "ui/dialogs.h"
#include "ui/password_dialog.h"

namespace moxu::app {

std::string_view capture_mode_name(CaptureMode mode) {
    switch (mode) {
        case CaptureMode::None: return "None";
        case CaptureMode::Save: return "Save";
        case CaptureMode::Copy: return "Copy";
        case CaptureMode::Ocr: return "OCR";
    }
    return "None";
}

namespace {

void not_available(std::string_view what) { LOG_WARN("⚠️ {} is not available in this build", what); }

Error not_available_error(std::string_view what) {
    not_available(what);
    return Error(std::string(what) + " is not available");
}

class UnavailableWindows final : public AppWindows {
public:
    Status show_connection_window(bool) override { return not_available_error("Connection window"); }
    void open_clipboard_window(std::shared_ptr<ClipboardCache>) override { not_available("Clipboard history window"); }
    void toggle_captures_window(uint64_t) override { not_available("Captures history window"); }
    Status open_settings_window() override { return not_available_error("Settings window"); }
    void show_about_window() override { not_available("About window"); }
    void open_automation_editor() override { not_available("Automation script editor"); }
};

class UnavailableOverlay final : public CaptureOverlay {
public:
    void set_thread_options(SelectionBorderColor, bool) override {}
    Result<CaptureResult> select_region(CaptureToolColor, BlurMode) override {
        return fail(not_available_error("Capture overlay"));
    }
    Result<CaptureResult> edit_image(RgbaImage, CaptureToolColor) override {
        return fail(not_available_error("Capture editor"));
    }
    std::unique_ptr<OverlaySession> new_session(CaptureToolColor, BlurMode) override {
        return std::make_unique<Session>();
    }
    Status show_save_dialog(const CaptureResult&) override { return not_available_error("Save dialog"); }
    Status auto_save_screenshot(const CaptureResult&) override { return {}; }
    asio::awaitable<void> process_capture(CaptureResult, std::string_view) override {
        not_available("Capture processing");
        co_return;
    }

private:
    class Session final : public OverlaySession {
    public:
        Status load_toolbar_icons() override { return {}; }
        Status grab_virtual_screen() override { return not_available_error("Capture overlay"); }
        void select_whole_screen() override {}
        Status create_window() override { return not_available_error("Capture overlay"); }
        void create_toolbars() override {}
        std::optional<CaptureResult> run_message_loop() override { return std::nullopt; }
        void cleanup_toolbar_icons() override {}
    };
};

class UnavailableText final : public TextServices {
public:
    asio::awaitable<Result<std::string>> recognize(RgbaImage) override {
        co_return fail(not_available_error("OCR"));
    }
    std::unique_ptr<OcrProgress> start_ocr_progress() override { return nullptr; }
    asio::awaitable<Status> set_clipboard(std::string) override { co_return not_available_error("Clipboard controller"); }
    asio::awaitable<Status> set_clipboard_with_history(std::string, std::string_view) override {
        co_return not_available_error("Clipboard controller");
    }
    std::shared_ptr<ClipboardCache> clipboard_cache() override { return std::make_shared<ClipboardCache>(0); }
    bool is_phone_connected() override { return false; }
};

class DesktopInteraction final : public UserInteraction {
public:
    DesktopInteraction(std::shared_ptr<const LocalizationManager> l, QrCodeFile qr_code_file)
        : l_(std::move(l)), qr_code_file_(std::move(qr_code_file)) {}

    std::unique_ptr<WipedText> prompt_unlock_settings() override { return ui::prompt_unlock_settings(*l_); }
    std::unique_ptr<WipedText> prompt_unlock_tray() override { return ui::prompt_unlock_tray(*l_); }
    std::unique_ptr<WipedText> prompt_unlock_captures() override { return ui::prompt_unlock_captures(*l_); }
    std::unique_ptr<WipedText> prompt_unlock_clipboard() override { return ui::prompt_unlock_clipboard(*l_); }

    bool ask_yes_no(std::string_view text, std::string_view caption) override {
        if (!gdk_screen_get_default()) {
            LOG_WARN("⚠️ GTK not initialized — cannot ask: {}", caption);
            return false;
        }
        // The program's shutdown answers it "no"; the loop then sees the signal and stops.
        return ui::confirm(nullptr, std::string(caption), std::string(text));
    }

    void notify(std::string_view title, std::string_view body) override {
        (void)show_logged_notification(title, body);
    }

    Status open_qr_code() override {
        LOG_INFO("Opening QR code...");
        // The file the loop wrote into the data folder; the working folder holds none.
        const std::optional<std::filesystem::path> file = qr_code_file_ ? qr_code_file_() : std::nullopt;
        Status opened = file ? open_file(*file) : Status(Error("No pairing code was written at start-up"));
        if (opened) return {};
        Error error = std::move(opened).error().context("Failed to open qr_code.png");
        // The hotkey has no window of its own to show what went wrong.
        (void)show_logged_notification(l_->t("qr.title"),
                                       l_->t_args_ref("qr.open_failed", {error.cause()->message()}));
        return fail(std::move(error));
    }

private:
    static Status open_file(const std::filesystem::path& path) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec))
            return fail(Error(fmt::format("{}: No such file", path.string())));
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        if (!uri) {
            std::string message = error ? error->message : "invalid path";
            if (error) g_error_free(error);
            return fail(message);
        }
        // The desktop's default viewer, started by GIO: no shell is involved.
        const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
        if (!launched) {
            std::string message = error ? error->message : "no application for the file";
            if (error) g_error_free(error);
            return fail(message);
        }
        return {};
    }

    std::shared_ptr<const LocalizationManager> l_;
    QrCodeFile qr_code_file_;
};

}  // namespace

std::unique_ptr<AppWindows> unavailable_windows() { return std::make_unique<UnavailableWindows>(); }
std::unique_ptr<CaptureOverlay> unavailable_capture_overlay() { return std::make_unique<UnavailableOverlay>(); }
std::unique_ptr<TextServices> unavailable_text_services() { return std::make_unique<UnavailableText>(); }

std::unique_ptr<UserInteraction> desktop_user_interaction(std::shared_ptr<const LocalizationManager> localization,
                                                          QrCodeFile qr_code_file) {
    return std::make_unique<DesktopInteraction>(std::move(localization), std::move(qr_code_file));
}

}  // namespace moxu::app
