#include <cstdio>
#include <string>
#include <vector>

#include "app/main_routine.h"
#include "core/runtime.h"
#include "platform/system_clipboard.h"

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its font cache for the life of the process on purpose; the sanitizer build's
// leak check would report it at every exit after a window drew text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

int main(int argc, char** argv) {
    // The background server that keeps a copy of this program's clipboard after it ended: no
    // runtime, no log, no diagnostic files.
    if (argc == 2 && argv[1] == moxu::kClipboardServerArgument) return moxu::run_clipboard_server();
    std::vector<std::string> args(argv, argv + argc);
    // The main routine runs on this thread; spawned tasks go to the runtime's workers.
    moxu::Runtime runtime;
    moxu::Status result =
        runtime.block_on(moxu::app::main_routine(std::move(args), moxu::app::product_startup_stages()));
    return moxu::app::exit_code_for(result, stderr);
}
