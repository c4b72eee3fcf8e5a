#include "utils/machine_id.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace moxu {

namespace {

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> system_host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

// An id file is one short line; anything unreadable (missing, a folder, no permission) is
// simply not a source.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[512];
    bool failed = false;
    while (content.size() < 4096) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (failed) return std::nullopt;
    return content;
}

}  // namespace

std::string machine_identity(const MachineIdentitySources& sources) {
    for (const auto& file : sources.id_files) {
        auto content = read_small_file(file);
        if (!content) continue;
        if (std::string value = trimmed(*content); !value.empty()) return value;
    }
    std::optional<std::string> host = sources.host_name ? sources.host_name() : system_host_name();
    if (host) {
        if (std::string value = trimmed(*host); !value.empty()) return value;
    }
    return "UNKNOWN";
}

std::string machine_id_for_identity(std::string_view identity) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool done = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, identity.data(), identity.size()) == 1 &&
                EVP_DigestUpdate(ctx, kMachineIdTag.data(), kMachineIdTag.size()) == 1 &&
                EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!done) length = 0;  // only when OpenSSL cannot allocate; an empty id is then visible, not wrong
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::string machine_id() { return machine_id_for_identity(machine_identity()); }

}  // namespace moxu
