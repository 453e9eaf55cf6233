// Opening a path from "/" one name at a time so that no other user can redirect it: a symbolic link
// on the way is followed only where nobody but root or the users trusted could have made or changed
// it, and the last name is never a link. The one walk of the set-up (a root folder) and of the start
// of a trusted program (a file); what each then requires of the folders and the file is its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform {

struct UnredirectedWalk {
    // Besides root, whose links on the way are followed (the caller, ...): only a link that belongs
    // to one of them, standing in a folder of one of them that nobody else may change (its owner
    // alone may write it, or it has the sticky bit).
    std::vector<uid_t> linkOwners;
    bool file = false;  // the last name is a regular file, opened for reading; else a folder
    bool make = false;  // missing folders are made: the last one 0700, the others 0755 (under the umask)
    // Why a folder walked through (each, from "/" on) may not be relied on, in words that follow its
    // name; empty when it may. None: every folder may.
    std::function<std::string(const struct stat&)> folderCheck;
    // With `make`: why nothing may be made in a folder (the one a missing name lies in), in words that
    // follow its name; empty when it may. None: anywhere the walk reaches.
    std::function<std::string(const struct stat&)> makeCheck;
};

// A folder a walk from "/" went through, with its status as the walk went on from it.
struct WalkedFolder {
    std::filesystem::path path;
    struct stat info {};
};

struct UnredirectedOpening {
    enum class Fault {
        None,
        NotAbsolute,
        Missing,      // `at` does not exist (and was not to be made)
        CannotOpen,   // `at` could not be looked at or opened
        CannotMake,   // `at` could not be made
        Link,         // `at` is a link that is not followed (`entry` is its status); `last`: at the end
        TooManyLinks, // more than 40 links were followed
        Changed,      // `at` became a link or something else between the look and the open
        Refused,      // the folder `at` failed folderCheck (`reason`)
        MakeRefused,  // `at` is missing and its folder failed makeCheck (`reason`)
    };
    UniqueFd fd;  // the folder (read-only) or the file; invalid on a fault
    Fault fault = Fault::None;
    bool last = false;                // the fault lies at the last name
    std::filesystem::path at;         // the folder or file opened, links resolved, or the entry at fault
    std::string reason;               // Refused: folderCheck's words
    struct stat entry {};             // the entry at fault (Link: the link itself)
    struct stat parent {};            // the folder the last name lies in
    bool madeLast = false;            // make: the last folder was made by this call
    std::vector<WalkedFolder> walked; // every folder entered, "/" first, as far as the walk came
};

UnredirectedOpening OpenUnredirected(const std::filesystem::path& path, const UnredirectedWalk& how);

}  // namespace platform
