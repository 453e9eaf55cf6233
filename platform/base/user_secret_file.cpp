/*
 * Keeps files in a folder that must belong to the effective user and be closed to everyone else.
 * Reading, writing and removing each refuse a name that is not a single component, open the folder
 * through `OpenPrivateFolder` and work relative to its descriptor. Writing alone makes the folder
 * first, then fills a temporary file and renames it into place.
 */
#include "platform/base/user_secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/file_trust.h"
#include "platform/base/unique_fd.h"

namespace platform {
namespace {

// Empty when the entry belongs to the caller and nobody else may read or write it, else why not.
std::string NotPrivate(const struct stat& info, bool folder) {
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return folder ? "it is not a folder" : "it is not a regular file";
    if (info.st_uid != ::geteuid()) return "it belongs to uid " + std::to_string(info.st_uid);
    // 077 covers all bits of group and others: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // refused.
    if ((info.st_mode & 077) != 0) return "other users may reach it";
    return {};
}

// Opens the folder, never through a link in its last component; refuses one that is not private.
UniqueFd OpenPrivateFolder(const std::filesystem::path& folder, std::string& why, bool& refused, bool& missing) {
    refused = false;
    missing = false;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Kept at once, since building the message may change errno. ELOOP and ENOTDIR mean that a
        // link or something other than a folder stands in the way, which is a refusal; ENOENT is
        // only an absence.
        const int error = errno;
        refused = error == ELOOP || error == ENOTDIR;
        missing = error == ENOENT;
        why = "the folder " + folder.string() + " cannot be opened: " + std::strerror(error);
        return {};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return {};
    if (std::string reason = NotPrivate(info, true); !reason.empty()) {
        why = "the folder " + folder.string() + " is not the user's own: " + reason;
        refused = true;
        return {};
    }
    return fd;
}

// Tries each prefix in turn: for "/home/u/.cache" these are "/", "/home", "/home/u" and the whole.
// One that exists is passed over with its mode unchanged and is not judged here; the caller's
// `OpenPrivateFolder` then checks the last.
bool MakeFolderChain(const std::filesystem::path& folder, std::string& why) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "the folder " + built.string() + " cannot be made: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Returns true only when all bytes were taken; short writes go on with the rest, and empty input
// succeeds without a write.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// `name` must not be null, as the string_view measures its length.
bool PlainName(const char* name) {
    const std::string_view text(name);
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos;
}

}  // namespace

std::filesystem::path UserOwnFolder() {
    // A relative value is passed over, as it would depend on the working folder.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        return std::filesystem::path(cache) / "kavira";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the path is still absolute, "/nonexistent/.cache/kavira", so
    // nothing lands in the working folder.
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/nonexistent") / ".cache" / "kavira";
}

SecretFileStatus ReadUserSecretFile(const std::filesystem::path& folder, const char* name, std::string& content,
                                    std::string& why) {
    content.clear();
    why.clear();
    if (!PlainName(name)) return SecretFileStatus::kError;
    bool refused = false, missing = false;
    UniqueFd dir = OpenPrivateFolder(folder, why, refused, missing);
    if (!dir) {
        // A refusal is reported as such, so that a caller does not take a folder open to others
        // for one not made yet.
        if (refused) return SecretFileStatus::kRefused;
        return missing ? SecretFileStatus::kMissing : SecretFileStatus::kError;
    }
    UniqueFd file(::openat(dir.Get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        const int error = errno;
        if (error == ENOENT) return SecretFileStatus::kMissing;
        why = std::string("the file ") + name + " cannot be opened: " + std::strerror(error);
        // ELOOP comes from O_NOFOLLOW: a link stands under the name.
        return error == ELOOP ? SecretFileStatus::kRefused : SecretFileStatus::kError;
    }
    struct stat info {};
    // Taken from the open descriptor, so the file judged is the one read.
    if (::fstat(file.Get(), &info) != 0) return SecretFileStatus::kError;
    if (std::string reason = NotPrivate(info, false); !reason.empty()) {
        why = std::string("the file ") + name + " is not the user's own: " + reason;
        return SecretFileStatus::kRefused;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // What was read before the error stays in `content`; only kOk vouches for the whole file.
        if (got < 0) return SecretFileStatus::kError;
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return SecretFileStatus::kOk;
}

bool WriteUserSecretFile(const std::filesystem::path& folder, const char* name, std::string_view content,
                         std::string& why) {
    why.clear();
    if (!PlainName(name)) return false;
    if (!MakeFolderChain(folder, why)) return false;
    bool refused = false, missing = false;
    // A folder that existed before is not narrowed but refused: 0755 leaves 055 under the mask
    // 077.
    UniqueFd dir = OpenPrivateFolder(folder, why, refused, missing);
    if (!dir) return false;
    const std::string temporary = TemporaryNameFor(name);
    // The mode is 0600 from the moment the file exists, so there is no time at which others could
    // open it; the umask can only take bits away.
    UniqueFd file(::openat(dir.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        why = std::string("the file ") + name + " cannot be written: " + std::strerror(errno);
        return false;
    }
    // Synced before the rename, so the old secret is not given up for content that has not reached
    // the disk.
    const bool written = WriteAll(file.Get(), content) && ::fsync(file.Get()) == 0;
    file.Reset();
    if (!written || ::renameat(dir.Get(), temporary.c_str(), dir.Get(), name) != 0) {
        why = std::string("the file ") + name + " cannot be written: " + std::strerror(errno);
        ::unlinkat(dir.Get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool RemoveUserSecretFile(const std::filesystem::path& folder, const char* name, std::string& why) {
    why.clear();
    if (!PlainName(name)) return false;
    bool refused = false, missing = false;
    UniqueFd dir = OpenPrivateFolder(folder, why, refused, missing);
    // Without the folder there is nothing to remove, which counts as success. `why` then still
    // holds the words of the failed open, so callers must go by the result.
    if (!dir) return missing;
    // The entry itself is not checked: unlinkat removes a link and not its target.
    if (::unlinkat(dir.Get(), name, 0) == 0 || errno == ENOENT) return true;
    why = std::string("the file ") + name + " cannot be removed: " + std::strerror(errno);
    return false;
}

}  // namespace platform
