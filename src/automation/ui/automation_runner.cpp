#include "automation/ui/automation_runner.h"

#include <glib.h>

#include <future>

#include "automation/automation_service.h"
#include "automation/replay.h"
#include "automation/ui/automation_script_window.h"
#include "core/log.h"
#include "platform/shell_open.h"
#include "ui/dialogs.h"
#include "ui/main_loop.h"

namespace moxu {

namespace {

// The box belongs to the main thread; the replay's thread waits until the user has closed it.
void show_message_and_wait(const std::string& caption, const std::string& text) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    ui::idle_once([closed, caption, text] {
        ui::show_message(nullptr, caption, text);
        closed->set_value();
    });
    done.wait();
}

void open_folder(const std::filesystem::path& folder) {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return;
    auto opened = platform::shell_open(uri);
    g_free(uri);
    if (!opened) LOG_WARN("Could not open the output folder: {}", opened.error().message());
}

}  // namespace

void AutomationRunner::play(std::filesystem::path folder, std::vector<AutomationAction> steps) {
    automation_service::ReplayOptions options;
    options.total = automation_service::list_images(folder).size();
    options.base_folder = folder;
    options.cancel = &cancel_;
    // Once the program is stopping, nobody runs the main loop the box needs, and the replay's
    // owner is waiting for this thread: the closing message is logged instead.
    options.show_message = [this](const std::string& caption, const std::string& text) {
        if (cancel_) {
            LOG_INFO("{}: {}", caption, text);
            return;
        }
        show_message_and_wait(caption, text);
    };
    options.open_folder = open_folder;
    automation_service::play(folder, steps, options);
}

void AutomationRunner::open_script_editor(std::string text, std::optional<std::string> folder,
                                          std::optional<std::filesystem::path> script_path,
                                          std::function<void()> on_closed) {
    std::optional<std::filesystem::path> folder_path;
    if (folder) folder_path = std::filesystem::path(*folder);
    automation_script_window::open(std::move(text), std::move(script_path), std::move(folder_path),
                                   std::move(on_closed));
}

}  // namespace moxu
