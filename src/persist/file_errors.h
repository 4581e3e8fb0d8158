#pragma once
// Error texts of the persistence's file operations: "<op> <path>: <reason>",
// and what a path that should be a regular file is instead.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace ostrel::persist {

inline Error sysError(const char* op, const std::filesystem::path& path, int err) {
    return makeError(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// "a directory", "a FIFO", ... for the type bits of a file that is not a
// regular one.
inline const char* fileKindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain file";
}

}  // namespace ostrel::persist
