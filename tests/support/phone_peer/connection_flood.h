#pragma once

// A stranger who floods the phone link with silent connections: one connection from each of
// several loopback addresses, never a byte sent, each opened again as soon as the program
// closes it. Runs on a thread of its own until stopped (or destroyed).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace moxu::test {

class ConnectionFlood {
public:
    // Connects to 127.0.0.1:port from 127.0.0.<first_host> … 127.0.0.<first_host + addresses - 1>.
    ConnectionFlood(uint16_t port, int addresses, int first_host = 2);
    ~ConnectionFlood();
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void stop();

    // Connections that completed their TCP handshake, and those the program closed.
    uint64_t opened() const { return opened_.load(); }
    uint64_t closed_by_program() const { return closed_.load(); }

private:
    void run();

    const uint16_t port_;
    std::vector<std::string> sources_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> opened_{0};
    std::atomic<uint64_t> closed_{0};
    std::thread thread_;
};

}  // namespace moxu::test
