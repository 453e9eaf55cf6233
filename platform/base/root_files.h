// The files of a root that grant rights or hold the machine's state (the registry store and its
// companions, the list of privileged users, the system host's socket, locks and log), and the one way
// to open them: from the folder's descriptor, never through a link, and trusted only while they belong
// to the folder's owner (or root) and nobody else may write them. A file another user made is
// refused, never taken over, repaired or removed. Not the mapping of Windows paths (root.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/base/unique_fd.h"

namespace platform {

inline constexpr char kPrivilegedUidsFile[] = "privileged_uids";
inline constexpr char kHostSocketFile[] = "syshost.sock";
inline constexpr char kHostLockFile[] = "syshost.lock";
inline constexpr char kHostStartLockFile[] = "syshost.start.lock";
// The host's log lives in a folder of its own, writable by the root's owner alone, so that nothing
// the host writes ever stands where a file that grants rights is looked for.
inline constexpr char kHostLogFolder[] = "log";
inline constexpr char kHostLogFile[] = "syshost.log";

// Why a folder cannot keep the files in it safe: other users may write it without the sticky bit,
// so they could remove or rename its owner's files. Empty when it can.
std::string SharedFolderProblem(const struct stat& folder);

struct TrustedOpen {
    int flags = 0;          // O_RDONLY, O_RDWR, O_WRONLY | O_APPEND, ...
    mode_t createMode = 0;  // made (O_EXCL) with this mode when missing; 0: never made
    bool directory = false;
    bool singleLink = false;
    // A file of this process's own user (or any, for root) that others may write is closed to them
    // instead of being refused: files of older stores were made open to all.
    bool closeToOthers = false;
    // Only a path-only descriptor (O_PATH; `flags` unused): for files another part of the process
    // may hold record locks on (the registry's store), since closing any other descriptor of a file
    // drops every such lock the process holds on it. A missing file is made without being opened.
    bool pathOnly = false;
    // The folder may be one that others write without the sticky bit (the file is checked all the
    // same); only for a folder of the owner's own inside it, where nobody else can swap a file.
    bool sharedFolderAllowed = false;
};

// Opens `name` (one component) in the folder `folderFd` (described by `folder`). A file made here
// by root in a user's folder is given to that user. On failure the descriptor is invalid and errno
// is set: ENOENT when the file is missing and not to be made, EACCES when it is refused (then `why`
// says why, in words for a log: "belongs to uid 1001"), anything else when it cannot be opened.
UniqueFd OpenTrustedFile(int folderFd, const struct stat& folder, const char* name, const TrustedOpen& how,
                         std::string& why);

// The same for a file of the folder at `folder`.
UniqueFd OpenTrustedFile(const std::filesystem::path& folder, const char* name, const TrustedOpen& how,
                         std::string& why);

// Opens a folder to open trusted files in (following links in its own path, which its user gave).
UniqueFd OpenFolder(const std::filesystem::path& folder, struct stat& info);

// Opens a program to start or a library to load from the root (read-only, close-on-exec), one path
// component at a time without following links: only when the file and every folder of its path below
// the root folder belong to the root's owner (or root) and nobody else may write them, so that what
// runs is a file another user could not have put there or swapped. A path outside the root is held
// to the same owners from "/" on, where a folder with the sticky bit counts as safe. Invalid when
// missing (errno ENOENT) or refused (EACCES, with `why` naming the file or folder: "<path>: it belongs
// to uid 1001").
UniqueFd OpenRootProgramFile(const std::filesystem::path& file, std::string& why);

// How OpenRootPath holds a path: what it ends in, and whom besides root and the root's owner its
// folders and file may belong to.
struct RootPathRules {
    bool folder = false;        // it names a folder (opened read-only, to work in by names)
    uid_t alsoOwner = 0;        // a further owner to trust (0: none)
    bool stickyInside = false;  // a folder of the root with the sticky bit counts as safe as well
};

// The walk of OpenRootProgramFile under other rules: for what an installer reads from a root to
// copy into it (a driver package's folder), where the caller's own folders count as well.
UniqueFd OpenRootPath(const std::filesystem::path& path, const RootPathRules& rules, std::string& why);

}  // namespace platform
