#pragma once

#include <asio/awaitable.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace moxu::app {

// The stages the main routine drives. Each is supplied by the module that owns it; an empty
// one does not exist in this build and is skipped.
struct MainRoutineStages {
    // Logging, working folder, environment, GTK.
    std::function<void()> prepare_platform;
    // Opens an image named on the command line in the capture editor and waits until it closes.
    // Its error (the image could not be opened) becomes the process's.
    std::function<asio::awaitable<Status>(std::filesystem::path)> open_command_line_image;
    // The tray program after the platform preparation: the persistence start-up, then the
    // bootstrap coordinator with the runtime start-up, presentation and shutdown steps.
    std::function<asio::awaitable<Status>()> run_tray_program;
};

// The stages of the real program.
MainRoutineStages product_startup_stages();

// The whole program on the main thread: "main-entered.log", the panic hook, then either the
// command-line image or the tray program. A failed start is reported in "startup-error.log"
// and returned.
asio::awaitable<Status> main_routine(std::vector<std::string> args, MainRoutineStages stages);

// Writes "startup-error.log" for `error` and hands the error back.
Error report_startup_failure(Error error);

// 0 for success; otherwise "Error: " with the error's rendering on `err` and 1.
int exit_code_for(const Status& result, std::FILE* err);

}  // namespace moxu::app
