#include "platform/base/user_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/base/root.h"
#include "platform/base/root_files.h"

namespace platform {
namespace {

// -1 when no uid is stood in.
std::atomic<std::int64_t> g_simulatedUid{-1};

// Whether `fd` is a file the system host writes (its locks, its log): their content is the host's,
// never a list the root's owner made.
bool IsHostFile(int rootFd, int fd) {
    struct stat file {};
    // A file that cannot be looked at counts as the host's, so doubt leads to refusal. The
    // comparison goes by device and inode, which finds a host file under another name too.
    if (::fstat(fd, &file) != 0) return true;
    const std::string log = std::string(kHostLogFolder) + "/" + kHostLogFile;
    for (const char* name : {kHostLockFile, kHostStartLockFile, log.c_str()}) {
        struct stat host {};
        if (::fstatat(rootFd, name, &host, AT_SYMLINK_NOFOLLOW) == 0 && host.st_dev == file.st_dev &&
            host.st_ino == file.st_ino)
            return true;
    }
    return false;
}

}  // namespace

std::uint32_t CurrentUserId() {
    std::int64_t simulated = g_simulatedUid.load(std::memory_order_relaxed);
    // The 64-bit store keeps the mark -1 apart from every uid: 4294967295 stays positive there.
    if (simulated >= 0) return static_cast<std::uint32_t>(simulated);
    return static_cast<std::uint32_t>(::geteuid());
}

void SetSimulatedUserId(std::optional<std::uint32_t> uid) {
    g_simulatedUid.store(uid ? static_cast<std::int64_t>(*uid) : -1, std::memory_order_relaxed);
}

bool IsPrivilegedUser(std::uint32_t uid, std::string* ignoredBecause) {
    if (ignoredBecause != nullptr) ignoredBecause->clear();
    // Answered before the file is touched, so a bad setting cannot take root's rights away.
    if (uid == 0) return true;
    struct stat folder {};
    UniqueFd root = OpenFolder(RootFolder(), folder);
    if (!root) return false;
    std::string why;
    TrustedOpen how;
    how.flags = O_RDONLY;
    how.singleLink = true;
    UniqueFd fd = OpenTrustedFile(root.Get(), folder, kPrivilegedUidsFile, how, why);
    if (fd && IsHostFile(root.Get(), fd.Get())) why = "it is one of the system host's own files";
    // Both are tested because a file that opened well may still have been refused as the host's.
    if (!fd || !why.empty()) {
        if (ignoredBecause != nullptr) *ignoredBecause = why;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd.Get(), buffer, sizeof buffer)) > 0 && text.size() < (1u << 20);)
        text.append(buffer, static_cast<std::size_t>(got));
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        // Without a '#', find gives npos and the line stays whole.
        line = line.substr(0, line.find('#'));
        size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            size_t end = pos;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            // A word that is not a whole number names nobody.
            if (end > pos && (end == line.size() || std::isspace(static_cast<unsigned char>(line[end])))) {
                // Compared as decimal text, so a long run of digits cannot overflow, and "01000"
                // does not name uid 1000. In "1000x 7" the digits end at the x, the word is
                // skipped, and the scan goes on at 7.
                if (line.compare(pos, end - pos, std::to_string(uid)) == 0) return true;
            }
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            pos = end;
        }
    }
    return false;
}

}  // namespace platform
