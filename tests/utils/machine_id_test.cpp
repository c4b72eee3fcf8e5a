/*
 * Checks the machine id in two stages: an identity string is picked from id files, then a host
 * name, then the literal UNKNOWN, and that string is hashed into 64 hex digits. Injected sources
 * and temporary files make the choice repeatable, while the last tests use the real host and tie
 * both stages together.
 */
#include "utils/machine_id.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "support/temp_home.h"

namespace moxu {
namespace {
namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

bool is_lower_hex_64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Expected digests computed outside this program: sha256(identity + "moxu-machine-id-v1").
TEST(MachineId, KnownIdentitiesGiveKnownIds) {
    // The tag is part of the hashed bytes, so counting a terminating zero (19 instead of 18) would
    // change every id.
    EXPECT_EQ(kMachineIdTag.size(), 18u);
    EXPECT_EQ(machine_id_for_identity("0123456789abcdef0123456789abcdef"),
              "386365bc79241b7f670c9425899f7b4a00fc8d4b8d76ff79910817f77b4f2bdf");
    EXPECT_EQ(machine_id_for_identity("tray-host"), "e310e6feb3a1a071b406701aad5d648e1142f25e4d107d78017a3f5aac40ab99");
    // The fallback is hashed like any other identity, so all machines without one share this id.
    EXPECT_EQ(machine_id_for_identity("UNKNOWN"), "dc66011d3e10e36ccc119956cdf24024a1d4e502c84622b75a4ed946a26dd965");
}

TEST(MachineId, IdentityComesFromTheFirstUsableSource) {
    TempDir dir;
    const fs::path etc = dir / "etc-machine-id";
    const fs::path dbus = dir / "dbus-machine-id";
    // Captures by copy because the returned callable outlives the parameter.
    auto host = [](std::optional<std::string> name) { return [name] { return name; }; };

    struct Case {
        const char* what;
        std::optional<std::string> etc_content;
        std::optional<std::string> dbus_content;
        std::optional<std::string> host_name;
        std::string expected;
    };
    // Content is trimmed before it is judged: "\n" becomes empty and counts as missing, so the
    // third case moves on to "abcd".
    const Case cases[] = {
        {"etc file, trimmed", "0123456789abcdef0123456789abcdef\n", "ffff\n", "h", "0123456789abcdef0123456789abcdef"},
        {"etc missing, dbus file", std::nullopt, "  abcd \n", "h", "abcd"},
        {"etc blank, dbus file", "\n", "abcd\n", "h", "abcd"},
        {"no files, host name trimmed", std::nullopt, std::nullopt, " tray-host\n", "tray-host"},
        {"no files, blank host name", std::nullopt, std::nullopt, "   ", "UNKNOWN"},
        {"no files, host name fails", std::nullopt, std::nullopt, std::nullopt, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one folder, so a file left from the previous case would win over later
        // sources. Removing an absent file is not an error.
        fs::remove(etc);
        fs::remove(dbus);
        if (c.etc_content) write_file(etc, *c.etc_content);
        if (c.dbus_content) write_file(dbus, *c.dbus_content);
        MachineIdentitySources sources{{etc, dbus}, host(c.host_name)};
        EXPECT_EQ(machine_identity(sources), c.expected);
    }
}

TEST(MachineId, UnreadableIdFileFallsThrough) {
    TempDir dir;
    fs::create_directories(dir / "a-folder");  // reading a folder fails like an unreadable file
    MachineIdentitySources sources{{dir / "a-folder"}, [] { return std::optional<std::string>("box"); }};
    EXPECT_EQ(machine_identity(sources), "box");
}

TEST(MachineId, SystemHostNameIsTheLastRealSource) {
    char name[HOST_NAME_MAX + 1] = {};
    // Passing one byte less keeps the final zero in place even if a long name is cut without a
    // terminator.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    // With no paths and an empty function, the lookup must ask the system for its host name.
    MachineIdentitySources sources{{}, {}};
    std::string expected = name[0] ? std::string(name) : "UNKNOWN";
    EXPECT_EQ(machine_identity(sources), expected);
}

TEST(MachineId, ThisMachineHasAStableLowercaseHexId) {
    std::string first = machine_id();
    EXPECT_TRUE(is_lower_hex_64(first)) << first;
    EXPECT_EQ(machine_id(), first);
    EXPECT_EQ(first, machine_id_for_identity(machine_identity()));
}

}  // namespace
}  // namespace moxu
