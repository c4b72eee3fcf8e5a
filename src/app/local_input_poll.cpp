#include "app/local_input_poll.h"

#include <algorithm>
#include <cctype>

#include "capture/capture_preferences.h"
#include "core/log.h"
#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "security/password_lock.h"

namespace moxu::app {

namespace {

bool pass_hotkey_lock(CommandServices& s, Guard guard) {
    UserInteraction* ui = s.interaction.get();
    PasswordPrompt prompt = guard == Guard::Clipboard ? PasswordPrompt([ui] { return ui->prompt_unlock_clipboard(); })
                                                      : PasswordPrompt([ui] { return ui->prompt_unlock_captures(); });
    const GuardResult r = check_password_guard(*s.settings, guard, prompt);
    switch (r.outcome) {
        case GuardOutcome::Open:
            if (r.unlocked_now) request_rebuild(s.rebuild);
            return true;
        case GuardOutcome::WrongPassword:
            s.interaction->notify(s.localization->t("security.incorrect_password"),
                                  s.localization->t("security.try_again"));
            return false;
        case GuardOutcome::Stopped: return false;
    }
    return false;
}

bool mentions_cancel(const std::string& message) {
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower.find("cancelled") != std::string::npos || lower.find("canceled") != std::string::npos;
}

asio::awaitable<void> hotkey_screen_capture(CommandServices& s) {
    std::string shortcut = read_setting_string(*s.settings, "hotkey_screen_capture");
    if (shortcut.empty()) shortcut = HotkeySettings::defaults().screen_capture;
    LOG_INFO("Hotkey: Screen capture ({})...", shortcut);

    const CaptureToolColor color = load_capture_color_preference(*s.settings);
    const BlurMode blur = load_blur_mode_preference(*s.settings);
    const SelectionBorderColor border = load_selection_border_color_preference(*s.settings);
    s.overlay->set_thread_options(border, is_automation_toolbar_enabled(*s.settings));

    auto result = s.overlay->select_region(color, blur);
    if (!result) {
        const std::string message = result.error().message();
        LOG_WARN("Failed to capture screen: {}", message);
        if (mentions_cancel(message)) {
            auto notify_setting = s.settings->get("confirm.notify_capture_canceled");
            const bool silenced = notify_setting && notify_setting->has_value() && **notify_setting == "false";
            if (!silenced) s.interaction->notify("Capture Canceled", "Screen capture was canceled");
        } else {
            s.interaction->notify("Screen Capture Failed", "Error: " + message);
        }
        co_return;
    }
    LOG_INFO("Screen captured: {}x{} (mode: {})", result->image.width, result->image.height,
             capture_mode_name(result->mode));
    co_await s.overlay->process_capture(std::move(*result), "hotkey");
}

}  // namespace

asio::awaitable<bool> handle_hotkey_action(HotkeyAction action, CommandServices& s) {
    switch (action) {
        case HotkeyAction::ConnectDevice:
            LOG_INFO("📱 Opening QR code for connection...");
            if (auto opened = s.interaction->open_qr_code(); !opened)
                LOG_WARN("⚠️ Failed to open QR code: {}", opened.error().message());
            break;
        case HotkeyAction::ClipboardHistory:
            LOG_INFO("📋 Opening clipboard history window...");
            if (!s.gtk_ready || !pass_hotkey_lock(s, Guard::Clipboard)) break;
            s.windows->open_clipboard_window(s.text->clipboard_cache());
            break;
        case HotkeyAction::ClipboardImages:
            LOG_INFO("🖼️ Opening clipboard images history window...");
            if (!s.gtk_ready || !pass_hotkey_lock(s, Guard::Captures)) break;
            s.windows->toggle_captures_window(s.capture_max_in_window);
            break;
        case HotkeyAction::ScreenCapture: co_await hotkey_screen_capture(s); break;
        case HotkeyAction::Quit:
            LOG_INFO("👋 Quit requested from hotkey");
            co_return true;
    }
    co_return false;
}

asio::awaitable<bool> poll_local_input(LocalInputContext& context) {
    if (context.hotkeys) {
        if (auto action = context.hotkeys->poll()) {
            if (co_await handle_hotkey_action(*action, context.services)) co_return true;
        }
    }
    auto command = take_tray_command(context.commands);
    if (!command) co_return false;
    LOG_INFO("╔══════════════════════════════════════════════════════════╗");
    LOG_INFO("║  🎯 PROCESSING MENU ACTION: {}", describe_tray_command(*command));
    LOG_INFO("╚══════════════════════════════════════════════════════════╝");
    co_return co_await handle_menu_action(std::move(*command), context.services);
}

}  // namespace moxu::app
