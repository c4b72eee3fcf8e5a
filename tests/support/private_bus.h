#pragma once

#include <signal.h>

#include <string>

#include "support/temp_home.h"

namespace moxu::test {

// A session bus for one test: dbus-daemon started here and ended by its pid. It knows no
// activatable services, so a name nobody owns stays unowned (the system's session files would
// start a notification daemon on demand).
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }
    bool ok() const { return !address_.empty() && pid_ > 0; }

private:
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    test::TempDir dir_;
    std::string address_;
    int pid_ = -1;
    test::ScopedEnv env_;
};

}  // namespace moxu::test
