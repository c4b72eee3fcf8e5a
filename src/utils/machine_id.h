#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moxu {

// Appended to the identity before hashing. Changing it gives every machine a new id, which
// unpairs every phone, so it never changes.
inline constexpr std::string_view kMachineIdTag = "moxu-machine-id-v1";

// Where the machine's identity comes from, in order of preference.
struct MachineIdentitySources {
    std::vector<std::filesystem::path> id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    std::function<std::optional<std::string>()> host_name;  // empty: the system's host name
};

// The first non-blank id file's content (trimmed), else the trimmed host name, else "UNKNOWN".
std::string machine_identity(const MachineIdentitySources& sources = {});

// Lowercase hexadecimal SHA-256 of the identity's bytes followed by the tag.
std::string machine_id_for_identity(std::string_view identity);

// The machine's identifier: 64 lowercase hex characters, stable across runs. Never fails;
// nothing is cached, every call reads the sources again.
std::string machine_id();

}  // namespace moxu
