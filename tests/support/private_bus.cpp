/*
 * Starts a dbus-daemon from a generated config, reads its address and pid from the pipe, and
 * points the session bus variable at it for the object's life.
 */
#include "support/private_bus.h"

#include <cstdio>

namespace moxu::test {

PrivateBus::PrivateBus() {
    test::write_file(dir_ / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    const std::string command = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                                " --fork --nopidfile --print-address=1 --print-pid=1";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    // The daemon prints the address line first, then the pid; a missing line leaves address_ empty
    // or pid_ at -1, which ok() reports as failure.
    if (fgets(line, sizeof line, out)) address_ = trim(line);
    if (fgets(line, sizeof line, out)) pid_ = std::stoi(trim(line));
    pclose(out);
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
}

}  // namespace moxu::test
