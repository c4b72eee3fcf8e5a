#include "core/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/atomic_file.h"
#include "core/unique_fd.h"

namespace moxu {

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view extension, std::span<const uint8_t> bytes) {
    // Bounded so that a folder that fails every create in the same way cannot loop for ever.
    for (int n = 0; n < 100000; ++n) {
        std::string name(stem);
        if (n > 0) name += "_" + std::to_string(n);
        name += extension;
        const std::filesystem::path path = folder / name;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EEXIST) continue;
            return fail(os_error(errno));
        }
        Status written = write_all(fd.fd, bytes);
        if (written && ::close(std::exchange(fd.fd, -1)) != 0) written = fail(os_error(errno));
        if (!written) {
            ::unlink(path.c_str());
            return fail(std::move(written).error());
        }
        return path;
    }
    return fail(os_error(EEXIST));
}

}  // namespace moxu
