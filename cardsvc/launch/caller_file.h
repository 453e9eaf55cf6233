// Reading a file the way another local user would: the service runs with more rights than the
// users it serves, so a file a caller names is opened with the caller's own rights (his uid, his
// group and supplementary groups), never with the service's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

enum class CallerRead {
    Read,     // the bytes are the file's
    Missing,  // there is no such file (for anybody)
    Refused,  // the user may not read it, or it is no regular file, or too large, or took too long
};

struct CallerFile {
    CallerRead outcome = CallerRead::Refused;
    std::string bytes;
    std::string why;  // for the log, when not read
};

// Opens `path` as `userId` would (in a child process that takes the user's identity when it is
// not the caller's own; only root may take another's) and reads at most `maxBytes`. The open is
// bounded by `timeoutMs`; a child that does not answer in time is killed.
CallerFile ReadFileAsUser(const std::filesystem::path& path, std::uint32_t userId, std::size_t maxBytes,
                          unsigned timeoutMs = 10000);
