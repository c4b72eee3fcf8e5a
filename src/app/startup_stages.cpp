#include "app/command_line_editor.h"
#include "app/main_routine.h"
#include "app/startup_platform_init.h"

namespace moxu::app {

// The stages this build has. The persistence start-up and the three coordinator steps plug in
// here as their modules arrive.
MainRoutineStages product_startup_stages() {
    MainRoutineStages stages;
    stages.prepare_platform = prepare_platform;
    stages.open_command_line_image = [](std::filesystem::path image) -> asio::awaitable<Status> {
        co_return run_command_line_image(image);
    };
    return stages;
}

}  // namespace moxu::app
