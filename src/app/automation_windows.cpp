#include "app/automation_windows.h"

#include <optional>
#include <utility>

#include "automation/ui/automation_script_window.h"

namespace moxu::app {
namespace {

class AutomationWindows final : public AppWindows {
public:
    explicit AutomationWindows(std::unique_ptr<AppWindows> others) : others_(std::move(others)) {}

    // From the tray the editor starts empty, with no file and no working folder.
    void open_automation_editor() override { (void)automation_script_window::open("", std::nullopt, std::nullopt); }

    void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) override {
        others_->open_clipboard_window(std::move(cache));
    }
    void toggle_captures_window(uint64_t max_items) override { others_->toggle_captures_window(max_items); }
    Status show_connection_window(bool connected) override { return others_->show_connection_window(connected); }
    Status open_settings_window() override { return others_->open_settings_window(); }
    void show_about_window() override { others_->show_about_window(); }

private:
    std::unique_ptr<AppWindows> others_;
};

}  // namespace

std::unique_ptr<AppWindows> with_automation_editor(std::unique_ptr<AppWindows> others) {
    if (!others) others = unavailable_windows();
    return std::make_unique<AutomationWindows>(std::move(others));
}

}  // namespace moxu::app
