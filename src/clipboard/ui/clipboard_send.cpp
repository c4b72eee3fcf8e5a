#include "clipboard/ui/clipboard_window.h"
#include "clipboard/clipboard_controller.h"
#include "clipboard/paste_monitor.h"
#include "core/runtime.h"
#include "platform/input_injection.h"
#include "phone_link/communication_controller.h"

namespace moxu {
namespace {

asio::awaitable<void> write_task(std::shared_ptr<ClipboardController> controller, std::string text,
                                 std::function<void(Status)> done) {
    Status outcome = co_await controller->set_clipboard(std::move(text));
    done(std::move(outcome));
}

}  // namespace

SendToPhone phone_sender(std::shared_ptr<CommunicationController> controller) {
    return [controller](std::string text, std::function<void(Status)> done) {
        if (!controller || !controller->is_connected()) {
            done(fail("No active connection"));
            return;
        }
        controller->post_clipboard(std::move(text), std::move(done));
    };
}

AsyncTextAction clipboard_writer(std::shared_ptr<ClipboardController> controller) {
    return [controller](std::string text, std::function<void(Status)> done) {
        if (!controller) {
            done(fail("Clipboard not available"));
            return;
        }
        spawn(write_task(controller, std::move(text), std::move(done)));
    };
}

std::function<void(std::optional<platform::WindowId>)> paste_injector(std::shared_ptr<platform::InputInjection> input) {
    return [input](std::optional<platform::WindowId> previous) {
        if (input && previous) spawn_inject_paste(input, *previous);
    };
}

std::function<std::optional<platform::WindowId>()> active_window_reader(
    std::shared_ptr<platform::InputInjection> input) {
    return [input]() -> std::optional<platform::WindowId> {
        if (!input) return std::nullopt;
        return input->active_window();
    };
}

}  // namespace moxu
