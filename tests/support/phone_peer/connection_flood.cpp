#include "support/phone_peer/connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace moxu::test {
namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking connect from `source`; -1 when it failed at once.
int start_connect(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectionFlood::ConnectionFlood(uint16_t port, int addresses, int first_host) : port_(port) {
    for (int i = 0; i < addresses; ++i) sources_.push_back("127.0.0." + std::to_string(first_host + i));
    thread_ = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood() { stop(); }

void ConnectionFlood::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ConnectionFlood::run() {
    struct Slot {
        int fd = -1;
        bool open = false;  // the TCP handshake completed
        Clock::time_point retry_at{};
    };
    std::vector<Slot> slots(sources_.size());
    std::vector<pollfd> polled;
    std::vector<size_t> owner;
    while (!stop_) {
        const auto now = Clock::now();
        polled.clear();
        owner.clear();
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.fd < 0 && now >= s.retry_at) {
                s.fd = start_connect(sources_[i], port_);
                s.open = false;
                // A refused connect is retried a little later, not in a tight loop.
                if (s.fd < 0) s.retry_at = now + std::chrono::milliseconds(10);
            }
            if (s.fd < 0) continue;
            polled.push_back(pollfd{s.fd, static_cast<short>(s.open ? (POLLIN | POLLRDHUP) : POLLOUT), 0});
            owner.push_back(i);
        }
        if (polled.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
        for (size_t k = 0; k < polled.size(); ++k) {
            if (polled[k].revents == 0) continue;
            Slot& s = slots[owner[k]];
            if (!s.open) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error == 0 && (polled[k].revents & POLLOUT)) {
                    s.open = true;
                    ++opened_;
                    continue;
                }
                ::close(s.fd);
                s.fd = -1;
                s.retry_at = Clock::now() + std::chrono::milliseconds(10);
                continue;
            }
            char sink[256];
            const ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            // The program closed it: open the next one at once.
            ++closed_;
            ::close(s.fd);
            s.fd = -1;
        }
    }
    for (auto& s : slots) {
        if (s.fd >= 0) ::close(s.fd);
    }
}

}  // namespace moxu::test
