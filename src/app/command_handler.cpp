#include "app/command_handler.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "capture/capture_preferences.h"
#include "core/atomic_file.h"
#include "core/clipboard_item.h"
#include "core/log.h"
#include "core/runtime.h"
#include "database/captures_repository.h"
#include "database/settings_repository.h"
#include "image/image_io.h"
#include "localization/localization_manager.h"
#include "security/password_lock.h"
#include "utils/data_folders.h"

namespace moxu::app {

namespace {

using Kind = TrayCommand::Kind;

void notify(CommandServices& s, std::string_view title, std::string_view body) { s.interaction->notify(title, body); }

void notify_wrong_password(CommandServices& s) {
    notify(s, s.localization->t("security.incorrect_password"), s.localization->t("security.try_again"));
}

PasswordPrompt prompt_for(CommandServices& s, Guard guard) {
    UserInteraction* ui = s.interaction.get();
    switch (guard) {
        case Guard::Clipboard: return [ui] { return ui->prompt_unlock_clipboard(); };
        case Guard::Captures: return [ui] { return ui->prompt_unlock_captures(); };
        case Guard::Settings: return [ui] { return ui->prompt_unlock_settings(); };
        case Guard::Tray: return [ui] { return ui->prompt_unlock_tray(); };
    }
    return nullptr;
}

// The prompts run a nested GTK loop right here on the main thread: the app event loop does not
// turn meanwhile, and the runtime's other work lives on its worker pools, so nothing waits on us.
bool pass_window_lock(CommandServices& s, Guard guard) {
    const GuardResult r = check_password_guard(*s.settings, guard, prompt_for(s, guard));
    switch (r.outcome) {
        case GuardOutcome::Open:
            if (r.unlocked_now) request_rebuild(s.rebuild);
            return true;
        case GuardOutcome::WrongPassword: notify_wrong_password(s); return false;
        case GuardOutcome::Stopped: return false;
    }
    return false;
}

// A stored value that reads as exactly `expected`; a failed read counts as missing.
bool setting_is(CommandServices& s, std::string_view key, std::string_view expected) {
    auto value = s.settings->get(key);
    return value && value->has_value() && **value == expected;
}

struct CapturePrep {
    CaptureToolColor color;
    BlurMode blur;
};

CapturePrep prepare_capture(CommandServices& s) {
    CapturePrep prep{load_capture_color_preference(*s.settings), load_blur_mode_preference(*s.settings)};
    s.overlay->set_thread_options(load_selection_border_color_preference(*s.settings),
                                  is_automation_toolbar_enabled(*s.settings));
    return prep;
}

asio::awaitable<void> complete_capture(CommandServices& s, Result<CaptureResult> result, std::string_view failure,
                                       std::string_view success) {
    if (!result) {
        LOG_WARN("{}", fmt::format(fmt::runtime(failure), result.error().message()));
        notify_capture_error(*s.settings, result.error(),
                             [&s](std::string_view title, std::string_view body) { notify(s, title, body); });
        co_return;
    }
    LOG_INFO("{}", fmt::format(fmt::runtime(success), result->image.width, result->image.height,
                               capture_mode_name(result->mode)));
    co_await s.overlay->process_capture(std::move(*result), "tray menu");
}

asio::awaitable<Result<CaptureResult>> capture_full_screen(CommandServices& s, CapturePrep prep) {
    LOG_INFO("🖥️ Full-screen capture: opening editor on entire virtual screen...");
    std::unique_ptr<OverlaySession> session = s.overlay->new_session(prep.color, prep.blur);
    if (auto icons = session->load_toolbar_icons(); !icons)
        LOG_WARN("⚠️ Failed to load toolbar icons: {} (fallback to emojis)", icons.error().message());
    if (auto grabbed = session->grab_virtual_screen(); !grabbed) {
        session->cleanup_toolbar_icons();
        co_return fail(std::move(grabbed).error());
    }
    session->select_whole_screen();
    if (auto created = session->create_window(); !created) {
        session->cleanup_toolbar_icons();
        co_return fail(std::move(created).error());
    }
    session->create_toolbars();
    LOG_INFO("✅ Toolbars created for full-screen capture");
    std::optional<CaptureResult> result = session->run_message_loop();
    session->cleanup_toolbar_icons();
    session.reset();

    if (!result) {
        LOG_WARN("❌ Full-screen capture cancelled");
        co_return fail("Full-screen capture cancelled");
    }
    if (result->mode == CaptureMode::Save) {
        co_await sleep_for(std::chrono::milliseconds(300));  // let the overlay leave the screen first
        auto saved = s.overlay->show_save_dialog(*result);
        // Cancelling the save dialog cancels the capture: nothing is filed.
        if (!saved && saved.error().message() == "Save dialog cancelled") co_return fail("Save dialog cancelled");
        if (!saved) LOG_ERROR("❌ Failed to save image: {}", saved.error().message());
    }
    if (auto auto_saved = s.overlay->auto_save_screenshot(*result); !auto_saved)
        LOG_WARN("⚠️ Auto-save failed: {}", auto_saved.error().message());
    LOG_INFO("✅ Full-screen captured: {}x{} (mode: {})", result->image.width, result->image.height,
             capture_mode_name(result->mode));
    co_return std::move(*result);
}

std::string local_time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buffer, n);
}

}  // namespace

Result<std::filesystem::path> save_edited_capture(const std::filesystem::path& folder, const RgbaImage& image,
                                                  std::string_view stamp) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // a failure shows in the write below
    auto png = image_io::encode_png(image);
    if (!png) return fail(std::move(png).error());
    // Never overwrite: two edits in the same second get "_1", "_2", ... instead.
    auto saved = write_new_file(folder, "edited_" + std::string(stamp), ".png", *png);
    if (!saved) return fail(std::move(saved).error().context(fmt::format("Failed to save in {}", folder.string())));
    return saved;
}

namespace {

asio::awaitable<void> open_capture(CommandServices& s, const std::string& id) {
    LOG_INFO("🖼️  [MAIN] Opening capture for editing: {}", id);
    auto row = s.captures->get_by_id(id);
    if (!row) {
        LOG_WARN("❌ Failed to load capture: {}", row.error().message());
        notify(s, "Error", "Failed to load capture");
        co_return;
    }
    if (!row->has_value()) {
        LOG_WARN("❌ Capture not found: {}", id);
        notify(s, "Error", "Capture not found");
        co_return;
    }
    const database::CaptureRecord& capture = **row;
    if (!capture.file_path) {
        LOG_WARN("❌ Capture has no file path");
        notify(s, "Error", "Capture has no file path");
        co_return;
    }
    LOG_INFO("✅ Loaded capture: {}x{} from {}", capture.width, capture.height, *capture.file_path);

    auto image = image_io::load(*capture.file_path);
    if (!image) {
        // The row keeps the picture too: a moved or deleted file still reopens.
        auto stored = image_io::decode(capture.image_data);
        if (!stored) {
            LOG_WARN("❌ Failed to load image file: {}", image.error().message());
            notify(s, "Error", "Failed to load image file");
            co_return;
        }
        LOG_WARN("⚠️ Capture file unreadable ({}); using the stored image", image.error().message());
        image = std::move(stored);
    }

    LOG_INFO("🖼️ Image loaded successfully, reopening editor...");
    const CaptureToolColor color = load_capture_color_preference(*s.settings);
    s.overlay->set_thread_options(load_selection_border_color_preference(*s.settings),
                                  is_automation_toolbar_enabled(*s.settings));
    auto edited = s.overlay->edit_image(std::move(*image), color);
    if (!edited && edited.error().message() == "Save dialog cancelled") {
        LOG_INFO("💾 Save dialog cancelled, the edited capture is not kept");
        co_return;
    }
    if (!edited) {
        LOG_WARN("❌ Failed to edit capture: {}", edited.error().message());
        notify(s, "Error", "Failed to open editor");
        co_return;
    }
    LOG_INFO("✅ Capture edited: {}x{} (mode: {})", edited->image.width, edited->image.height,
             capture_mode_name(edited->mode));

    if (auto saved = save_edited_capture(captures_folder(), edited->image, local_time_stamp())) {
        LOG_INFO("💾 Edited capture saved: {}", saved->string());
        request_rebuild(s.rebuild);
        notify(s, "Capture Edited", "Saved as: " + saved->filename().string());
    } else {
        LOG_WARN("⚠️ Failed to save edited capture: {}", saved.error().message());
    }

    switch (edited->mode) {
        case CaptureMode::Copy:
            LOG_INFO("✅ Image copied to clipboard (handled in overlay)");
            notify(s, "✅ Imagem Copiada", "Pronto para colar (Ctrl+V)");
            break;
        case CaptureMode::Ocr: {
            LOG_INFO("🔍 Processing OCR on edited capture...");
            std::unique_ptr<OcrProgress> popup = s.text->start_ocr_progress();
            auto text = co_await s.text->recognize(std::move(edited->image));
            if (!text) {
                LOG_WARN("❌ OCR failed: {}", text.error().message());
                if (popup) popup->finish();
                co_return;
            }
            const size_t count = utf8_length(*text);
            auto copied = co_await s.text->set_clipboard_with_history(std::move(*text), "OCR");
            if (copied) {
                notify(s, "OCR Complete", fmt::format("{} chars extracted", count));
            } else {
                LOG_WARN("❌ Failed to copy OCR text: {}", copied.error().message());
                notify(s, "Error", "Failed to copy OCR text");
            }
            if (popup) popup->finish();
            break;
        }
        case CaptureMode::None:
        case CaptureMode::Save: break;
    }
}

asio::awaitable<bool> quit_confirmed(CommandServices& s) {
    LOG_INFO("👋 Quit requested from menu");
    if (setting_is(s, "confirm.exit_app", "false")) co_return true;
    if (setting_is(s, "confirm.disable_all", "true")) co_return true;
    co_return s.interaction->ask_yes_no(s.localization->t("messages.confirm_exit_app"),
                                        s.localization->t("messages.confirm_exit_title"));
}

}  // namespace

namespace {

asio::awaitable<void> screen_capture(CommandServices& s) {
    LOG_INFO("[MAIN] Screen capture from tray menu...");
    const CapturePrep prep = prepare_capture(s);
    auto result = s.overlay->select_region(prep.color, prep.blur);
    co_await complete_capture(s, std::move(result), "Failed to capture screen: {}", "Screen captured: {}x{} (mode: {})");
}

asio::awaitable<void> full_screen_capture(CommandServices& s) {
    LOG_INFO("[MAIN] Full-screen capture from tray menu...");
    const CapturePrep prep = prepare_capture(s);
    auto result = co_await capture_full_screen(s, prep);
    co_await complete_capture(s, std::move(result), "Failed to capture full screen: {}",
                              "Full-screen captured: {}x{} (mode: {})");
}

asio::awaitable<void> copy_clipboard(CommandServices& s, std::string text) {
    LOG_INFO("📋 Copying clipboard from menu: {} chars", utf8_length(text));
    auto copied = co_await s.text->set_clipboard(std::move(text));
    if (!copied)
        LOG_WARN("❌ Failed to copy to clipboard: {}", copied.error().message());
    else
        LOG_INFO("✅ Clipboard copied successfully");
}

void handle_plain_command(Kind kind, CommandServices& s) {
    switch (kind) {
        case Kind::ConnectDevice: {
            LOG_INFO("📱 [MAIN] Opening connection window...");
            const bool connected = s.text->is_phone_connected();
            if (auto shown = s.windows->show_connection_window(connected); !shown)
                LOG_WARN("⚠️ Failed to open connection window: {}", shown.error().message());
            else
                LOG_INFO("✅ [MAIN] Connection window opened successfully");
            break;
        }
        case Kind::Disconnect:
            LOG_INFO("🔌 [MAIN] Disconnect requested");
            notify(s, "Disconnect", "Please disconnect from your Android device\nvia the Moxu Notes app");
            break;
        case Kind::ClipboardHistory:
            LOG_INFO("📋 [MAIN] Opening clipboard history...");
            if (!pass_window_lock(s, Guard::Clipboard)) break;
            s.windows->open_clipboard_window(s.text->clipboard_cache());
            break;
        case Kind::CapturesHistory: {
            LOG_INFO("🖼️  [MAIN] Opening captures history...");
            if (!pass_window_lock(s, Guard::Captures)) break;
            auto settings = s.settings->load_user_settings();
            s.windows->toggle_captures_window(settings ? settings->capture_max_in_window : 50);
            break;
        }
        case Kind::Settings:
            LOG_INFO("⚙️  [MAIN] Opening Settings...");
            if (!pass_window_lock(s, Guard::Settings)) break;
            (void)s.windows->open_settings_window();
            LOG_INFO("🔄 Rebuilding menu after settings change...");
            request_rebuild(s.rebuild);
            break;
        case Kind::About:
            LOG_INFO("ℹ️ [MAIN] Showing about dialog...");
            s.windows->show_about_window();
            break;
        case Kind::UnlockTray: {
            LOG_INFO("🔒 [MAIN] Unlock tray requested");
            const GuardResult r = check_password_guard(*s.settings, Guard::Tray, prompt_for(s, Guard::Tray));
            if (r.outcome == GuardOutcome::Open) {
                LOG_INFO("✅ Tray unlocked successfully");
                request_rebuild(s.rebuild);
            } else if (r.outcome == GuardOutcome::WrongPassword) {
                LOG_INFO("❌ Incorrect tray password");
                notify_wrong_password(s);
            }
            break;
        }
        case Kind::LockTray:
            LOG_INFO("🔒 [MAIN] Locking tray");
            TRAY_UNLOCKED.store(false);
            request_rebuild(s.rebuild);
            break;
        case Kind::OpenAutomationEditor:
            LOG_INFO("✏ Opening Automation Script Editor from tray");
            s.windows->open_automation_editor();
            break;
        case Kind::ScreenCapture:
        case Kind::ScreenCaptureFullScreen:
        case Kind::OpenCapture:
        case Kind::CopyClipboard:
        case Kind::Quit: break;  // carried out by the coroutine above
    }
}

}  // namespace

asio::awaitable<bool> handle_menu_action(TrayCommand command, CommandServices& s) {
    switch (command.kind()) {
        case Kind::ScreenCapture: co_await screen_capture(s); break;
        case Kind::ScreenCaptureFullScreen: co_await full_screen_capture(s); break;
        case Kind::OpenCapture: co_await open_capture(s, command.payload()); break;
        case Kind::CopyClipboard: co_await copy_clipboard(s, command.payload()); break;
        case Kind::Quit: {
            const bool quit = co_await quit_confirmed(s);
            co_return quit;
        }
        default: handle_plain_command(command.kind(), s); break;
    }
    co_return false;
}

}  // namespace moxu::app
