#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_routine.h"
#include "core/runtime.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The main routine runs on this thread; spawned tasks go to the runtime's workers.
    moxu::Runtime runtime;
    moxu::Status result =
        runtime.block_on(moxu::app::main_routine(std::move(args), moxu::app::product_startup_stages()));
    const int code = moxu::app::exit_code_for(result, stderr);
    // The tasks and threads the start-up spawned (server, monitors, tray, paste monitor) are never
    // joined: they end with the process. Leaving here without unwinding keeps them from being
    // torn down under their own feet while they still wait.
    std::fflush(nullptr);
    std::_Exit(code);
}
