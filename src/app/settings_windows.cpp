#include "app/settings_windows.h"

#include <utility>

#include "app/hotkeys.h"
#include "ocr/ui/ocr_language_window.h"
#include "ui/wizard/initial_wizard.h"

namespace moxu::app {
namespace {

class SettingsWindows final : public AppWindows {
public:
    SettingsWindows(ui::settings::SettingsWindowContext context, std::unique_ptr<AppWindows> others)
        : context_(std::move(context)), others_(std::move(others)) {}

    Status open_settings_window() override { return ui::settings::open_settings_window(context_); }

    void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) override {
        others_->open_clipboard_window(std::move(cache));
    }
    void toggle_captures_window(uint64_t max_items) override { others_->toggle_captures_window(max_items); }
    Status show_connection_window(bool connected) override { return others_->show_connection_window(connected); }
    void show_about_window() override { others_->show_about_window(); }
    void open_automation_editor() override { others_->open_automation_editor(); }

private:
    ui::settings::SettingsWindowContext context_;
    std::unique_ptr<AppWindows> others_;
};

}  // namespace

std::unique_ptr<AppWindows> with_settings_window(ui::settings::SettingsWindowContext context,
                                                std::unique_ptr<AppWindows> others) {
    if (!others) others = unavailable_windows();
    if (!context.set_printscreen_takeover) {
        context.set_printscreen_takeover = [](bool on) {
            // The hook's thread starts once, the first time the takeover is wanted.
            if (on) start_printscreen_hook();
            set_printscreen_hook_enabled(on);
        };
    }
    if (!context.open_ocr_language_manager) {
        context.open_ocr_language_manager = [service = context.ocr_languages,
                                             texts = context.localization](std::function<void()> on_closed) {
            return ocr_language_window::open(service, texts, std::move(on_closed));
        };
    }
    if (!context.run_setup_wizard) {
        context.run_setup_wizard = [settings = context.settings, service = context.ocr_languages,
                                    texts = context.localization] {
            ui::wizard::run_setup_wizard(settings, service, texts);
        };
    }
    return std::make_unique<SettingsWindows>(std::move(context), std::move(others));
}

}  // namespace moxu::app
