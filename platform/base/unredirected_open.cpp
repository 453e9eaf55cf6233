/*
 * Walks an absolute path with a descriptor of the current folder in hand (`at`) and resolves each
 * next name against it, so the folder that was checked is the one the next step starts from. The
 * names still to go wait in `parts`; a followed link puts its target's names at the front. The
 * current folder changes only through `enter`, which records and checks it, and a fault leaves
 * through `Fail`, which drops the descriptor. What comes back is a readable descriptor, or a fault
 * and where it lies.
 */
#include "platform/base/unredirected_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

namespace platform {

namespace fs = std::filesystem;

namespace {

using Fault = UnredirectedOpening::Fault;

// The opening, marked with its fault, to be returned.
UnredirectedOpening&& Fail(UnredirectedOpening& opening, Fault fault, const fs::path& at) {
    opening.fd.Reset();
    opening.fault = fault;
    opening.at = at;
    // Only a cast: the opening is moved when a caller returns this reference, and stays whole
    // where the result is dropped, as in `enter`.
    return std::move(opening);
}

}  // namespace

UnredirectedOpening OpenUnredirected(const fs::path& path, const UnredirectedWalk& how) {
    UnredirectedOpening opening;
    if (!path.is_absolute()) return Fail(opening, Fault::NotAbsolute, path);
    const uid_t self = ::geteuid();
    const auto trusted = [&](uid_t uid) {
        return uid == 0 || std::find(how.linkOwners.begin(), how.linkOwners.end(), uid) != how.linkOwners.end();
    };
    fs::path shown = "/";
    // Opened with O_PATH, which serves fstat and the calls relative to a folder but not reading;
    // hence the reopening of "." at the end. `atInfo` must describe this same folder throughout,
    // as the link, make and owner checks rely on it.
    UniqueFd at;
    struct stat atInfo {};
    // Each folder walked through: opened, looked at, and checked.
    const auto enter = [&](UniqueFd folder) {
        at = std::move(folder);
        if (!at || ::fstat(at.Get(), &atInfo) != 0) {
            Fail(opening, Fault::CannotOpen, shown);
            return false;
        }
        // Recorded before the check, so a refused folder is the last one in `walked`.
        opening.walked.push_back({shown, atInfo});
        if (how.folderCheck) {
            opening.reason = how.folderCheck(atInfo);
            if (!opening.reason.empty()) {
                opening.entry = atInfo;
                Fail(opening, Fault::Refused, shown);
                return false;
            }
        }
        return true;
    };
    if (!enter(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))) return opening;
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        if (name.empty() || name == ".") continue;
        const bool last = parts.empty();
        opening.last = last;
        const fs::path here = shown / name;
        struct stat entry {};
        bool madeHere = false;
        if (::fstatat(at.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            // ENOENT alone may lead to making the entry. A missing file at the end is not made
            // even with `make`.
            const bool missing = errno == ENOENT;
            if (!missing || !how.make || (last && how.file))
                return Fail(opening, missing ? Fault::Missing : Fault::CannotOpen, here);
            if (how.makeCheck) {
                opening.reason = how.makeCheck(atInfo);
                if (!opening.reason.empty()) {
                    opening.entry = atInfo;
                    return Fail(opening, Fault::MakeRefused, here);
                }
            }
            // EEXIST means another process made the name in the meantime. It is then looked at
            // again and treated as found, so a link put there still meets the link check below.
            madeHere = ::mkdirat(at.Get(), name.c_str(), last ? 0700 : 0755) == 0;
            if ((!madeHere && errno != EEXIST) || ::fstatat(at.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail(opening, Fault::CannotMake, here);
        }
        if (S_ISLNK(entry.st_mode)) {
            // Followed only where nobody else could have made or changed the link.
            opening.entry = entry;
            // Write bits of group and others are 022: a folder of mode 0755 passes, 0775 leaves
            // 020 and fails, 1777 passes by its sticky bit, which keeps other users from renaming
            // or removing the link.
            const bool safe = !last && trusted(entry.st_uid) && trusted(atInfo.st_uid) &&
                              ((atInfo.st_mode & 022) == 0 || (atInfo.st_mode & S_ISVTX) != 0);
            if (!safe) return Fail(opening, Fault::Link, here);
            // The fortieth link is still followed and the next one fails, which ends links that
            // lead in a circle.
            if (++links > 40) return Fail(opening, Fault::TooManyLinks, here);
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(at.Get(), name.c_str(), target, sizeof target - 1);
            // readlinkat adds no terminating zero, so the target is built from the length.
            if (length <= 0) return Fail(opening, Fault::CannotOpen, here);
            const fs::path to(std::string(target, static_cast<std::size_t>(length)));
            std::vector<std::string> more;
            for (const auto& part : to.relative_path()) more.push_back(part.string());
            // With "b" still to go, a link to "x/y" leaves x, y, b. A relative target goes on from
            // the folder the link lies in; an absolute one starts again at "/", which is checked
            // and recorded once more.
            parts.insert(parts.begin(), more.begin(), more.end());
            if (to.is_absolute()) {
                shown = "/";
                if (!enter(UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)))) return opening;
            }
            continue;
        }
        if (last && how.file) {
            // Not through a link, and without waiting on a FIFO: the caller looks at what it opened.
            UniqueFd file(::openat(at.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!file) {
                // O_NOFOLLOW fails with ELOOP when the name turned into a link after it was looked
                // at.
                if (errno == ELOOP) {
                    ::fstatat(at.Get(), name.c_str(), &opening.entry, AT_SYMLINK_NOFOLLOW);
                    return Fail(opening, Fault::Link, here);
                }
                return Fail(opening, errno == ENOENT ? Fault::Missing : Fault::Changed, here);
            }
            ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
            ::fstat(at.Get(), &opening.parent);
            opening.fd = std::move(file);
            opening.at = here;
            return opening;
        }
        // One that became a link or anything but a folder since it was looked at is not opened.
        UniqueFd next(::openat(at.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const bool changed = errno == ENOTDIR || errno == ELOOP;
            opening.entry = entry;
            return Fail(opening, changed ? Fault::Changed : Fault::CannotOpen, here);
        }
        // Must come before `enter`, which replaces `at` with the folder just opened.
        if (last) ::fstat(at.Get(), &opening.parent);
        // `shown` has its links resolved already, so dropping its last name gives the real parent:
        // "/a/b" becomes "/a", and "/" stays "/".
        shown = name == ".." ? shown.parent_path() : here;
        if (!enter(std::move(next))) return opening;
        if (last && madeHere) opening.madeLast = atInfo.st_uid == self;
    }
    // Reached when the walk ends without a last name to open, as for "/" or "/usr/.".
    if (how.file) return Fail(opening, Fault::Missing, shown);
    // Opened for reading at last (a folder cannot block), the same folder.
    opening.fd.Reset(::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    opening.at = shown;
    if (!opening.fd) return Fail(opening, Fault::CannotOpen, shown);
    return opening;
}

}  // namespace platform
