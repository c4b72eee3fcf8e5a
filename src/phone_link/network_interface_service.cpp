/*
 * Turns adapter records into the list of addresses to offer a phone. Adapters that are down, are
 * loopback or have no usable IPv4 address drop out; the others are labelled, marked as virtual or
 * not, and sorted. All these rules sit in interfaces_from_adapters, which asks the system for
 * nothing and can run over made-up records; list_interfaces only feeds it the real ones.
 */
#include "phone_link/network_interface_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "core/log.h"

namespace moxu {
namespace {

// Entries must be lower case, because they are searched for in lowered text. They also match
// inside longer words, as "tap" does in "TAP-Windows". A match moves an adapter down the list but
// never removes it.
constexpr std::array<std::string_view, 15> kVirtualWords{
    "virtual", "vmware", "virtualbox", "hyper-v", "vbox", "docker", "vpn",     "wsl",
    "vnic",    "bridge", "tap",        "tun",     "loopback", "hamachi", "isatap",
};

// The cast matters for names with non-ASCII bytes: tolower is undefined for the negative values a
// plain char may hold.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains_virtual_word(const std::string& lowered) {
    return std::any_of(kVirtualWords.begin(), kVirtualWords.end(),
                       [&](std::string_view w) { return lowered.find(w) != std::string::npos; });
}

// The first IPv4 address that a phone could be told: present, not 0.0.0.0, not 127.x.
std::optional<std::string> first_usable_ipv4(const std::vector<platform::UnicastAddress>& addresses) {
    for (const auto& a : addresses) {
        if (a.family != platform::UnicastAddress::Family::ipv4 || !a.present) continue;
        const auto& b = a.bytes;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) continue;
        if (b[0] == 127) continue;
        return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    }
    return std::nullopt;
}

}  // namespace

// Only the order of the numbers counts. An unlisted type gets 50, which puts it below the wired
// and wireless kinds but above tunnels.
uint32_t NetworkInterfaceService::type_priority(uint32_t if_type) {
    switch (if_type) {
        case platform::kIfTypeEthernet: return 100;
        case platform::kIfTypeGigabitEthernet: return 90;
        case platform::kIfTypeWireless: return 80;
        case platform::kIfTypeFastEthernet: return 70;
        case platform::kIfTypeTunnel: return 40;
        default: return 50;
    }
}

std::string NetworkInterfaceService::interface_type_label(uint32_t if_type) {
    switch (if_type) {
        case platform::kIfTypeEthernet: return "Ethernet";
        case platform::kIfTypeGigabitEthernet: return "Gigabit Ethernet";
        case platform::kIfTypeWireless: return "Wi-Fi";
        case platform::kIfTypeFastEthernet: return "Fast Ethernet";
        case platform::kIfTypeTunnel: return "Tunnel";
        default: return "Other";
    }
}

bool NetworkInterfaceService::looks_virtual(const std::string& name, const std::string& description) {
    return contains_virtual_word(lower(name)) || contains_virtual_word(lower(description));
}

std::vector<NetworkInterface> NetworkInterfaceService::interfaces_from_adapters(
    const std::vector<platform::NetworkAdapter>& adapters) {
    std::vector<NetworkInterface> out;
    for (const auto& a : adapters) {
        // This drops the loopback adapter by its type; a 127.x address on any other adapter is
        // passed over by first_usable_ipv4.
        if (!a.up || a.if_type == platform::kIfTypeSoftwareLoopback) continue;
        auto ip = first_usable_ipv4(a.addresses);
        if (!ip) continue;

        NetworkInterface n;
        // The faster direction counts, and zero in both leaves the speed absent. 100,000,000 bit/s
        // becomes 100; anything under one megabit is present but 0.
        const uint64_t bps = std::max(a.transmit_speed_bps, a.receive_speed_bps);
        if (bps != 0) n.speed_mbps = bps / 1'000'000;
        // An unnamed adapter is shown by its address. The description falls back to the friendly
        // name and can still be empty.
        n.name = a.friendly_name.empty() ? *ip : a.friendly_name;
        n.description = a.description.empty() ? a.friendly_name : a.description;
        n.ip = *ip;
        n.interface_type = interface_type_label(a.if_type);
        n.status = "Up";
        n.if_type = a.if_type;
        n.is_virtual = looks_virtual(a.friendly_name, a.description);
        LOG_DEBUG("🌐 Adapter detected: {} ({})", n.name, n.ip);
        out.push_back(std::move(n));
    }
    // Each rule decides only when those before it tie: physical Wi-Fi (80) comes before virtual
    // Ethernet (100), and of two physical Ethernet adapters the one with 1000 Mbit/s comes before
    // the one with 100. An unknown speed counts as 0. Full ties keep the order of the records.
    std::stable_sort(out.begin(), out.end(), [](const NetworkInterface& x, const NetworkInterface& y) {
        if (x.is_virtual != y.is_virtual) return !x.is_virtual;
        const uint32_t px = type_priority(x.if_type), py = type_priority(y.if_type);
        if (px != py) return px > py;
        return x.speed_mbps.value_or(0) > y.speed_mbps.value_or(0);
    });
    return out;
}

Result<std::vector<NetworkInterface>> NetworkInterfaceService::list_interfaces() {
    MOXU_TRY_ASSIGN(auto adapters, platform::list_network_adapters());
    return interfaces_from_adapters(adapters);
}

}  // namespace moxu
