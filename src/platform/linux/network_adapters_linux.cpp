// Adapters from getifaddrs, with what sysfs tells about each: its operational state, link type,
// speed, whether it is wireless and whether it is a virtual device of the kernel (bridges,
// tun/tap, veth, docker, VPN links) rather than one on a bus.

#include "platform/network_adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace moxu::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kSysClassNet = "/sys/class/net";

std::string read_first_line(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

std::optional<long long> read_number(const fs::path& p) {
    const std::string s = read_first_line(p);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
    return v;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// DEVTYPE from the uevent file ("bridge", "vlan", "wlan", "wireguard"), if any.
std::string device_type(const fs::path& dir) {
    std::ifstream in(dir / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    }
    return {};
}

uint32_t if_type_for(long long arphrd, bool wireless) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            return wireless ? kIfTypeWireless : kIfTypeEthernet;
        case ARPHRD_LOOPBACK:
            return kIfTypeSoftwareLoopback;
        case ARPHRD_PPP:
            return kIfTypePpp;
        case ARPHRD_NONE:  // tun devices and wireguard
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case 823:  // ARPHRD_IP6GRE
            return kIfTypeTunnel;
        default:
            return kIfTypeOther;
    }
}

void describe_from_sysfs(NetworkAdapter& a, unsigned flags) {
    const fs::path dir = kSysClassNet / a.friendly_name;
    const std::string operstate = read_first_line(dir / "operstate");
    // Loopback and many tunnels never report a state; the kernel's own flags say whether they
    // carry traffic.
    a.up = operstate == "up" ||
           ((operstate == "unknown" || operstate.empty()) && (flags & IFF_UP) && (flags & IFF_RUNNING));

    const bool wireless = path_exists(dir / "wireless") || path_exists(dir / "phy80211");
    a.if_type = if_type_for(read_number(dir / "type").value_or(-1), wireless);

    if (auto mbps = read_number(dir / "speed"); mbps && *mbps > 0) {
        a.transmit_speed_bps = static_cast<uint64_t>(*mbps) * 1'000'000ULL;
        a.receive_speed_bps = a.transmit_speed_bps;
    }

    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    const bool is_virtual = !ec && real.string().find("/devices/virtual/") != std::string::npos;
    std::string kind = device_type(dir);
    if (kind.empty() && path_exists(dir / "tun_flags")) kind = "tun";
    if (is_virtual) {
        a.description = kind.empty() ? "Virtual network device" : fmt::format("Virtual network device ({})", kind);
        return;
    }
    const fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
    const std::string driver_name = ec ? std::string() : driver.filename().string();
    const char* what = a.if_type == kIfTypeWireless ? "wireless adapter"
                       : a.if_type == kIfTypeEthernet ? "Ethernet adapter"
                                                       : "network adapter";
    a.description = driver_name.empty() ? fmt::format("Network {}", what) : fmt::format("{} {}", driver_name, what);
}

bool safe_name(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    const std::string_view n(name);
    return n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

}  // namespace

Result<std::vector<NetworkAdapter>> list_network_adapters() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        const int err = errno;
        return fail(Error(fmt::format("getifaddrs failed: {}", err), err));
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

    // By interface index, which is the order the kernel lists its links in.
    struct Entry {
        NetworkAdapter adapter;
        unsigned flags = 0;
    };
    std::map<std::pair<unsigned, std::string>, Entry> by_index;
    for (ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        if (!safe_name(it->ifa_name)) continue;
        // A labelled address ("eth0:1") belongs to its link, as one more of its addresses.
        std::string name(it->ifa_name);
        name = name.substr(0, name.find(':'));
        if (name.empty()) continue;
        const unsigned index = if_nametoindex(name.c_str());
        auto& e = by_index[{index, name}];
        e.adapter.friendly_name = name;
        e.flags |= it->ifa_flags;

        const sockaddr* sa = it->ifa_addr;
        if (sa == nullptr) continue;
        UnicastAddress u;
        if (sa->sa_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
            std::memcpy(u.bytes.data(), &in4->sin_addr, 4);
        } else if (sa->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            u.family = UnicastAddress::Family::ipv6;
            std::memcpy(u.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;  // link-layer entries carry no IP address
        }
        e.adapter.addresses.push_back(u);
    }

    std::vector<NetworkAdapter> adapters;
    adapters.reserve(by_index.size());
    for (auto& [key, e] : by_index) {
        describe_from_sysfs(e.adapter, e.flags);
        adapters.push_back(std::move(e.adapter));
    }
    return adapters;
}

}  // namespace moxu::platform
