#pragma once

// What the command handler and the hotkey actions reach outside themselves: the windows of the
// other features, the capture overlay and its processing, the clipboard controller, OCR, and
// the user-facing questions (password prompts, the quit question, notifications).
// Each is a small interface so that the features plug in their own implementation; until a
// feature exists, `unavailable_*()` gives one that logs that it is not available.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture_area.h"
#include "core/result.h"
#include "core/rgba_image.h"
#include "core/wiped.h"
#include "database/user_settings.h"

namespace moxu {
class ClipboardCache;
class LocalizationManager;
}

namespace moxu::app {

// The user's choice when confirming a selection; the names appear in log lines.
enum class CaptureMode { None, Save, Copy, Ocr };
std::string_view capture_mode_name(CaptureMode mode);  // "None", "Save", "Copy", "OCR"

struct CaptureResult {
    RgbaImage image;
    CaptureArea area;
    CaptureMode mode = CaptureMode::None;
};

// The windows the tray commands and hotkeys open. An implementation holds the repositories,
// localization, theme and rebuild sender each window needs; the calls carry only what changes.
class AppWindows {
public:
    virtual ~AppWindows() = default;
    // Pairing window; "GTK not initialized" and the like come back as errors.
    virtual Status show_connection_window(bool connected) = 0;
    // Clipboard history window (a second call while open closes it).
    virtual void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) = 0;
    // Captures history window listing at most `max_items` captures (a second call closes it).
    virtual void toggle_captures_window(uint64_t max_items) = 0;
    virtual Status open_settings_window() = 0;
    virtual void show_about_window() = 0;
    // The script editor with an empty script, no folder and no file.
    virtual void open_automation_editor() = 0;
};

// One full-screen overlay with its state, driven step by step by the full-screen capture flow.
class OverlaySession {
public:
    virtual ~OverlaySession() = default;
    virtual Status load_toolbar_icons() = 0;
    virtual Status grab_virtual_screen() = 0;
    // The selection covers the whole virtual screen, no drag in progress.
    virtual void select_whole_screen() = 0;
    virtual Status create_window() = 0;
    virtual void create_toolbars() = 0;
    // Runs until the window closes; the confirmed result, or nothing when the user cancelled.
    virtual std::optional<CaptureResult> run_message_loop() = 0;
    virtual void cleanup_toolbar_icons() = 0;
};

// The selection overlay and editor (main thread only) and what follows a capture.
class CaptureOverlay {
public:
    virtual ~CaptureOverlay() = default;
    // The overlay's per-thread options, written just before it opens.
    virtual void set_thread_options(SelectionBorderColor border_color, bool automation_toolbar) = 0;
    // Errors: "Selection cancelled", "Save dialog cancelled", or the grab/window failure.
    virtual Result<CaptureResult> select_region(CaptureToolColor color, BlurMode blur) = 0;
    // The editor on a given image; "No region selected" when closed without a region.
    virtual Result<CaptureResult> edit_image(RgbaImage image, CaptureToolColor color) = 0;
    virtual std::unique_ptr<OverlaySession> new_session(CaptureToolColor color, BlurMode blur) = 0;
    // Error "Save dialog cancelled" when the user cancelled.
    virtual Status show_save_dialog(const CaptureResult& result) = 0;
    virtual Status auto_save_screenshot(const CaptureResult& result) = 0;
    // Saves the capture, stores its row and, by mode, copies it or starts its OCR. `source` is
    // "tray menu", "hotkey" or "console".
    virtual asio::awaitable<void> process_capture(CaptureResult result, std::string_view source) = 0;
};

// The OCR progress popup: runs on its own thread from start() until finish() (which joins it).
class OcrProgress {
public:
    virtual ~OcrProgress() = default;
    virtual void finish() = 0;
};

// Recognition and the clipboard, as the open-capture flow and CopyClipboard use them.
class TextServices {
public:
    virtual ~TextServices() = default;
    virtual asio::awaitable<Result<std::string>> recognize(RgbaImage image) = 0;
    virtual std::unique_ptr<OcrProgress> start_ocr_progress() = 0;
    // Writes the clipboard without a history entry.
    virtual asio::awaitable<Status> set_clipboard(std::string text) = 0;
    // Writes the clipboard and records the entry with its source label ("OCR").
    virtual asio::awaitable<Status> set_clipboard_with_history(std::string text, std::string_view source) = 0;
    // The clipboard controller's cache, or nothing when it holds none.
    virtual std::shared_ptr<ClipboardCache> clipboard_cache() = 0;
    virtual bool is_phone_connected() = 0;
};

// The questions put to the user. Prompts return the typed password (never empty) or nothing
// when cancelled; without a way to ask (no GTK) they return nothing, so nothing locked opens.
class UserInteraction {
public:
    virtual ~UserInteraction() = default;
    virtual std::unique_ptr<WipedText> prompt_unlock_settings() = 0;
    virtual std::unique_ptr<WipedText> prompt_unlock_tray() = 0;
    virtual std::unique_ptr<WipedText> prompt_unlock_captures() = 0;
    virtual std::unique_ptr<WipedText> prompt_unlock_clipboard() = 0;
    // A yes/no question; true for yes.
    virtual bool ask_yes_no(std::string_view text, std::string_view caption) = 0;
    // show_logged_notification; its failure is ignored.
    virtual void notify(std::string_view title, std::string_view body) = 0;
    // Opens the pairing QR file the app event loop wrote in the default viewer; when it cannot,
    // the user is told so in a notification as well.
    virtual Status open_qr_code() = 0;
};

// Stand-ins for features not built yet; each call logs that the feature is not available.
std::unique_ptr<AppWindows> unavailable_windows();
std::unique_ptr<CaptureOverlay> unavailable_capture_overlay();
std::unique_ptr<TextServices> unavailable_text_services();

// Where the pairing QR file is: nothing until the app event loop wrote it.
using QrCodeFile = std::function<std::optional<std::filesystem::path>()>;

// The desktop's own way of asking: the GTK password prompts, a GTK yes/no dialog, desktop
// notifications and the default image viewer for the QR file.
std::unique_ptr<UserInteraction> desktop_user_interaction(std::shared_ptr<const LocalizationManager> localization,
                                                          QrCodeFile qr_code_file);

}  // namespace moxu::app
