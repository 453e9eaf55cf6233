// The set-up's way with the files of a root: it works from the root folder's descriptor one name at a
// time, never through a link, and uses a folder or file it did not make only when it belongs to the
// root's owner (or root) and nobody else may write it, so that another local user's folder, file or
// link in the way is refused (and named), never filled, followed or read. What it writes goes to a
// private name (O_NOFOLLOW | O_EXCL) with a fixed mode and is then renamed into place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace kavira_setup {

// Why an entry of a root may not be used by the set-up (a folder or a regular file of `owner` or root
// that no other user may write; a file with a single link), in words that follow its name; empty
// when it may.
std::string Untrusted(const struct stat& info, uid_t owner, bool folder);

// A folder opened once (by the path its user gave) to work in by names; the root folder, or a folder
// of the systemd units.
class Folder {
public:
    // Opens the root folder: it must be the caller's own (or the caller is root) and writable by its
    // owner alone (0755) or shared with the sticky bit (1777). False with `why`.
    bool OpenRoot(const std::filesystem::path& root, std::string& why);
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
    platform::UniqueFd fd_;
    uid_t owner_ = 0;
    std::filesystem::path path_;
};

// The bytes of the file `name` in the folder `folderFd` (`shown`: its path, for messages): nullopt
// with an empty `why` when it is missing, nullopt with `why` when it may not be read (a link, another
// user's file, one others may write, one with several links).
std::optional<std::string> ReadTrusted(int folderFd, const std::string& name, uid_t owner,
                                       const std::filesystem::path& shown, std::string& why);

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
