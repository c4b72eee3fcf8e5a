// The choice and order of the addresses a phone may reach, on injected adapter records, and the
// Linux backend on this machine's own loopback.

#include <gtest/gtest.h>

#include <algorithm>

#include "phone_link/network_interface_service.h"

namespace moxu {
namespace {

using platform::NetworkAdapter;
using platform::UnicastAddress;

// Makes an adapter that is up and has a single address, so it is listed unless a test spoils it.
// The speed is in decimal megabits and goes into both directions; 0 leaves both at zero, which the
// service reports as an absent speed.
NetworkAdapter adapter(std::string name, uint32_t type, uint64_t mbps, UnicastAddress address, std::string description = "") {
    NetworkAdapter a;
    a.friendly_name = std::move(name);
    a.description = std::move(description);
    a.up = true;
    a.if_type = type;
    a.transmit_speed_bps = mbps * 1'000'000;
    a.receive_speed_bps = mbps * 1'000'000;
    a.addresses = {address};
    return a;
}

std::vector<std::string> names(const std::vector<NetworkInterface>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.name);
    return out;
}

// The adapters in the sort table share this address, so it cannot influence their order.
const UnicastAddress kAddr = UnicastAddress::v4(192, 168, 1, 20);

TEST(NetworkInterfaces, SortTable) {
    struct Case {
        const char* name;
        std::vector<NetworkAdapter> adapters;
        std::vector<std::string> order;
    };
    // The keys are, in turn, physical before virtual, higher type priority, and higher speed; full
    // ties keep their input order, so the sort has to be stable. That is why vEthernet (WSL) at
    // 10000 Mbit/s still comes after a Wi-Fi at 300. In the last case wg0 counts as physical and
    // leads despite its low tunnel priority, and the two virtual adapters behind it are ordered by
    // type, 6 before 71.
    const Case cases[] = {
        {"ethernet before wi-fi", {adapter("Wi-Fi", 71, 300, kAddr), adapter("Ethernet", 6, 1000, kAddr)}, {"Ethernet", "Wi-Fi"}},
        {"virtual by name sorts after a physical wi-fi",
         {adapter("vEthernet (WSL)", 6, 10000, kAddr), adapter("Wi-Fi", 71, 300, kAddr)}, {"Wi-Fi", "vEthernet (WSL)"}},
        {"virtual by description", {adapter("eth1", 6, 1000, kAddr, "TAP-Windows Adapter V9"), adapter("wlan0", 71, 0, kAddr)},
         {"wlan0", "eth1"}},
        {"faster first", {adapter("slow", 6, 100, kAddr), adapter("fast", 6, 1000, kAddr)}, {"fast", "slow"}},
        {"speeds both unknown keep order", {adapter("first", 6, 0, kAddr), adapter("second", 6, 0, kAddr)}, {"first", "second"}},
        {"absent speed counts as 0", {adapter("unknown", 6, 0, kAddr), adapter("ten", 6, 10, kAddr)}, {"ten", "unknown"}},
        {"equal keys keep order",
         {adapter("a", 71, 300, kAddr), adapter("b", 71, 300, kAddr), adapter("c", 71, 300, kAddr)}, {"a", "b", "c"}},
        {"priorities: 6, 117, 71, 62, other, tunnel",
         {adapter("tunnel", 131, 0, kAddr), adapter("ppp", 23, 0, kAddr), adapter("fast", 62, 0, kAddr),
          adapter("wifi", 71, 0, kAddr), adapter("gig", 117, 0, kAddr), adapter("eth", 6, 0, kAddr)},
         {"eth", "gig", "wifi", "fast", "ppp", "tunnel"}},
        {"virtual first key, then type",
         {adapter("docker0", 6, 10000, kAddr), adapter("wg0", 131, 0, kAddr), adapter("VirtualBox Host-Only", 71, 0, kAddr)},
         {"wg0", "docker0", "VirtualBox Host-Only"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(NetworkInterfaceService::interfaces_from_adapters(c.adapters)), c.order);
    }
}

TEST(NetworkInterfaces, RecordFields) {
    auto eth = adapter("Ethernet", 6, 1000, kAddr, "Intel(R) Ethernet");
    eth.receive_speed_bps = 2'500'000'000;  // the larger of the two speeds counts
    auto wifi = adapter("Wi-Fi", 71, 300, UnicastAddress::v4(10, 0, 0, 7));
    // The Wi-Fi goes in first and comes out second, so the indexes below refer to the sorted list,
    // not to the input.
    auto list = NetworkInterfaceService::interfaces_from_adapters({wifi, eth});
    ASSERT_EQ(list.size(), 2u);
    // The speed is 2500 because the receive speed of 2'500'000'000 bit/s beats the 1000 Mbit/s set
    // for transmit.
    const NetworkInterface expected_eth{2500, "Ethernet", "Intel(R) Ethernet", "192.168.1.20", "Ethernet", "Up", 6, false};
    // This adapter was made without a description, so its name appears in that place too.
    const NetworkInterface expected_wifi{300, "Wi-Fi", "Wi-Fi", "10.0.0.7", "Wi-Fi", "Up", 71, false};
    EXPECT_EQ(list[0], expected_eth);
    EXPECT_EQ(list[1], expected_wifi);

    // Below one megabit is 0 Mbit/s, which is not "absent".
    auto slow = adapter("slow", 6, 0, kAddr);
    // The whole-number division 999'999 / 1'000'000 gives 0, a known but slow speed. Only when
    // both directions are zero is the speed absent, as the check after this one shows.
    slow.transmit_speed_bps = 999'999;
    EXPECT_EQ(NetworkInterfaceService::interfaces_from_adapters({slow})[0].speed_mbps, std::optional<uint64_t>(0));
    EXPECT_EQ(NetworkInterfaceService::interfaces_from_adapters({adapter("x", 6, 0, kAddr)})[0].speed_mbps, std::nullopt);

    // An empty friendly name is listed under the address; an empty description is the name.
    auto nameless = adapter("", 6, 0, kAddr);
    auto n = NetworkInterfaceService::interfaces_from_adapters({nameless});
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].name, "192.168.1.20");
    // The description falls back to the adapter's own friendly name, which is empty here, and not
    // to the address that was used as the listed name.
    EXPECT_EQ(n[0].description, "");
}

TEST(NetworkInterfaces, WhichAdaptersAndAddressesAreListed) {
    // Puts the given addresses on an adapter that would otherwise be listed, and returns the
    // address chosen for it, or "-" when the adapter is left out. The result therefore depends on
    // the addresses alone.
    auto with = [](std::vector<UnicastAddress> addresses) {
        NetworkAdapter a = adapter("eth0", 6, 0, kAddr);
        a.addresses = std::move(addresses);
        auto list = NetworkInterfaceService::interfaces_from_adapters({a});
        return list.empty() ? std::string("-") : list[0].ip;
    };
    UnicastAddress absent = UnicastAddress::v4(10, 1, 1, 1);
    // The address itself would be usable, so only the cleared flag can rule it out.
    absent.present = false;
    EXPECT_EQ(with({UnicastAddress::v4(169, 254, 10, 20)}), "169.254.10.20");  // link-local kept
    EXPECT_EQ(with({UnicastAddress::v4(127, 0, 0, 1)}), "-");
    // The entire 127.x.x.x range is loopback, not just 127.0.0.1.
    EXPECT_EQ(with({UnicastAddress::v4(127, 8, 9, 10)}), "-");
    EXPECT_EQ(with({UnicastAddress::v6()}), "-");
    EXPECT_EQ(with({}), "-");
    EXPECT_EQ(with({absent}), "-");
    EXPECT_EQ(with({UnicastAddress::v4(0, 0, 0, 0), UnicastAddress::v6(), UnicastAddress::v4(10, 0, 0, 2),
                    UnicastAddress::v4(10, 0, 0, 3)}),
              "10.0.0.2");  // the first usable one only
    // Unusable addresses at the front do not rule out the adapter; the search goes on to the next
    // one.
    EXPECT_EQ(with({absent, UnicastAddress::v4(127, 0, 0, 1), UnicastAddress::v4(172, 16, 0, 1)}), "172.16.0.1");

    NetworkAdapter down = adapter("eth0", 6, 1000, kAddr);
    down.up = false;
    // The address is not a 127 one, so this adapter can only be dropped for its type, 24, the
    // software loopback.
    NetworkAdapter loop = adapter("lo", 24, 0, UnicastAddress::v4(10, 9, 9, 9));
    EXPECT_TRUE(NetworkInterfaceService::interfaces_from_adapters({down, loop}).empty());
}

TEST(NetworkInterfaces, VirtualWordTable) {
    struct Case {
        const char* name;
        const char* description;
        bool is_virtual;
    };
    // Words are looked for anywhere in the name or the description, without regard to letter case.
    // That also catches unrelated words such as Fortunate, which costs an adapter only its place
    // in the order, since virtual adapters are still listed. The entry with virtio_net marks the
    // other limit: "virt" alone is not enough.
    const Case cases[] = {
        {"vEthernet (WSL)", "", true},
        {"Ethernet", "TAP-Windows Adapter V9", true},
        {"Ethernet 2", "VMware Virtual Ethernet Adapter", true},
        {"Ethernet", "Hyper-V Virtual Ethernet Adapter", true},
        {"VBoxNet0", "", true},
        {"docker0", "", true},
        {"ProtonVPN", "", true},
        {"VNIC1", "", true},
        {"br-1234", "Virtual network device (bridge)", true},
        {"Fortunate", "", true},       // "tun" inside a longer word
        {"eth0", "Untapped adapter", true},  // "tap" inside "Untapped"
        {"tun0", "", true},
        {"Loopback Pseudo-Interface", "", true},
        {"Hamachi", "", true},
        {"isatap.{1234}", "", true},
        {"Ethernet", "Intel(R) Ethernet Connection I219-V", false},
        {"wlp2s0", "iwlwifi wireless adapter", false},
        {"enp0s3", "virtio_net Ethernet adapter", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NetworkInterfaceService::looks_virtual(c.name, c.description), c.is_virtual);
    }
}

TEST(NetworkInterfaces, PrioritiesAndLabels) {
    // A higher number sorts earlier. Types without an entry of their own share 50 and the label
    // Other, which still puts them ahead of tunnels at 40. Type 24 gets the same default here,
    // because leaving loopback adapters out is done elsewhere, when the list is made.
    const std::tuple<uint32_t, uint32_t, const char*> table[] = {
        {6, 100, "Ethernet"}, {117, 90, "Gigabit Ethernet"}, {71, 80, "Wi-Fi"}, {62, 70, "Fast Ethernet"},
        {131, 40, "Tunnel"},  {1, 50, "Other"},             {23, 50, "Other"},  {24, 50, "Other"},
    };
    for (const auto& [type, priority, label] : table) {
        EXPECT_EQ(NetworkInterfaceService::type_priority(type), priority) << type;
        EXPECT_EQ(NetworkInterfaceService::interface_type_label(type), label) << type;
    }
}

TEST(NetworkAdaptersLinux, ListsTheLoopbackAsSoftwareLoopback) {
    auto adapters = platform::list_network_adapters();
    ASSERT_TRUE(adapters) << adapters.error().render();
    auto lo = std::find_if(adapters->begin(), adapters->end(), [](const NetworkAdapter& a) { return a.friendly_name == "lo"; });
    // The iterator is dereferenced below, so a missing lo has to end the test here.
    ASSERT_NE(lo, adapters->end());
    EXPECT_TRUE(lo->up);
    EXPECT_EQ(lo->if_type, platform::kIfTypeSoftwareLoopback);
    const bool has_127 = std::any_of(lo->addresses.begin(), lo->addresses.end(), [](const UnicastAddress& u) {
        // The family is checked first, because a leading 127 means loopback only in an IPv4
        // address.
        return u.family == UnicastAddress::Family::ipv4 && u.bytes[0] == 127;
    });
    EXPECT_TRUE(has_127);

    auto listed = NetworkInterfaceService::list_interfaces();
    ASSERT_TRUE(listed);
    // The machine may have no other adapter, so an empty list passes too. The backend reports lo,
    // and it is the service that must leave it out.
    for (const auto& n : *listed) {
        EXPECT_NE(n.name, "lo");
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the address begins with "127.".
        EXPECT_NE(n.ip.rfind("127.", 0), 0u);
        EXPECT_EQ(n.status, "Up");
    }
}

}  // namespace
}  // namespace moxu
