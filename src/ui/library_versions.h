#pragma once

// The libraries the program runs on and is built from, with the versions actually in use: the
// runtime table asks each library at run time, the build table holds what the headers said
// when the program was compiled.

#include <string>
#include <vector>

namespace moxu::ui {

struct Component {
    std::string name;
    std::string version;
    std::string licence;
    std::string url;
    std::string description;
};

// Read once, on first use.
const std::vector<Component>& runtime_components();
const std::vector<Component>& build_components();

// "3.24.38": the GTK running in this process.
std::string running_gtk_version();
// "GCC 12.2.0 (...)": the compiler that built the program.
std::string compiler_line();
// The machine's architecture as the kernel names it ("x86_64", "aarch64"); "unknown" when not told.
std::string machine_architecture();

}  // namespace moxu::ui
