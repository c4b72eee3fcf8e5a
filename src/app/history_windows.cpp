#include "app/history_windows.h"

#include <utility>

#include "capture/ui/captures_window.h"

namespace moxu::app {
namespace {

class HistoryWindows final : public AppWindows {
public:
    HistoryWindows(HistoryWindowServices services, std::unique_ptr<AppWindows> others)
        : services_(std::move(services)), others_(std::move(others)) {}

    void open_clipboard_window(std::shared_ptr<ClipboardCache> cache) override {
        ClipboardWindowContext context = services_.clipboard;
        context.cache = std::move(cache);
        // "Items shown" as stored now: a change in the settings applies to the next opening.
        if (context.settings) {
            if (auto stored = context.settings->load_user_settings())
                context.list_limit = size_t(stored->clipboard_window_max_items);
        }
        clipboard_window_open(context);
    }
    void toggle_captures_window(uint64_t max_items) override {
        ClipboardImagesWindow::toggle(services_.captures, services_.themes, max_items, services_.localization,
                                      services_.system_clipboard);
    }

    Status show_connection_window(bool connected) override { return others_->show_connection_window(connected); }
    Status open_settings_window() override { return others_->open_settings_window(); }
    void show_about_window() override { others_->show_about_window(); }
    void open_automation_editor() override { others_->open_automation_editor(); }

private:
    HistoryWindowServices services_;
    std::unique_ptr<AppWindows> others_;
};

}  // namespace

std::unique_ptr<AppWindows> with_history_windows(HistoryWindowServices services, std::unique_ptr<AppWindows> others) {
    if (!others) others = unavailable_windows();
    return std::make_unique<HistoryWindows>(std::move(services), std::move(others));
}

}  // namespace moxu::app
