#include "app/feature_windows.h"

#include "phone_link/communication_controller.h"
#include "phone_link/ui/connection_window.h"
#include "ui/about_window.h"

namespace moxu::app {
namespace {

class PairingAboutWindows final : public AppWindows {
public:
    PairingAboutWindows(PairingAboutServices services, std::unique_ptr<AppWindows> others)
        : services_(std::move(services)), others_(std::move(others)) {}

    Status show_connection_window(bool connected) override {
        ConnectionWindowServices s;
        s.localization = services_.localization;
        s.themes = services_.themes;
        s.settings = services_.settings;
        s.controller = services_.controller;
        if (services_.controller) s.pending = services_.controller->pending_session_id();
        return connection_window::show_connection_window(std::move(s), ConnectionWindowArgs{connected});
    }
    void show_about_window() override { about_window::show_about_window(services_.localization, services_.themes); }

    void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) override {
        others_->open_clipboard_window(std::move(cache));
    }
    void toggle_captures_window(uint64_t max_items) override { others_->toggle_captures_window(max_items); }
    Status open_settings_window() override { return others_->open_settings_window(); }
    void open_automation_editor() override { others_->open_automation_editor(); }

private:
    PairingAboutServices services_;
    std::unique_ptr<AppWindows> others_;
};

}  // namespace

std::unique_ptr<AppWindows> with_pairing_and_about_windows(PairingAboutServices services,
                                                          std::unique_ptr<AppWindows> others) {
    if (!others) others = unavailable_windows();
    return std::make_unique<PairingAboutWindows>(std::move(services), std::move(others));
}

}  // namespace moxu::app
