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

namespace platform {
namespace {

// -1 when no uid is stood in.
std::atomic<std::int64_t> g_simulatedUid{-1};

}  // namespace

std::uint32_t CurrentUserId() {
    std::int64_t simulated = g_simulatedUid.load(std::memory_order_relaxed);
    if (simulated >= 0) return static_cast<std::uint32_t>(simulated);
    return static_cast<std::uint32_t>(::geteuid());
}

void SetSimulatedUserId(std::optional<std::uint32_t> uid) {
    g_simulatedUid.store(uid ? static_cast<std::int64_t>(*uid) : -1, std::memory_order_relaxed);
}

bool IsPrivilegedUser(std::uint32_t uid, bool* listTrusted) {
    if (listTrusted != nullptr) *listTrusted = true;
    if (uid == 0) return true;
    const std::filesystem::path root = RootFolder();
    int fd = ::open((root / "privileged_uids").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    struct stat folder {};
    bool trusted = ::fstat(fd, &info) == 0 && ::stat(root.c_str(), &folder) == 0 && S_ISREG(info.st_mode) &&
                   (info.st_uid == folder.st_uid || info.st_uid == 0) && (info.st_mode & 022) == 0;
    std::string text;
    char buffer[4096];
    for (ssize_t got; trusted && (got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1u << 20);)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    if (!trusted) {
        if (listTrusted != nullptr) *listTrusted = false;
        return false;
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        size_t pos = 0;
        while (pos < line.size()) {
            while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
            size_t end = pos;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            // A word that is not a whole number names nobody.
            if (end > pos && (end == line.size() || std::isspace(static_cast<unsigned char>(line[end])))) {
                if (line.compare(pos, end - pos, std::to_string(uid)) == 0) return true;
            }
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            pos = end;
        }
    }
    return false;
}

}  // namespace platform
