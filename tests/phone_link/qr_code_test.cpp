// The pairing QR code: its JSON, the symbol's geometry against the encoder's version, the PNG
// read back by a real decoder (zbarimg), and a new pending session id for every code.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <regex>

#include "core/log.h"
#include "phone_link/qr_code_service.h"
#include "support/temp_home.h"
#include "utils/machine_id.h"
#include "support/command_output.h"

namespace moxu {
namespace {

namespace qr = qr_code_service;

// Has the form of a version 4 UUID, 36 characters long; the length counts toward the JSON size
// checked below.
const std::string kSession = "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// 64 characters, so that the JSON with a machine id reaches the 170 bytes checked below.
const std::string kMachine(64, 'a');

// The text zbarimg reads from a picture file; nullopt when it finds no code.
std::optional<std::string> decode_with_zbar(const std::filesystem::path& png) {
    // The path is put in single quotes for the shell, so it must not contain one itself. With
    // --raw the output is the bare text, without the name of the code type in front.
    const std::string command = "zbarimg --raw -q '" + png.string() + "' 2>/dev/null";
    auto [out, status] = test::run_command(command);
    if (status != 0 || out.empty()) return std::nullopt;
    // The tool ends its output with a line break that is not part of the code. Just one is
    // removed, so a line break in the data itself would survive.
    if (out.back() == '\n') out.pop_back();
    return out;
}

// A version 1 symbol is 21 modules wide and each version adds 4, so version 9 has 53 and version
// 40 has 177.
uint32_t modules_for_version(int version) { return 17 + 4 * static_cast<uint32_t>(version); }

// Checks the drawing rules on an image of a symbol of `version`.
void expect_geometry(const GrayImage& img, int version) {
    const uint32_t n = modules_for_version(version);
    // The quiet zone adds 4 modules on each side, hence n + 8. The scale is the largest whole
    // number of pixels per module that keeps the picture within 500: version 9 gives 500 / 61 = 8
    // and a side of 488 pixels.
    const uint32_t s = std::max<uint32_t>(1, 500 / (n + 8));
    ASSERT_EQ(img.width, s * (n + 8));
    ASSERT_EQ(img.height, img.width);
    // The size is settled before any pixel is read, since the reads below rely on it. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(img.pixels.size(), size_t(img.width) * img.height);
    EXPECT_LE(img.width, 500u);
    EXPECT_TRUE(std::all_of(img.pixels.begin(), img.pixels.end(), [](uint8_t p) { return p == 0 || p == 255; }));
    const uint32_t q = 4 * s;
    // Quiet zone all white on every side.
    for (uint32_t i = 0; i < img.width; ++i) {
        // i runs along a side and d inward from the edge, so one pass covers all four borders,
        // with the corners checked more than once.
        for (uint32_t d = 0; d < q; ++d) {
            ASSERT_EQ(img.at(i, d), 255);
            ASSERT_EQ(img.at(d, i), 255);
            ASSERT_EQ(img.at(i, img.height - 1 - d), 255);
            ASSERT_EQ(img.at(img.width - 1 - d, i), 255);
        }
    }
    EXPECT_EQ(img.at(0, 0), 255);
    // The first dark pixel in reading order is the finder pattern's corner.
    const auto first = std::find(img.pixels.begin(), img.pixels.end(), 0);
    ASSERT_NE(first, img.pixels.end());
    // Pixels are stored row by row, so the remainder by the width is the column and the quotient
    // is the row. Both must equal the quiet zone's width.
    const size_t at = static_cast<size_t>(first - img.pixels.begin());
    EXPECT_EQ(at % img.width, q);
    EXPECT_EQ(at / img.width, q);
    // The finder's outer ring is 7 modules of s pixels, then the white separator.
    EXPECT_EQ(img.at(q + 7 * s - 1, q), 0);
    EXPECT_EQ(img.at(q + 7 * s, q), 255);
    EXPECT_EQ(img.at(q, q + 7 * s - 1), 0);
    EXPECT_EQ(img.at(q + s, q + s), 255);      // inner white ring
    EXPECT_EQ(img.at(q + 2 * s, q + 2 * s), 0);  // the 3x3 centre
    // The top-right finder ends at the symbol's right edge.
    EXPECT_EQ(img.at(q + n * s - 1, q), 0);
}

TEST(QrConnectionInfo, JsonInKeyOrder) {
    ConnectionInfo info{"192.168.1.100", 8889, kSession, kMachine};
    auto json = qr::connection_info_json(info);
    ASSERT_TRUE(json);
    // The size adds up as 53 characters of keys, punctuation and port 8889 around the values, plus
    // 13 for the address, 36 for the session id and 64 for the machine id, with 4 for the closing
    // pieces.
    EXPECT_EQ(*json, R"({"serverIp":"192.168.1.100","port":8889,"sessionId":")" + kSession + R"(","machineId":")" + kMachine + "\"}");
    EXPECT_EQ(json->size(), 170u);  // an address of 13 characters

    // Without a machine id the key is left out altogether, not written as null.
    info.machine_id.reset();
    info.port = 65535;
    // An error would turn into an empty text and fail the comparison, where dereferencing it would
    // not be allowed.
    EXPECT_EQ(qr::connection_info_json(info).value_or(""),
              R"({"serverIp":"192.168.1.100","port":65535,"sessionId":")" + kSession + "\"}");

    info.server_ip = "a\"b";
    EXPECT_EQ(qr::connection_info_json(info).value_or(""), R"({"serverIp":"a\"b","port":65535,"sessionId":")" + kSession + "\"}");
    // A lone 0xff is not UTF-8 and has to come back as an error result, not as an exception.
    info.server_ip = "\xff";
    auto bad = qr::connection_info_json(info);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Failed to serialize connection info");
}

TEST(QrCode, ModuleScaleRule) {
    // The argument excludes the quiet zone: 53 gives 500 / 61 = 8 and 57 gives 500 / 65 = 7. At
    // 492 the sum is exactly 500 and the scale is 1; at 1000 the division gives 0, which is raised
    // to 1, so a picture that large goes beyond 500 pixels.
    const std::pair<uint32_t, uint32_t> table[] = {{21, 17}, {53, 8}, {57, 7}, {177, 2}, {492, 1}, {1000, 1}};
    for (const auto& [modules, scale] : table) EXPECT_EQ(qr::module_scale(modules), scale) << modules;
}

TEST(QrCode, GeometryFollowsTheEncodersVersion) {
    struct Case {
        const char* name;
        std::string data;
        int version;  // 0: whatever the encoder picks
        uint32_t side;
    };
    // Lowercase letters are outside the compact alphanumeric set of QR codes, so this data is
    // encoded in byte mode. The sides follow from the version: version 10 has 57 modules, so 7 *
    // 65 = 455 pixels. The 170-byte case has the same length as a pairing JSON with a 13-character
    // address.
    const Case cases[] = {
        {"version 1", "hello", 1, 493},
        {"170 bytes in byte mode: version 9", std::string(170, 'q'), 9, 488},
        {"181 bytes in byte mode: version 10", std::string(181, 'q'), 10, 455},
        {"version 40", std::string(2300, 'q'), 40, 370},
        {"pairing payload", R"({"serverIp":"192.168.1.100","port":8889,"sessionId":")" + kSession + R"(","machineId":")" + kMachine + "\"}", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int version = 0;
        // The encoder reports the version it picked, so the geometry can be checked even for the
        // case that does not fix one.
        auto img = qr::encode_qr(c.data, &version);
        ASSERT_TRUE(img) << img.error().render();
        if (c.version) {
            EXPECT_EQ(version, c.version);
        }
        if (c.side) {
            EXPECT_EQ(img->width, c.side);
        }
        expect_geometry(*img, version);
    }
    // At version 9 the symbol starts 32 pixels in.
    auto v9 = qr::encode_qr(std::string(170, 'q'));
    ASSERT_TRUE(v9);
    // The quiet zone is 4 modules of 8 pixels, so column 31 is its last white pixel and column 32
    // starts the finder pattern.
    EXPECT_EQ(v9->at(31, 32), 255);
    EXPECT_EQ(v9->at(32, 32), 0);
}

TEST(QrCode, DataBeyondVersion40IsAnError) {
    // 3000 bytes are more than the largest symbol holds in byte mode, whatever the error
    // correction level.
    auto img = qr::encode_qr(std::string(3000, 'q'));
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().message(), "Failed to create QR code");
    // The oversized address passes the JSON step, so the failure comes from the encoder and must
    // reach the caller of generate_qr_code with its message unchanged.
    ConnectionInfo info{std::string(3000, 'x'), 8889, kSession, std::nullopt};
    auto code = qr::generate_qr_code(info);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "Failed to create QR code");
}

TEST(QrCode, PngDecodesToTheSameJson) {
    test::TempDir dir;
    // Both rounds save to the same path, so the second also replaces the picture of the first.
    for (const auto& machine : {std::optional<std::string>(kMachine), std::optional<std::string>()}) {
        SCOPED_TRACE(machine ? "with machineId" : "without machineId");
        const ConnectionInfo info{"10.0.0.5", 8889, kSession, machine};
        auto img = qr::generate_qr_code(info);
        ASSERT_TRUE(img) << img.error().render();
        const auto path = dir / "qr_code.png";
        ASSERT_TRUE(qr::save_qr_code(*img, path));
        EXPECT_EQ(decode_with_zbar(path), qr::connection_info_json(info).value());

        // 8-bit greyscale: IHDR bit depth 8, colour type 0.
        const std::string png = test::read_file(path);
        // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together.
        // Within it the chunk type is at 12, the width at 16, the height at 20, the bit depth at
        // 24 and the colour type at 25.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(static_cast<uint8_t>(png[24]), 8);
        EXPECT_EQ(static_cast<uint8_t>(png[25]), 0);
    }
}

TEST(QrCode, EveryCodeHasANewPendingSessionId) {
    // One object serves both rounds, so the second code's id replaces the first as the one waiting
    // to be used.
    PendingSessionId pending;
    test::TempDir dir;
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto img = qr::generate_pairing_code("10.0.0.5", 8889, pending);
        ASSERT_TRUE(img);
        const auto path = dir / ("code" + std::to_string(i) + ".png");
        ASSERT_TRUE(qr::save_qr_code(*img, path));
        auto text = decode_with_zbar(path);
        ASSERT_TRUE(text);
        auto json = nlohmann::json::parse(*text);
        EXPECT_EQ(json["serverIp"], "10.0.0.5");
        EXPECT_EQ(json["port"], 8889);
        EXPECT_EQ(json["machineId"], machine_id());
        // The ids are read back from the saved pictures, as a phone would get them, and then
        // compared with what the pending object accepts.
        ids.push_back(json["sessionId"].get<std::string>());
    }
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant, as in a random UUID.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(ids[0], uuid)) << ids[0];
    EXPECT_TRUE(std::regex_match(ids[1], uuid)) << ids[1];
    EXPECT_NE(ids[0], ids[1]);
    // Only the newer code pairs, and only once.
    EXPECT_EQ(pending.check_and_consume(ids[0], nullptr), PendingSessionId::Check::different);
    // This matches only because the wrong id tried just before did not use up the pending one. A
    // match does use it up, so the same id finds nothing pending on the next try.
    EXPECT_EQ(pending.check_and_consume(ids[1], nullptr), PendingSessionId::Check::matched);
    EXPECT_EQ(pending.check_and_consume(ids[1], nullptr), PendingSessionId::Check::none_pending);
}

TEST(QrCode, LogsShowTheSessionIdShortened) {
    log::Capture logs;
    const ConnectionInfo info{"10.0.0.5", 8889, kSession, kMachine};
    auto img = qr::generate_qr_code(info);
    ASSERT_TRUE(img);
    EXPECT_EQ(logs.count(log::Level::info, "🔍 QR Code JSON:"), 1u);
    // The logged JSON is not the one in the picture: the session id is cut to its first four
    // characters and an ellipsis, while the address and machine id stay whole.
    EXPECT_EQ(logs.count(log::Level::info, R"({"serverIp":"10.0.0.5","port":8889,"sessionId":"0f8e…","machineId":")" + kMachine + "\"}"), 1u);
    EXPECT_EQ(logs.count(log::Level::info, "✅ QR Code generated: " + std::to_string(img->width) + "x" + std::to_string(img->height)), 1u);
    EXPECT_FALSE(logs.contains(kSession));
}

TEST(QrCode, SavedFileIsPrivateAndReplacedWhole) {
    test::TempDir dir;
    const auto path = dir / "qr_code.png";
    test::write_file(path, "old");
    // The old file is readable by everyone, so a save that merely rewrote its contents would leave
    // 0644 in place and fail the check for 0600.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto img = qr::encode_qr("x");
    ASSERT_TRUE(img);
    log::Capture logs;
    ASSERT_TRUE(qr::save_qr_code(*img, path));
    EXPECT_EQ(logs.count(log::Level::info, "💾 QR Code saved to: " + path.string()), 1u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto png = qr::encode_gray_png(*img);
    ASSERT_TRUE(png);
    EXPECT_EQ(test::read_file(path), std::string(png->begin(), png->end()));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

    // A missing parent folder is not created, and a file name that does not end in .png is
    // refused. Both report the same outer message, with the reason in the cause.
    const std::filesystem::path failures[] = {dir / "missing" / "qr_code.png", dir / "qr_code.bmp"};
    for (const auto& bad : failures) {
        auto st2 = qr::save_qr_code(*img, bad);
        ASSERT_FALSE(st2) << bad;
        EXPECT_EQ(st2.error().message(), "Failed to save QR code image");
        ASSERT_NE(st2.error().cause(), nullptr);
    }
    // The earlier picture has to be intact after the two failed saves.
    EXPECT_EQ(decode_with_zbar(path), "x");
}

TEST(QrCode, RgbaFormCopiesGreyIntoColourWithOpaqueAlpha) {
    // Each grey value is repeated for red, green and blue, and alpha is 255 regardless. The black
    // pixel is the one that shows alpha is not copied from the grey.
    GrayImage g{2, 1, {0, 255}};
    RgbaImage rgba = qr::to_rgba(g);
    EXPECT_EQ(rgba.width, 2u);
    EXPECT_EQ(rgba.height, 1u);
    EXPECT_EQ(rgba.pixels, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(QrCode, FileGoesToTheRoamingDataFolder) {
    test::TempHome home;
    // The expected path is built from the temporary home, so the real user's data folder plays no
    // part.
    EXPECT_EQ(qr::qr_code_path(), home.data_home() / "moxu-notes-tray" / "qr_code.png");
}

TEST(PairingAddress, ChoiceTable) {
    auto local_ok = [] { return Result<std::string>(std::string("192.168.0.12")); };
    auto local_fails = [] { return Result<std::string>(fail(os_error(101))); };
    auto local_any = [] { return Result<std::string>(std::string("0.0.0.0")); };
    NetworkInterface wifi;
    wifi.name = "wlan0";
    wifi.ip = "10.1.2.3";
    auto listed = [wifi] { return Result<std::vector<NetworkInterface>>(std::vector<NetworkInterface>{wifi}); };
    auto none = [] { return Result<std::vector<NetworkInterface>>(std::vector<NetworkInterface>{}); };
    auto list_fails = [] { return Result<std::vector<NetworkInterface>>(fail("getifaddrs failed: 12")); };

    struct Case {
        const char* name;
        std::optional<std::string> preferred;
        AddressSources sources;
        std::string address;
        bool warns;
    };
    // The order is the trimmed preferred address, the local address, the first listed adapter,
    // then 127.0.0.1. A preferred value is not checked to be an IP address, so my-host.lan is used
    // as it stands, while one of only white space counts as absent. A list that cannot be read is
    // treated like an empty one.
    const Case cases[] = {
        {"preferred, trimmed", " 10.0.0.5 ", {local_ok, listed}, "10.0.0.5", false},
        {"preferred taken unchanged", "my-host.lan", {local_fails, none}, "my-host.lan", false},
        {"empty preferred", "", {local_ok, listed}, "192.168.0.12", false},
        {"blank preferred", " \t ", {local_ok, listed}, "192.168.0.12", false},
        {"absent preferred", std::nullopt, {local_ok, listed}, "192.168.0.12", false},
        {"no route: the best adapter", std::nullopt, {local_fails, listed}, "10.1.2.3", true},
        {"unspecified local address: the best adapter", std::nullopt, {local_any, listed}, "10.1.2.3", true},
        {"no route, no adapter", std::nullopt, {local_fails, none}, "127.0.0.1", true},
        {"no route, adapters unreadable", std::nullopt, {local_fails, list_fails}, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the warnings of an earlier case out of the count.
        log::Capture logs;
        EXPECT_EQ(pairing_server_address(c.preferred, c.sources), c.address);
        // The warning belongs to the local address being needed and unusable. A preferred address
        // avoids it even when that source would fail.
        EXPECT_EQ(logs.count_containing(log::Level::warn, "Could not find the local address") > 0, c.warns);
    }
}

}  // namespace
}  // namespace moxu
