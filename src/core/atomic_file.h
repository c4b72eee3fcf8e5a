#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "core/result.h"

namespace moxu {

struct AtomicWriteOptions {
    // The mode of a new file, less what the umask takes away. A replaced file keeps its own
    // permission bits; a private mode (no group or other bits) keeps only the owner's of them.
    mode_t mode = 0600;
    // Runs after the new content is on disk and before it replaces the target; a failure stops
    // the write and leaves the target as it was.
    std::function<Status()> before_rename;
};

// Writes a temporary file beside `target` (created with its final mode, see AtomicWriteOptions),
// syncs it, then renames it over the target and syncs the folder: a reader, or a crash at any
// moment, sees the old file or the complete new one, never half of one. Errors carry the OS error (errno as native code).
Status write_file_atomically(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                             const AtomicWriteOptions& options = {});
Status write_file_atomically(const std::filesystem::path& target, std::string_view text,
                             const AtomicWriteOptions& options = {});

// Creates `folder` and whichever of its parents are missing, each with mode 0700 whatever the
// umask (the XDG base-directory rules ask it for the data folders the program makes); folders
// that exist are left as they are. Errors carry the OS error.
Status create_private_folders(const std::filesystem::path& folder);

// Writes `bytes` into a file that did not exist before: `stem` + `extension` in `folder`, or when
// that name is taken `stem` + "_1" + `extension`, "_2", ... Each name is claimed with O_EXCL, so
// no file is ever replaced and two writers never end up with one file. A failed write removes
// its half-written file. Gives the path written.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view extension, std::span<const uint8_t> bytes,
                                             mode_t mode = 0644);

// Writes all of `bytes` to `fd`, going on after interruptions.
Status write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace moxu
