#include "support/phone_peer/phone_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace moxu::test {

using Clock = std::chrono::steady_clock;

std::string handshake_json(const PhoneIdentity& phone) {
    nlohmann::ordered_json j;
    j["deviceId"] = phone.device_id;
    j["deviceName"] = phone.device_name;
    j["androidVersion"] = phone.android_version;
    j["appVersion"] = phone.app_version;
    if (phone.model) j["model"] = *phone.model;
    if (phone.manufacturer) j["manufacturer"] = *phone.manufacturer;
    if (phone.session_id) j["sessionId"] = *phone.session_id;
    if (phone.public_key) j["publicKey"] = *phone.public_key;
    return j.dump();
}

std::string frame_bytes(std::string_view payload) {
    const auto n = static_cast<uint32_t>(payload.size());
    std::string out;
    out.reserve(4 + payload.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(payload);
    return out;
}

Result<PhonePeer> PhonePeer::connect(uint16_t port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error(errno));
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(os_error(err));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(os_error(err));
    }
    // A phone sends its small frames at once, as the program does.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return PhonePeer(fd);
}

PhonePeer::PhonePeer(PhonePeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PhonePeer& PhonePeer::operator=(PhonePeer&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

PhonePeer::~PhonePeer() { close(); }

void PhonePeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PhonePeer::shutdown_send() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

Status PhonePeer::send_raw(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

Status PhonePeer::send_frame(std::string_view payload) {
    // Two writes, as the phone app does: the length, then the text.
    const std::string framed = frame_bytes(payload);
    MOXU_TRY(send_raw(std::string_view(framed).substr(0, 4)));
    return send_raw(payload);
}

Status PhonePeer::send_text(std::string_view text) {
    std::string payload = "PLAIN:";
    payload.append(text);
    return send_frame(payload);
}

Status PhonePeer::read_exact(char* out, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("timed out");
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (ready == 0) return fail("timed out");
        const ssize_t got = ::recv(fd_, out + done, n - done, 0);
        if (got == 0) return fail("connection closed");
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNRESET) return fail("connection closed");
            return fail(os_error(errno));
        }
        done += static_cast<size_t>(got);
    }
    return ok();
}

Result<std::string> PhonePeer::read_frame(Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    unsigned char len[4];
    MOXU_TRY(read_exact(reinterpret_cast<char*>(len), 4, deadline));
    const uint32_t n = uint32_t{len[0]} | (uint32_t{len[1]} << 8) | (uint32_t{len[2]} << 16) | (uint32_t{len[3]} << 24);
    std::string payload(n, '\0');
    MOXU_TRY(read_exact(payload.data(), n, deadline));
    return payload;
}

Result<std::string> PhonePeer::read_raw(size_t n, Duration timeout) {
    std::string out(n, '\0');
    MOXU_TRY(read_exact(out.data(), n, Clock::now() + timeout));
    return out;
}

Result<bool> PhonePeer::pair(const PhoneIdentity& phone, Duration timeout) {
    MOXU_TRY(send_handshake(phone));
    auto reply = read_frame(timeout);
    if (!reply) {
        if (reply.error().message() == "connection closed") return false;
        return fail(std::move(reply).error());
    }
    if (*reply != kConfirmationText) return fail("unexpected handshake reply");
    return true;
}

bool PhonePeer::wait_closed(Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got == 0) return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

bool PhonePeer::stays_quiet(Duration wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

}  // namespace moxu::test
