#include "app/main_routine.h"

#include <utility>

#include "app/command_line_image.h"
#include "core/diagnostic_files.h"
#include "core/panic.h"

namespace moxu::app {

Error report_startup_failure(Error error) {
    write_diagnostic_file("startup-error.log", error.render_failure_report());
    return error;
}

asio::awaitable<Status> main_routine(std::vector<std::string> args, MainRoutineStages stages) {
    // There is no console to detach from on Linux, and standard output carries the log.
    write_diagnostic_file("main-entered.log", "main entered\n");
    install_panic_hook();

    if (auto image = is_command_line_image(args)) {
        // This path ends the process when the editor closes. An image that cannot be opened
        // ends it with the reason instead of silently; it writes no startup-error.log, since
        // the tray program never started.
        if (!stages.open_command_line_image) co_return ok();
        co_return co_await stages.open_command_line_image(std::move(*image));
    }

    if (stages.prepare_platform) stages.prepare_platform();
    if (!stages.run_tray_program) co_return ok();
    Status result = co_await stages.run_tray_program();
    if (!result) co_return report_startup_failure(std::move(result).error());
    co_return ok();
}

int exit_code_for(const Status& result, std::FILE* err) {
    if (result) return 0;
    std::fprintf(err, "Error: %s\n", result.error().render().c_str());
    std::fflush(err);
    return 1;
}

}  // namespace moxu::app
