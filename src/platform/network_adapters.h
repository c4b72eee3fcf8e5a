#pragma once

// The machine's network adapters as the operating system reports them, in its order, with their
// addresses. No choice is made here: the rules that pick and sort the addresses a phone may
// reach work on these records (network_interface_service), so they run on injected ones.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace moxu::platform {

// Interface type numbers (the IANA ifType values) that adapters are reported with.
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypeFastEthernet = 62;
inline constexpr uint32_t kIfTypeWireless = 71;
inline constexpr uint32_t kIfTypeGigabitEthernet = 117;
inline constexpr uint32_t kIfTypeTunnel = 131;

struct UnicastAddress {
    enum class Family { ipv4, ipv6, other };
    Family family = Family::ipv4;
    // False when the system gave the entry without a socket address.
    bool present = true;
    // IPv4: the first 4 bytes, network order.
    std::array<uint8_t, 16> bytes{};

    static UnicastAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        UnicastAddress u;
        u.bytes[0] = a;
        u.bytes[1] = b;
        u.bytes[2] = c;
        u.bytes[3] = d;
        return u;
    }
    static UnicastAddress v6() {
        UnicastAddress u;
        u.family = Family::ipv6;
        return u;
    }
};

struct NetworkAdapter {
    std::string friendly_name;  // the interface name ("eth0", "wlp2s0")
    std::string description;    // what kind of device it is; "Virtual network device …" for virtual ones
    bool up = false;            // operationally up
    uint32_t if_type = kIfTypeOther;
    uint64_t transmit_speed_bps = 0;  // 0: unknown
    uint64_t receive_speed_bps = 0;
    std::vector<UnicastAddress> addresses;  // in the system's order
};

// Every adapter with its unicast addresses, in the system's order (interface index). Fails
// with "getifaddrs failed: {errno}".
Result<std::vector<NetworkAdapter>> list_network_adapters();

}  // namespace moxu::platform
