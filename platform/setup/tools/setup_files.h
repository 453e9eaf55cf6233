// The set-up's way with the files of a root: it works from the root folder's descriptor one name at a
// time, never through a link, and uses a folder or file it did not make only when it belongs to the
// root's owner (or root) and nobody else may write it, so that another local user's folder, file or
// link in the way is refused (and named), never filled, followed or read. What it writes goes to a
// private name (O_NOFOLLOW | O_EXCL) with a fixed mode and is then renamed into place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/printable.h"
#include "platform/base/unique_fd.h"
#include "platform/base/unredirected_open.h"

namespace kavira_setup {

// Why an entry of a root may not be used by the set-up (a folder or a regular file of `owner` or root
// that no other user may write; a file with a single link), in words that follow its name; empty
// when it may.
std::string Untrusted(const struct stat& info, uid_t owner, bool folder);

// A folder opened once (by the path its user gave) to work in by names; the root folder, or a folder
// of the systemd units.
class Folder {
public:
    // Opens the root folder once, for all the run's work in it: reached from "/" one name at a time
    // (OpenUnredirected), never through a link of another user's, the root itself never through a link
    // at all; it must be the caller's own (or the caller is root) and writable by its owner alone (0755)
    // or shared with the sticky bit (1777), and no folder on its path may be changed by a user other
    // than root, the caller and the root's owner (its owner, or a write bit without the sticky bit):
    // he could put a root of his at its name, which the root's programs and units go by. With `make`,
    // the missing folders are made (0755) and `made` tells whether the root itself was. False with
    // `why`, its names escaped (Printable).
    bool OpenRoot(const std::filesystem::path& root, std::string& why, bool make = false, bool* made = nullptr);
    // Opens a folder outside any root by its path (the units' folder).
    bool OpenPlain(const std::filesystem::path& folder, std::string& why);

    int Fd() const { return fd_.Get(); }
    uid_t Owner() const { return owner_; }
    const std::filesystem::path& Path() const { return path_; }

    // Opens the folder `relative` below this one, each level a trusted folder; with `make`, the
    // missing levels are made (mode 0755 whatever the umask) and named in `made`. Invalid with `why`.
    platform::UniqueFd Below(const std::filesystem::path& relative, bool make, std::vector<std::filesystem::path>* made,
                             std::string& why) const;

private:
    bool OpenRootNamed(const std::filesystem::path& root, std::string& why, bool make, bool* made);

    platform::UniqueFd fd_;
    uid_t owner_ = 0;
    std::filesystem::path path_;
};

using platform::WalkedFolder;

// Who but root and the users `trusted` may change what the folder holds (rename what lies in it, put
// another folder at its name), in words that follow the folder's name: its owner ("belongs to NAME
// (uid N), who ..."), or every user who may write it when it has no sticky bit; empty when nobody.
std::string OthersMayChange(const struct stat& folder, std::initializer_list<uid_t> trusted);

// Opens the folder `path` (absolute) from "/" one name at a time, so that no other user can redirect
// it: a link is followed only where nobody but root or the caller could have put it (a link of theirs in
// a folder of theirs that no one else may write, or that has the sticky bit), and the last name is never
// a link. With `make`, a missing folder is made (0755 under the umask), but never in a folder that a
// user other than root and the caller may change (he could rename it away and put his own in its
// place); `madeLast` tells whether the last one was made. `walked`, when given, gets the folders the
// walk went through, "/" to the one the last name lies in. Invalid with `why`.
platform::UniqueFd OpenUnredirected(const std::filesystem::path& path, bool make, bool* madeLast, std::string& why,
                                    std::vector<WalkedFolder>* walked = nullptr);

using platform::Printable;

// The bytes of the file `name` in the folder `folderFd` (`shown`: its path, for messages): nullopt
// with an empty `why` when it is missing, nullopt with `why` when it may not be read (a link, another
// user's file, one others may write, one with several links).
// A file larger than `limit` bytes is refused as well.
std::optional<std::string> ReadTrusted(int folderFd, const std::string& name, uid_t owner,
                                       const std::filesystem::path& shown, std::string& why,
                                       std::size_t limit = SIZE_MAX);

// What stands at `name` in the folder: nullopt when nothing; else the empty string when it is a file
// the set-up may replace, or why not.
std::optional<std::string> CheckReplaceable(int folderFd, const std::string& name, uid_t owner);

// Writes `bytes` to `name` in the folder: a private name made with O_EXCL and O_NOFOLLOW, the mode
// set with fchmod (the umask does not count), synced when `sync`, then renamed over `name`.
bool WriteFileAt(int folderFd, const std::string& name, const std::string& bytes, mode_t mode, bool sync,
                 std::string& why);

// The path of `path` below `root` (no "..", not the root itself); nullopt when it lies elsewhere.
std::optional<std::filesystem::path> InsideRoot(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace kavira_setup
