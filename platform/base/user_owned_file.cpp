/*
 * Reads, replaces and appends to files below a folder the caller names. Each operation first opens
 * and checks the folder, then reaches the file relative to that descriptor, so renaming the path
 * meanwhile cannot swap the folder. `Distrust` is the one judgement for folders and files alike,
 * and its words end up in `why`.
 */
#include "platform/base/user_owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/current_ids.h"
#include "platform/base/file_trust.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/base/user_identity.h"

namespace platform {
namespace {

// Empty when the entry described may be trusted, else why not: the caller's, root's or the root
// folder's owner's, and nobody else may write it.
std::string Distrust(const struct stat& info, bool folder) {
    struct stat root {};
    // If the root folder cannot be looked at, the caller stands in as its owner, so the list gains
    // nobody.
    const uid_t rootOwner = ::stat(RootFolder().c_str(), &root) == 0 ? root.st_uid : CurrentUserId();
    return UntrustedFileReason(info, {CurrentUserId(), rootOwner}, {.folder = folder});
}

// Judges the opened descriptor, not the path, so the folder checked is the one handed back.
// `refused` is only ever set to true, to tell distrust from a failed open; the caller must start
// it at false.
UniqueFd OpenTrustedFolder(const std::filesystem::path& folder, std::string& why, bool* refused = nullptr) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        why = "the folder " + folder.string() + " cannot be opened";
        return {};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return {};
    if (std::string reason = Distrust(info, true); !reason.empty()) {
        why = "the folder " + folder.string() + " is not trusted: " + reason;
        if (refused != nullptr) *refused = true;
        return {};
    }
    return fd;
}

// A write may take fewer bytes than offered: of 10 with 4 taken, the loop goes on with the other
// 6. An interrupted write is repeated; one that takes nothing is a failure, which keeps the loop
// from running forever.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A name such as "../x" would let openat leave the folder that was checked.
bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

OwnedFileStatus ReadOwnedFile(const std::filesystem::path& folder, const char* name, std::string& content,
                              std::string& why) {
    content.clear();
    why.clear();
    bool refused = false;
    UniqueFd dir = OpenTrustedFolder(folder, why, &refused);
    if (!dir) return refused ? OwnedFileStatus::kRefused : OwnedFileStatus::kError;
    // O_NONBLOCK keeps a FIFO under this name from holding up the open before the check below can
    // look at it.
    UniqueFd fd(::openat(dir.Get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return OwnedFileStatus::kMissing;
        struct stat info {};
        // This second look only finds the reason for a failure that has already happened; nothing
        // is opened by it.
        if (::fstatat(dir.Get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
            why = std::string(name) + " is not trusted: it is a symbolic link";
            return OwnedFileStatus::kRefused;
        }
        why = std::string(name) + " cannot be opened";
        return OwnedFileStatus::kError;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return OwnedFileStatus::kError;
    if (std::string reason = Distrust(info, false); !reason.empty()) {
        why = std::string(name) + " is not trusted: " + reason;
        return OwnedFileStatus::kRefused;
    }
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // `content` may hold the part read so far, so callers must go by the status.
        if (got < 0) return OwnedFileStatus::kError;
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return OwnedFileStatus::kOk;
}

bool ReplaceOwnedFile(const std::filesystem::path& folder, const char* name, std::string_view content,
                      std::string& why) {
    why.clear();
    UniqueFd dir = OpenTrustedFolder(folder, why);
    if (!dir) return false;
    struct stat old {};
    // Looked at without following, so a link in the file's place is judged itself and not its
    // target.
    if (::fstatat(dir.Get(), name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::string reason = Distrust(old, false); !reason.empty()) {
            why = std::string(name) + " is not trusted: " + reason;
            return false;
        }
    }
    // A name of this call alone, so that concurrent writers never share the new file.
    const std::string temp = TemporaryNameFor(name);
    // O_EXCL fails on a name that exists, so the content goes only into a file made by this call.
    UniqueFd fd(::openat(dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        why = "cannot make " + temp;
        return false;
    }
    // The umask narrows the mode given to openat (077 would leave 0600), so fchmod sets 0644
    // outright. The fsync comes before the rename so that the name does not come to stand for
    // content not yet on disk.
    const bool written = ::fchmod(fd.Get(), 0644) == 0 && WriteAll(fd.Get(), content) && ::fsync(fd.Get()) == 0;
    fd.Reset();
    // The rename swaps the file in one step. If anything failed up to here, the new file is
    // removed and the old one stays as it was.
    if (!written || ::renameat(dir.Get(), temp.c_str(), dir.Get(), name) != 0) {
        ::unlinkat(dir.Get(), temp.c_str(), 0);
        why = std::string("cannot write ") + name;
        return false;
    }
    return true;
}

bool AppendToOwnedFile(const std::filesystem::path& folder, const std::vector<std::string>& components,
                       std::string_view bytes, std::string& why) {
    why.clear();
    if (components.empty()) return false;
    UniqueFd dir = OpenTrustedFolder(folder, why);
    if (!dir) return false;
    // For {"logs", "app.log"} the first round opens logs as a folder and makes it the new `dir`;
    // the second opens app.log in it and writes. Each step is checked before the next name is
    // resolved under it.
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!PlainName(components[i])) {
            why = "the name " + components[i] + " leaves the folder";
            return false;
        }
        const bool last = i + 1 == components.size();
        // O_CREAT stands only with the last name, so missing folders are not made. O_APPEND puts
        // each write at the file's current end, even with several writers.
        const int flags = last ? O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(dir.Get(), components[i].c_str(), flags, 0600));
        if (!next) {
            why = components[i] + " cannot be opened (a link is never followed)";
            return false;
        }
        struct stat info {};
        if (::fstat(next.Get(), &info) != 0) return false;
        if (std::string reason = Distrust(info, !last); !reason.empty()) {
            why = components[i] + " is not trusted: " + reason;
            return false;
        }
        if (last) return WriteAll(next.Get(), bytes);
        dir = std::move(next);
    }
    return false;
}

}  // namespace platform
