/*
 * Judges a file or folder from its stat record alone, and makes up names for temporary files.
 * Neither function opens or changes anything on disk.
 */
#include "platform/base/file_trust.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {

// The first broken rule gives the reason, so order counts: a link tested after the kind would be
// reported as the wrong kind. The record must come from a call that does not follow links, such as
// lstat, for a link to show.
std::string UntrustedFileReason(const struct stat& info, std::initializer_list<uid_t> owners,
                                const FileTrustRules& rules) {
    if (S_ISLNK(info.st_mode)) return "it is a symbolic link";
    if (rules.folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return rules.folder ? "it is not a folder" : "it is not a regular file";
    bool owned = info.st_uid == 0;
    for (uid_t owner : owners) owned = owned || info.st_uid == owner;
    if (!owned) return "it belongs to uid " + std::to_string(info.st_uid);
    const bool sticky = rules.folder && rules.stickyFolderSafe && (info.st_mode & S_ISVTX) != 0;
    // Mode 0664 & 022 leaves 020, the group's write bit, and is refused; 0644 leaves 0.
    if (rules.checkWriters && (info.st_mode & 022) != 0 && !sticky) return "other users may write it";
    if (rules.singleLink && !rules.folder && info.st_nlink != 1) return "it has more than one link";
    return {};
}

std::string TemporaryNameFor(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Process 0x1234 with counter 5 gives 0x0000123400000005, which is written lowest byte
        // first as 0500000034120000.
        const unsigned long long standIn =
            (static_cast<unsigned long long>(::getpid()) << 32) | counter.fetch_add(1, std::memory_order_relaxed);
        for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(standIn >> (i * 8));
    }
    std::string text = "." + name + ".";
    char hex[3];
    for (unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text + ".new";
}

}  // namespace platform
