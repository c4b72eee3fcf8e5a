// The main of every test binary: joins the shared X11/D-Bus session when the test runs under
// one, and installs the logger so that the program's log lines show beside failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/log.h"

int main(int argc, char** argv) {
    if (const char* envfile = std::getenv("MOXU_TEST_SESSION_ENV")) {
        std::ifstream in(envfile);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
