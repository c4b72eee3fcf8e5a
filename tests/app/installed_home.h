#pragma once

// A temporary home in which the program was installed and set up before: the licence accepted,
// the setup wizard done, English OCR data present, and the phone server on a free port.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database/database_service.h"
#include "database/settings_repository.h"
#include "support/temp_home.h"

namespace moxu::test {

// A port nobody listens on right now. It is taken below the kernel's range of ephemeral ports:
// a port the kernel hands out here may be given again at once to an outgoing connection of a
// test running beside this one, and the program's server then cannot bind it.
inline uint16_t free_tcp_port() {
    const auto bindable = [](uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };
    std::random_device random;
    std::uniform_int_distribution<int> below_ephemeral(20000, 32767);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(below_ephemeral(random));
        if (bindable(port)) return port;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::filesystem::path product_folder(const TempHome& home) { return home.data_home() / "moxu-notes-tray"; }

inline database::ConnectionHandle open_product_database(const TempHome& home) {
    auto db = database::DatabaseService::open_with({.data_folder = product_folder(home)});
    EXPECT_TRUE(db) << db.error().render();
    return db ? db->connection() : nullptr;
}

inline void install_into(TempHome& home, uint16_t port,
                         const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    home.env().set("NO_COLOR", "1");
    // Nothing leaves the machine: no language download, no usage upload, no update check.
    home.env().set("MOXU_TESSDATA_BASE_URL", "http://127.0.0.1:9/");
    home.env().set("MOXU_MAKER_SERVER_URL", "");
    write_file(product_folder(home) / "eula_accepted", "accepted=true\nversion=1.0\ntimestamp=1\n");
    write_file(product_folder(home) / "tessdata" / "eng.traineddata", "");
    auto connection = open_product_database(home);
    ASSERT_TRUE(connection);
    database::SettingsRepository repository(connection);
    ASSERT_TRUE(repository.set("wizard_completed", "true"));
    ASSERT_TRUE(repository.set("server_port", std::to_string(port)));
    for (const auto& [key, value] : settings) ASSERT_TRUE(repository.set(key, value));
}

}  // namespace moxu::test
