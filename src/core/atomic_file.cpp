#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/random.h"
#include "core/unique_fd.h"

namespace moxu {

Status create_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty()) continue;
        // mkdir's mode is masked by the umask, so the mode is set again on a folder made here.
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) != 0) return fail(os_error(errno));
        } else if (errno != EEXIST) {
            return fail(os_error(errno));
        }
    }
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    return ok();
}

Status write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

namespace {

// The permission bits the new content is created with: a replaced file keeps its own (a private
// write keeps only the owner's), so neither the umask nor our default undoes the user's choice;
// a new file gets the wanted mode and the kernel takes off what the umask removes.
struct ModePlan {
    mode_t create = 0600;
    std::optional<mode_t> exact;  // set again after creation, past the umask
};

ModePlan plan_mode(const std::filesystem::path& target, mode_t wanted) {
    struct stat st{};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {wanted & 0777, std::nullopt};
    mode_t kept = st.st_mode & 0777;
    if ((wanted & 0077) == 0) kept &= 0700;
    return {kept, kept};
}

// A temporary name beside the target that nobody can predict, claimed with O_EXCL.
UniqueFd create_temporary(const std::filesystem::path& dir, const std::filesystem::path& target, mode_t mode,
                          std::string& name) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint8_t random[8];
        random_bytes(random, sizeof random);
        std::string suffix;
        for (uint8_t b : random) suffix += kDigits[b % 36];
        name = (dir / ("." + target.filename().string() + "." + suffix)).string();
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd(-1);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                             const AtomicWriteOptions& options) {
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const ModePlan mode = plan_mode(target, options.mode);
    std::string temp;
    UniqueFd fd = create_temporary(dir, target, mode.create, temp);
    if (!fd) return fail(os_error(errno));
    const auto discard = [&](Error e) {
        ::unlink(temp.c_str());
        return fail(std::move(e));
    };
    if (mode.exact && ::fchmod(fd.fd, *mode.exact) != 0) return discard(os_error(errno));
    if (Status w = write_all(fd.fd, bytes); !w) return discard(std::move(w).error());
    if (::fsync(fd.fd) != 0) return discard(os_error(errno));
    const int raw = std::exchange(fd.fd, -1);
    if (::close(raw) != 0) return discard(os_error(errno));
    if (options.before_rename) {
        if (Status st = options.before_rename(); !st) return discard(std::move(st).error());
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error(errno));
    // The new file is in place; a folder that cannot be synced only weakens crash safety.
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.fd) != 0) LOG_WARN("Could not sync the folder of {}: {}", target.string(), os_error(errno).message());
    return ok();
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view extension, std::span<const uint8_t> bytes,
                                             mode_t mode) {
    // Far more than a burst of captures in one second can use; beyond it something is wrong.
    constexpr unsigned kMaxSuffix = 10000;
    for (unsigned n = 0; n <= kMaxSuffix; ++n) {
        std::string name(stem);
        if (n > 0) name += "_" + std::to_string(n);
        name += extension;
        const std::filesystem::path path = folder / name;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno == EEXIST) continue;
            return fail(os_error(errno));
        }
        Status written = write_all(fd.fd, bytes);
        const int raw = std::exchange(fd.fd, -1);
        if (::close(raw) != 0 && written) written = fail(os_error(errno));
        if (!written) {
            ::unlink(path.c_str());
            return fail(std::move(written).error());
        }
        return path;
    }
    return fail(fmt::format("No free file name for {}{} in {}", stem, extension, folder.string()));
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view text,
                             const AtomicWriteOptions& options) {
    return write_file_atomically(
        target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
}

}  // namespace moxu
