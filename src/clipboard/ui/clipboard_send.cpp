#include "clipboard/ui/clipboard_window.h"
#include "core/runtime.h"
#include "phone_link/communication_controller.h"

namespace moxu {
namespace {

asio::awaitable<void> send_task(std::shared_ptr<CommunicationController> controller, std::string text,
                                std::function<void(Status)> done) {
    Status outcome = co_await controller->send_clipboard(std::move(text));
    done(std::move(outcome));
}

}  // namespace

SendToPhone phone_sender(std::shared_ptr<CommunicationController> controller) {
    return [controller](std::string text, std::function<void(Status)> done) {
        if (!controller || !controller->is_connected()) {
            done(fail("No active connection"));
            return;
        }
        spawn(send_task(controller, std::move(text), std::move(done)));
    };
}

}  // namespace moxu
