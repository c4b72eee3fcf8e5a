/*
 * Builds the QR code a phone scans to pair, and chooses the server address to put into it.
 * generate_pairing_code makes a new session id, stores it as pending and runs the chain from
 * connection JSON through QR symbol to grey image. PNG encoding, saving and RGBA conversion all
 * start from that finished image. The address is chosen separately by pairing_server_address,
 * which goes from the preferred one through its given sources down to 127.0.0.1.
 */
#include "phone_link/qr_code_service.h"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/random.h"
#include "image/image_io.h"
#include "utils/data_folders.h"
#include "utils/machine_id.h"

namespace moxu {
namespace qr_code_service {
namespace {

// Every text value goes through here, so a quote or backslash in it cannot break the JSON written
// by hand around it. Text that is not UTF-8 throws, which connection_info_json turns into an
// error.
void append_json_string(std::string& out, const std::string& s) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The symbol is allocated by the C library and must go back through QRcode_free, on the early
// returns too.
struct QrCodeDeleter {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string new_session_id() { return uuid_v4(); }

Result<std::string> connection_info_json(const ConnectionInfo& info) {
    std::string out;
    try {
        out += R"({"serverIp":)";
        append_json_string(out, info.server_ip);
        out += fmt::format(R"(,"port":{},"sessionId":)", info.port);
        append_json_string(out, info.session_id);
        if (info.machine_id) {
            out += R"(,"machineId":)";
            append_json_string(out, *info.machine_id);
        }
        out += '}';
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(fmt::format("invalid text (JSON error {})", e.id)).context("Failed to serialize connection info"));
    }
    return out;
}

// Whole pixels per module, counting the quiet zone on both sides. If the side limit were 400 and
// the quiet zone 4, 25 modules would give 400 / 33 = 12, an image of 396 pixels. Rounding down
// keeps the image within the limit; the minimum of 1 keeps a very large symbol from vanishing,
// even if it then exceeds it.
uint32_t module_scale(uint32_t modules) { return std::max<uint32_t>(1, kMaxImageSide / (modules + 2 * kQuietZoneModules)); }

Result<GrayImage> encode_qr(std::string_view data, int* version) {
    std::unique_ptr<QRcode, QrCodeDeleter> code;
    // The encoder gives its reason through errno, so a value left from an earlier call would be
    // taken for the cause.
    errno = 0;
    // QRcode_encodeString stops at the first NUL, so only text without one may go that way. The
    // copy supplies the terminator a string_view does not promise.
    if (data.find('\0') == std::string_view::npos) {
        // Splits the text into numeric, alphanumeric and byte segments, whichever needs the
        // fewest bits, and picks the mask with the lowest penalty.
        const std::string text(data);
        code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    } else {
        // The length is passed here, so a NUL is data like any other byte.
        code.reset(QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                     0, QR_ECLEVEL_M));
    }
    if (!code) {
        const int err = errno;
        // ERANGE is the library's sign that the data exceeds the largest symbol. With errno still
        // 0 there is no system reason to give, so a plain text stands in.
        Error cause = err == ERANGE ? Error("data too large for a QR code at level M", err)
                                    : (err != 0 ? os_error(err) : Error("the encoder failed"));
        return fail(std::move(cause).context("Failed to create QR code"));
    }
    // Written only on success; callers that do not need the version pass null.
    if (version) *version = code->version;

    const uint32_t n = static_cast<uint32_t>(code->width);
    const uint32_t s = module_scale(n);
    GrayImage img;
    img.width = img.height = s * (n + 2 * kQuietZoneModules);
    // Everything starts white and only dark modules are painted, so the quiet zone is simply what
    // stays untouched. The size_t cast keeps the product from being computed in 32 bits.
    img.pixels.assign(size_t(img.width) * img.height, 255);
    const uint32_t offset = kQuietZoneModules * s;
    for (uint32_t my = 0; my < n; ++my) {
        for (uint32_t mx = 0; mx < n; ++mx) {
            // The lowest bit of a module byte tells dark from light; the other bits describe the
            // module's role and must be masked off.
            if ((code->data[size_t(my) * n + mx] & 1) == 0) continue;
            for (uint32_t dy = 0; dy < s; ++dy) {
                // Start of one pixel row of the module. With s = 12 and a quiet zone of 4, offset
                // is 48, so module mx = 1, my = 0 begins at row 48, column 60, and fills 12 pixels
                // in each of 12 rows.
                uint8_t* row = img.pixels.data() + size_t(offset + my * s + dy) * img.width + offset + mx * s;
                std::fill(row, row + s, uint8_t{0});
            }
        }
    }
    return img;
}

Result<GrayImage> generate_qr_code(const ConnectionInfo& info) {
    MOXU_TRY_ASSIGN(const std::string json, connection_info_json(info));

    // The pending id would pair anyone who reads the log, so the log shows it shortened.
    ConnectionInfo shown = info;
    // Only the copy is masked. The symbol is built from json, made above with the full id, as the
    // phone needs it.
    shown.session_id = mask_session_id(info.session_id);
    LOG_INFO("🔍 QR Code JSON:");
    LOG_INFO("{}", connection_info_json(shown).value_or(std::string("{}")));
    LOG_DEBUG("📏 JSON size: {} chars", json.size());

    MOXU_TRY_ASSIGN(GrayImage image, encode_qr(json));
    LOG_INFO("✅ QR Code generated: {}x{}", image.width, image.height);
    return image;
}

Result<GrayImage> generate_pairing_code(const std::string& server_ip, uint16_t port, PendingSessionId& pending) {
    ConnectionInfo info;
    info.server_ip = server_ip;
    info.port = port;
    info.session_id = new_session_id();
    // Stored before the image exists, so a phone cannot scan a code whose id is not yet pending.
    // If making the image then fails, the new id has been stored all the same.
    pending.store(info.session_id);
    info.machine_id = machine_id();
    return generate_qr_code(info);
}

Result<std::vector<uint8_t>> encode_gray_png(const GrayImage& image) {
    // Black and white compresses far, so the slowest level costs nothing that shows.
    return image_io::encode_grey_png(image.width, image.height, image.pixels, 9);
}

Status save_qr_code(const GrayImage& image, const std::filesystem::path& path) {
    // Lowered so that code.PNG is accepted. code.jpg or a name without extension fails here,
    // before anything is encoded or written.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext != ".png") return fail(Error("unsupported image format").context("Failed to save QR code image"));
    // The pixel count must fit the dimensions before the encoder sees them: 640 x 640 needs
    // exactly 409600 bytes.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height)
        return fail(Error("empty or malformed image").context("Failed to save QR code image"));
    // Replaced whole or not at all, readable by the owner only.
    auto png = encode_gray_png(image);
    if (!png) return fail(std::move(png).error().context("Failed to save QR code image"));
    if (auto st = write_file_atomically(path, *png); !st)
        return fail(std::move(st).error().context("Failed to save QR code image"));
    LOG_INFO("💾 QR Code saved to: {}", path.string());
    return ok();
}

// Grey pixel i becomes bytes 4i to 4i + 3, fully opaque. The loop follows the grey buffer while
// the output is sized from width and height, so the buffer must not be longer than their product.
RgbaImage to_rgba(const GrayImage& image) {
    RgbaImage out(image.width, image.height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        uint8_t* p = out.pixels.data() + i * 4;
        p[0] = p[1] = p[2] = image.pixels[i];
        p[3] = 255;
    }
    return out;
}

// Gives no path when the data folder is unknown. Whether the file exists is not checked.
std::optional<std::filesystem::path> qr_code_path() {
    auto folder = roaming_data_folder();
    if (!folder) return std::nullopt;
    return *folder / kQrCodeFileName;
}

}  // namespace qr_code_service

// The steps share one error code and each runs only while it is clear, so the first failure is the
// one reported. The probe must be a dotted IPv4 address; a host name is refused, not looked up.
Result<std::string> get_local_ip(std::string_view probe_address) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    std::error_code ec;
    const auto probe = asio::ip::make_address_v4(std::string(probe_address), ec);
    if (ec) return fail(Error(ec.message(), ec.value()));
    socket.open(asio::ip::udp::v4(), ec);
    // Any address and port 0 leave both open: the system picks a free port, and the connect below
    // settles the address.
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    // Connecting a UDP socket sends nothing; it only makes the system choose the interface.
    if (!ec) socket.connect(asio::ip::udp::endpoint(probe, 80), ec);
    asio::ip::udp::endpoint local;
    // Only after the connect does this name a real interface address; before it, the socket is
    // still bound to 0.0.0.0.
    if (!ec) local = socket.local_endpoint(ec);
    if (ec) return fail(ec.category() == std::system_category() ? os_error(ec.value()) : Error(ec.message(), ec.value()));
    return local.address().to_string();
}

std::string pairing_server_address(const std::optional<std::string>& preferred_ip, const AddressSources& sources) {
    if (preferred_ip) {
        const std::string& p = *preferred_ip;
        const auto first = p.find_first_not_of(" \t\r\n\f\v");
        if (first != std::string::npos) {
            const auto last = p.find_last_not_of(" \t\r\n\f\v");
            return p.substr(first, last - first + 1);
        }
    }
    auto local = sources.local_ip();
    if (local && *local != "0.0.0.0") return *local;
    const std::string why = local ? std::string("no outgoing interface") : local.error().message();

    auto listed = sources.interfaces();
    // A failed listing and an empty one are treated alike. The first entry is taken, so the source
    // should put the likeliest address first, as NetworkInterfaceService does.
    if (listed && !listed->empty()) {
        LOG_WARN("⚠️ Could not find the local address ({}); using {} of {}", why, listed->front().ip, listed->front().name);
        return listed->front().ip;
    }
    LOG_WARN("⚠️ Could not find the local address ({}) and no network adapter is up; using 127.0.0.1", why);
    return "127.0.0.1";
}

}  // namespace moxu
