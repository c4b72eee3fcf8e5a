#include <cstdio>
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
    return moxu::app::exit_code_for(result, stderr);
}
