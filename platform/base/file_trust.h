// Why a folder or file found on disk may not be relied on: a link, the wrong kind, an owner other than
// root and the ones expected, writers other than its owner. One check for every part that opens a
// file by name in a place others could reach; how each part opens the file is its own business.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>

namespace platform {

struct FileTrustRules {
    bool folder = false;            // a folder is expected, else a regular file
    bool checkWriters = true;       // refuse an entry that others (group or world) may write
    bool stickyFolderSafe = false;  // a folder others may write is safe when it has the sticky bit
    bool singleLink = false;        // a file must have exactly one link
};

// Empty when the entry described by `info` is of the expected kind, belongs to root or one of
// `owners` and passes the rules; else why not, in words that follow its name: "it is a symbolic
// link", "it is not a folder", "it is not a regular file", "it belongs to uid 1001", "other users may
// write it", "it has more than one link".
std::string UntrustedFileReason(const struct stat& info, std::initializer_list<uid_t> owners,
                                const FileTrustRules& rules);

// A name in the same folder for a file that is written and then renamed over `name`: hidden, and
// unique to this call (random, or this process and a counter where no randomness can be had), so
// that concurrent writers never share it and nobody can plant it beforehand.
std::string TemporaryNameFor(const std::string& name);

}  // namespace platform
