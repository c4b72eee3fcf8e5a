#pragma once

// The IPv4 addresses a phone on the local network may reach this machine at, one per adapter,
// the likeliest first: physical before virtual, wired before wireless before tunnels, faster
// before slower. Stateless: every call asks the system again.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/network_adapters.h"

namespace moxu {

struct NetworkInterface {
    std::optional<uint64_t> speed_mbps;  // absent when the link speed is unknown
    std::string name;
    std::string description;
    std::string ip;
    std::string interface_type;  // "Ethernet", "Wi-Fi", "Tunnel", "Other", ...
    std::string status;          // always "Up"
    uint32_t if_type = 0;
    bool is_virtual = false;

    bool operator==(const NetworkInterface&) const = default;
};

class NetworkInterfaceService {
public:
    // Sorted, possibly empty; fails only when the system cannot list its adapters.
    static Result<std::vector<NetworkInterface>> list_interfaces();

    static uint32_t type_priority(uint32_t if_type);
    static std::string interface_type_label(uint32_t if_type);
    // The adapter looks virtual by its name or description (plain substring test, any case).
    static bool looks_virtual(const std::string& name, const std::string& description);

    // The rules of list_interfaces over given adapter records: up adapters other than loopback,
    // each with its first usable IPv4 address, sorted stably.
    static std::vector<NetworkInterface> interfaces_from_adapters(const std::vector<platform::NetworkAdapter>& adapters);
};

}  // namespace moxu
