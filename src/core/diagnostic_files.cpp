/*
 * Finds a place for a diagnostic file and writes the text there, returning silently when no place
 * can be opened. Candidate paths are built from the environment in order of preference, and the
 * first one that opens ends the search, even if writing to it then breaks off.
 */
#include "core/atomic_file.h"
#include "core/diagnostic_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace moxu {
namespace fs = std::filesystem;

fs::path user_data_home() {
    // A relative XDG_DATA_HOME counts as unset, so HOME is consulted next.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return fs::path(home) / ".local" / "share";
    return {};
}

fs::path private_temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
    const uid_t uid = getuid();
    fs::path folder = base / (std::string(kProductFolder) + "-" + std::to_string(uid));
    // EEXIST is accepted because an earlier run may have made the folder; mkdir leaves its owner
    // and mode alone, so they are checked below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
    struct stat st{};
    // A shared temporary folder lets anyone plant this name first: trust only our own real folder.
    if (lstat(folder.c_str(), &st) != 0) return {};
    // 077 covers the group and other bits: mode 0700 gives 0 and passes, 0750 leaves 050 and is
    // refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) return {};
    return folder;
}

std::vector<fs::path> diagnostic_candidates(std::string_view name) {
    std::vector<fs::path> out;
    if (fs::path data = user_data_home(); !data.empty()) out.push_back(data / kProductFolder / name);
    if (fs::path tmp = private_temp_folder(); !tmp.empty()) out.push_back(tmp / name);
    out.push_back(fs::path(name));
    return out;
}

void write_diagnostic_file(std::string_view name, std::string_view text) {
    for (const fs::path& candidate : diagnostic_candidates(name)) {
        if (candidate.has_parent_path()) (void)create_private_folders(candidate.parent_path());
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // a failed write does not move on to the next place
            }
            // A write may be partial: of 10 bytes with n = 4, the next round sends the remaining
            // 6.
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::close(fd);
        return;
    }
}

}  // namespace moxu
