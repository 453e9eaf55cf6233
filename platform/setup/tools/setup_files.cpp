/*
 * Opens a root folder, walks and makes folders below it, and reads and replaces files there,
 * checking at each step who else could interfere. Folder takes its descriptor and owner once, when
 * it is opened, and Below starts each walk from that descriptor and judges each level against that
 * owner. ReadTrusted, CheckReplaceable and WriteFileAt then work on names in a folder descriptor
 * their caller already holds. Failures come back as an invalid descriptor, nullopt or false,
 * mostly with the reason in `why`.
 */
#include "platform/setup/tools/setup_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/file_trust.h"
#include "platform/base/root_files.h"
#include "platform/base/unredirected_open.h"

namespace kavira_setup {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// Why the entry `name` could not be opened as a folder or file without following a link; empty
// when it is missing or nothing about it tells.
std::string DescribeEntry(int folderFd, const std::string& name, uid_t owner, bool folder) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return Untrusted(info, owner, folder);
}

}  // namespace

// The single-link rule matters for files: a second hard link is another name for the same content,
// possibly in a folder that was never checked.
std::string Untrusted(const struct stat& info, uid_t owner, bool folder) {
    return platform::UntrustedFileReason(info, {owner}, {.folder = folder, .singleLink = true});
}

std::string OthersMayChange(const struct stat& folder, std::initializer_list<uid_t> trusted) {
    // Ownership counts even without write bits, since an owner can give himself write permission
    // at any time. With trusted uids 1000 and 0, a folder of uid 1001 is reported here whatever
    // its mode, while one of uid 1000 goes on to the check of its write bits.
    if (folder.st_uid != 0 && std::find(trusted.begin(), trusted.end(), folder.st_uid) == trusted.end()) {
        const passwd* user = ::getpwuid(folder.st_uid);
        const std::string uid = "uid " + std::to_string(folder.st_uid);
        return "belongs to " + (user != nullptr ? std::string(user->pw_name) + " (" + uid + ")" : uid) +
               ", who may put another folder at that name";
    }
    if (!platform::SharedFolderProblem(folder).empty()) return "may be written by other users without the sticky bit";
    return {};
}

UniqueFd OpenUnredirected(const fs::path& path, bool make, bool* madeLast, std::string& why,
                          std::vector<WalkedFolder>* walked) {
    using Fault = platform::UnredirectedOpening::Fault;
    const uid_t self = ::geteuid();
    // What is made here is the caller's: in a folder another user may change, he could rename it away and
    // put a folder of his at its name.
    platform::UnredirectedOpening opened = platform::OpenUnredirected(
        path, {.linkOwners = {self},
               .file = false,
               .make = make,
               .folderCheck = {},
               .makeCheck = [self](const struct stat& folder) { return OthersMayChange(folder, {self}); }});
    if (madeLast != nullptr) *madeLast = opened.madeLast;
    // The walk is handed over only on success; on failure the caller's vector stays as it was.
    if (walked != nullptr && opened.fd) {
        // "/" to the folder the last name lies in.
        *walked = std::move(opened.walked);
        if (!walked->empty()) walked->pop_back();
    }
    const std::string at = opened.at.string();
    // No fault leaves `why` untouched, so the descriptor, not an empty `why`, tells success.
    switch (opened.fault) {
        case Fault::None: break;
        case Fault::NotAbsolute:
        case Fault::Missing: why = "no folder " + at; break;
        case Fault::CannotMake: why = "cannot make " + at; break;
        case Fault::MakeRefused:
            why = "refused " + path.string() + ": the folder " + opened.at.parent_path().string() + " on its path " +
                  opened.reason + " (nothing is made there)";
            break;
        case Fault::Link:
        case Fault::TooManyLinks:
            why = "refused " + at +
                  (opened.last ? ": the root is a link (name the folder it points to)"
                               : ": a link in the root's path that another user may have made or may change");
            break;
        case Fault::Changed: why = "refused " + at + ": it is not a folder"; break;
        case Fault::CannotOpen:
        case Fault::Refused: why = "cannot open " + at; break;
    }
    return std::move(opened.fd);
}

bool Folder::OpenRoot(const fs::path& root, std::string& why, bool make, bool* made) {
    // Names come from the caller and from other users' folders: shown with their control characters
    // escaped.
    const bool opened = OpenRootNamed(root, why, make, made);
    // Escaping happens once, here, so OpenRootNamed can put raw names into each of its messages.
    if (!opened) why = Printable(why);
    return opened;
}

bool Folder::OpenRootNamed(const fs::path& root, std::string& why, bool make, bool* made) {
    path_ = root;
    std::vector<WalkedFolder> walked;
    fd_ = OpenUnredirected(root, make, made, why, &walked);
    if (!fd_) {
        if (why.empty()) why = "cannot open the root " + root.string();
        return false;
    }
    struct stat info {};
    if (::fstat(fd_.Get(), &info) != 0) {
        why = "cannot open the root " + root.string();
        return false;
    }
    // A root made here is made private first, and opened to all for reading once it is open.
    if (made != nullptr && *made) {
        // The second fstat refreshes `info`, so that the check of the folder's mode at the end
        // judges 0755 and not the private mode it was made with.
        if (::fchmod(fd_.Get(), 0755) != 0 || ::fstat(fd_.Get(), &info) != 0) {
            why = "cannot make the root " + root.string();
            return false;
        }
    }
    // The owner is taken from the opened descriptor, not from the path, and must be known before
    // the walked folders are checked, because he is one of the users they may belong to.
    owner_ = info.st_uid;
    if (::geteuid() != 0 && ::geteuid() != owner_) {
        why = "the root " + root.string() + " belongs to uid " + std::to_string(owner_) +
              ": only its owner (or root) sets it up";
        return false;
    }
    // A folder on the root's path that another user may change (not root, the caller or the root's
    // owner): he could rename what lies in it and put a root of his at the root's name at any moment,
    // and the root's programs, its units and its users find their root by that name.
    for (const auto& folder : walked) {
        if (std::string who = OthersMayChange(folder.info, {::geteuid(), owner_}); !who.empty()) {
            why = "refused " + root.string() + ": the folder " + folder.path.string() + " on its path " + who;
            return false;
        }
    }
    if (std::string problem = platform::SharedFolderProblem(info); !problem.empty()) {
        why = "the root " + root.string() + " is refused: " + problem + " (use mode 0755, or 1777 to share it)";
        return false;
    }
    return true;
}

// Takes the owner as it finds him and compares him with nobody, unlike OpenRoot.
bool Folder::OpenPlain(const fs::path& folder, std::string& why) {
    path_ = folder;
    struct stat info {};
    fd_ = platform::OpenFolder(folder, info);
    if (!fd_) {
        why = "cannot open " + folder.string();
        return false;
    }
    owner_ = info.st_uid;
    return true;
}

UniqueFd Folder::Below(const fs::path& relative, bool make, std::vector<fs::path>* made, std::string& why) const {
    // The walk starts on a duplicate, so that moving from level to level closes the duplicate and
    // leaves the folder's own descriptor open. An empty `relative` therefore gives a second
    // descriptor of this folder.
    UniqueFd current(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
    fs::path shown = path_;
    for (const auto& part : relative) {
        const std::string name = part.string();
        // Each part must be a plain name: ".." would climb out of the root, and "/" shows that the
        // path was absolute.
        if (name.empty() || name == "." || name == ".." || name == "/") {
            why = "no folder " + (path_ / relative).string();
            return {};
        }
        shown /= name;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        bool madeHere = false;
        UniqueFd next(::openat(current.Get(), name.c_str(), kFlags));
        if (!next && errno == ENOENT && make) {
            // Private until it is checked to be the one made here, then opened to all for reading.
            madeHere = ::mkdirat(current.Get(), name.c_str(), 0700) == 0;
            // EEXIST means that someone made the folder between the open and the mkdir. It is then
            // opened and checked like any folder that was there before, and is not listed in
            // `made`.
            if (!madeHere && errno != EEXIST) {
                why = "cannot make " + shown.string();
                return {};
            }
            next.Reset(::openat(current.Get(), name.c_str(), kFlags));
        }
        if (!next) {
            // errno is saved first because the fstatat in DescribeEntry may overwrite it.
            const int error = errno;
            std::string reason = DescribeEntry(current.Get(), name, owner_, true);
            why = reason.empty() ? (error == ENOENT ? "no folder " : "cannot open ") + shown.string()
                                 : "refused " + shown.string() + ": " + reason;
            return {};
        }
        struct stat info {};
        if (::fstat(next.Get(), &info) != 0) {
            why = "cannot open " + shown.string();
            return {};
        }
        // If another user swapped in a folder of his after the mkdir, its owner differs: its mode
        // is left alone, it is not listed in `made`, and the check below judges it.
        if (madeHere && info.st_uid == ::geteuid()) {
            if (::fchmod(next.Get(), 0755) != 0) {
                why = "cannot make " + shown.string();
                return {};
            }
            // `info` was read before the fchmod, so the new mode is entered by hand for the check
            // below.
            info.st_mode = S_IFDIR | 0755;
            // Added as soon as the level is made, so that the caller can record it even when a
            // deeper level fails.
            if (made != nullptr) made->push_back(shown);
        }
        if (std::string reason = Untrusted(info, owner_, true); !reason.empty()) {
            why = "refused " + shown.string() + ": " + reason + " (a folder the set-up did not make)";
            return {};
        }
        current = std::move(next);
    }
    return current;
}

std::optional<std::string> ReadTrusted(int folderFd, const std::string& name, uid_t owner, const fs::path& shown,
                                       std::string& why, std::size_t limit) {
    why.clear();
    struct stat before {};
    // Looking before opening keeps a device or FIFO that stands there from being opened at all, as
    // opening one can have effects of its own.
    if (::fstatat(folderFd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) why = "cannot read " + shown.string();
        return std::nullopt;
    }
    if (std::string reason = Untrusted(before, owner, false); !reason.empty()) {
        why = "refused " + shown.string() + ": " + reason;
        return std::nullopt;
    }
    // The name may be exchanged after the look above: O_NOFOLLOW refuses a link, and O_NONBLOCK
    // keeps a FIFO without a writer from hanging the open.
    UniqueFd fd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0 || info.st_ino != before.st_ino || info.st_dev != before.st_dev) {
        why = "cannot read " + shown.string() + " (it changed while it was opened)";
        return std::nullopt;
    }
    // Checked again on the opened file, since its owner, mode or link count may have changed while
    // the inode stayed the same.
    if (std::string reason = Untrusted(info, owner, false); !reason.empty()) {
        why = "refused " + shown.string() + ": " + reason;
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = "cannot read " + shown.string();
            return std::nullopt;
        }
        if (got == 0) break;
        // Counts the bytes really read, so a file that grows meanwhile is stopped too. With a
        // limit of 4194304, 64 full buffers of 65536 just fit and one more byte is refused.
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            why = "refused " + shown.string() + ": it is larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Checks less than ReadTrusted does: write bits and extra links do not matter, because the old
// content is not used and the rename puts a new file at the name.
std::optional<std::string> CheckReplaceable(int folderFd, const std::string& name, uid_t owner) {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (info.st_uid != owner && info.st_uid != 0) return "it belongs to uid " + std::to_string(info.st_uid);
    // A link of the owner's is replaced as a name: nothing is written where it points.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::string("it is not a regular file");
    return std::string();
}

bool WriteFileAt(int folderFd, const std::string& name, const std::string& bytes, mode_t mode, bool sync,
                 std::string& why) {
    std::string fresh;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        fresh = platform::TemporaryNameFor(name);
        fd.Reset(::openat(folderFd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name already taken is worth another try; any other error would come back with the
        // next name too.
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        why = "cannot write " + name;
        return false;
    }
    bool written = ::fchmod(fd.Get(), mode) == 0;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t put = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a failure, or the loop would never end.
        if (put <= 0) written = false;
        else done += static_cast<std::size_t>(put);
    }
    if (written && sync) written = ::fsync(fd.Get()) == 0;
    // close stands first so that it runs even after a failed write, and its own error counts, as
    // some file systems report a lost write only there. Release keeps the descriptor from being
    // closed twice.
    written = ::close(fd.Release()) == 0 && written;
    // Both names lie in the same folder, so the rename replaces the old entry in one step and
    // readers see the old file or the complete new one. A link at `name` is itself replaced, not
    // its target.
    if (!written || ::renameat(folderFd, fresh.c_str(), folderFd, name.c_str()) != 0) {
        ::unlinkat(folderFd, fresh.c_str(), 0);
        why = "cannot write " + name;
        return false;
    }
    return true;
}

// Works on the text of the paths alone and resolves no links; Below refuses those when the folder
// is opened. For the root /var/lib/kavira, /var/lib/kavira/c/../c/logs gives c/logs, while
// /var/lib/other gives ../other and is turned down.
std::optional<fs::path> InsideRoot(const fs::path& root, const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative == "." || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    return relative;
}

}  // namespace kavira_setup
