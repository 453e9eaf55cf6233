/*
 * Opens files and folders only after checking who owns them and who may write them. The checks
 * look at the opened descriptor rather than the name, so what was checked is what the caller gets.
 * One way in checks a single entry of an already opened folder and can create it or tighten its
 * mode; the other walks a whole path, each component opened from the descriptor of the one before.
 * A refusal fills `why` and sets EACCES; other failures leave `why` empty and the cause in errno.
 */
#include "platform/base/root_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/file_trust.h"
#include "platform/base/root.h"

namespace platform {
namespace {

// Why the entry `name` of the folder cannot be opened as asked, from what it is; empty when its kind
// and owner give no reason (the open failed for another one, such as missing rights).
std::string DescribeRefusal(int folderFd, const struct stat& folder, const char* name, bool directory) {
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return UntrustedFileReason(info, {folder.st_uid}, {.folder = directory, .checkWriters = false});
}

// A path-only descriptor's file is changed through the descriptor's own name: fchmod refuses it.
bool ChangeMode(int fd, mode_t mode, bool pathOnly) {
    if (!pathOnly) return ::fchmod(fd, mode) == 0;
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode) == 0;
}

// Sets the reason and errno together, so that callers can tell a refusal from a failed system
// call.
UniqueFd Refuse(std::string& why, std::string reason) {
    why = std::move(reason);
    errno = EACCES;
    return {};
}

}  // namespace

std::string SharedFolderProblem(const struct stat& folder) {
    // Write rights of group or others count: 0775 is a problem, 1777 is not, since the sticky bit
    // keeps users from replacing each other's entries.
    if ((folder.st_mode & 022) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return "the folder may be written by other users without the sticky bit";
    return {};
}

UniqueFd OpenTrustedFile(int folderFd, const struct stat& folder, const char* name, const TrustedOpen& how,
                         std::string& why) {
    why.clear();
    if (!how.sharedFolderAllowed) {
        if (std::string problem = SharedFolderProblem(folder); !problem.empty()) return Refuse(why, problem);
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO before its kind can be checked. With
    // pathOnly the caller's own flags are not used.
    const int flags = (how.pathOnly ? O_PATH : how.flags | O_NONBLOCK) | O_NOFOLLOW | O_CLOEXEC |
                      (how.directory ? O_DIRECTORY : 0);
    bool made = false;
    UniqueFd fd(::openat(folderFd, name, flags));
    if (!fd && errno == ENOENT && how.createMode != 0) {
        if (how.directory || how.pathOnly) {
            // An open with O_PATH or O_DIRECTORY is not used to create, so making and opening are
            // two steps. EEXIST means another process was first; its entry is opened, and `made`
            // stays false.
            made = (how.directory ? ::mkdirat(folderFd, name, how.createMode)
                                  : ::mknodat(folderFd, name, S_IFREG | how.createMode, 0)) == 0;
            if (!made && errno != EEXIST) return {};
            fd.Reset(::openat(folderFd, name, flags));
        } else {
            // Made by this process, or not taken: a file that appears meanwhile is checked as found.
            fd.Reset(::openat(folderFd, name, flags | O_CREAT | O_EXCL, how.createMode));
            made = fd.Valid();
            if (!fd && errno == EEXIST) fd.Reset(::openat(folderFd, name, flags));
        }
    }
    if (!fd) {
        const int error = errno;
        // A missing file is no refusal: `why` stays empty and errno remains ENOENT.
        if (error == ENOENT) return {};
        if (std::string reason = DescribeRefusal(folderFd, folder, name, how.directory); !reason.empty())
            return Refuse(why, reason);
        // Put back because the look at the entry may have changed errno.
        errno = error;
        return {};
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) return {};
    // A path-only open of a link opens the link itself.
    if (S_ISLNK(info.st_mode)) return Refuse(why, "it is a symbolic link");
    if (how.directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return Refuse(why, how.directory ? "it is not a folder" : "it is not a regular file");
    const uid_t self = ::geteuid();
    // Root working in a user's folder leaves what it makes (and, for files it keeps closed, what it
    // made before) to that user.
    if (self == 0 && info.st_uid == 0 && folder.st_uid != 0 && (made || how.closeToOthers)) {
        // The empty name with AT_EMPTY_PATH changes the file behind the descriptor, path-only ones
        // included; the group stays as it is. The owner in `info` must follow, as the checks below
        // rely on it.
        if (::fchownat(fd.Get(), "", folder.st_uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) return {};
        info.st_uid = folder.st_uid;
    }
    // The folder's owner and root are the only owners accepted.
    if (info.st_uid != folder.st_uid && info.st_uid != 0)
        return Refuse(why, "it belongs to uid " + std::to_string(info.st_uid));
    if ((info.st_mode & 022) != 0) {
        if (!how.closeToOthers || (info.st_uid != self && self != 0)) return Refuse(why, "other users may write it");
        // Takes away only the write bits of group and others: 0666 becomes 0644.
        if (!ChangeMode(fd.Get(), info.st_mode & 07755, how.pathOnly)) return {};
    }
    // Another link would make the file reachable under a second name. Folders are exempt, since
    // their link count may include subfolders.
    if (how.singleLink && !how.directory && info.st_nlink != 1) return Refuse(why, "it has more than one link");
    // Needed only for the open itself; reads and writes block again, even if the caller's flags
    // had O_NONBLOCK. A path-only descriptor cannot take the change.
    if (!how.pathOnly) ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Follows links in the folder's path; `info` describes the folder that was actually opened.
UniqueFd OpenFolder(const std::filesystem::path& folder, struct stat& info) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && ::fstat(fd.Get(), &info) != 0) return {};
    return fd;
}

UniqueFd OpenRootProgramFile(const std::filesystem::path& file, std::string& why) {
    return OpenRootPath(file, {}, why);
}

UniqueFd OpenRootPath(const std::filesystem::path& file, const RootPathRules& rules, std::string& why) {
    why.clear();
    const std::filesystem::path root = RootFolder().lexically_normal();
    const std::filesystem::path path = file.lexically_normal();
    struct stat rootInfo {};
    UniqueFd rootFd = OpenFolder(root, rootInfo);
    // When the root cannot be opened, uid 0 stands in as the required owner.
    const uid_t owner = rootFd ? rootInfo.st_uid : 0;
    std::filesystem::path relative = path.lexically_relative(root);
    // The root itself gives "." and is treated as outside, so that its own path is walked from "/"
    // as well.
    const bool inside = rootFd && path.is_absolute() && !relative.empty() && *relative.begin() != ".." &&
                        relative != ".";
    // Outside the root every folder from "/" on is checked; a folder with the sticky bit is safe there.
    UniqueFd folder = inside ? std::move(rootFd) : UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::filesystem::path walked = inside ? root : std::filesystem::path("/");
    if (!inside) relative = path.relative_path();
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (!folder || parts.empty() || !path.is_absolute()) {
        errno = ENOENT;
        return {};
    }
    // Captures `walked` by reference, so the reason names the component reached at that moment.
    auto refuse = [&](const std::string& reason) {
        why = walked.string() + ": " + reason;
        errno = EACCES;
        return UniqueFd();
    };
    // For /r/c/x with root /r, "c" is opened path-only and "x" for reading from the descriptor of
    // "c". Renaming a folder already passed cannot redirect the walk.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                     (rules.folder ? O_DIRECTORY : 0)
                               : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int at = folder.Get();
        UniqueFd next(::openat(at, parts[i].c_str(), flags));
        walked /= parts[i];
        struct stat info {};
        if (!next) {
            const int error = errno;
            // The error code alone does not tell: with O_DIRECTORY a link can fail with ENOTDIR,
            // just like a plain file.
            if (::fstatat(at, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                return refuse("it is a symbolic link");
            // A plain file in the middle of the path is reported as a missing path.
            errno = error == ENOTDIR ? ENOENT : error;
            return {};
        }
        if (::fstat(next.Get(), &info) != 0) return {};
        // Outside the root a folder with the sticky bit is safe: others cannot replace what is in it.
        const bool folderHere = !last || rules.folder;
        // Zero means no further owner; the first one is then simply listed twice.
        const uid_t also = rules.alsoOwner != 0 ? rules.alsoOwner : owner;
        if (std::string reason = UntrustedFileReason(info, {owner, also},
                                                     {.folder = folderHere, .stickyFolderSafe = !inside || rules.stickyInside});
            !reason.empty())
            return refuse(reason);
        folder = std::move(next);
    }
    ::fcntl(folder.Get(), F_SETFL, ::fcntl(folder.Get(), F_GETFL) & ~O_NONBLOCK);
    return folder;
}

UniqueFd OpenTrustedFile(const std::filesystem::path& folder, const char* name, const TrustedOpen& how,
                         std::string& why) {
    why.clear();
    struct stat info {};
    // The folder's path is resolved once, so its owner and mode belong to the same folder the
    // entry is opened in.
    UniqueFd folderFd = OpenFolder(folder, info);
    if (!folderFd) return {};
    return OpenTrustedFile(folderFd.Get(), info, name, how, why);
}

}  // namespace platform
