// Opening a program for a privileged start: component by component, without following links.
#include "platform/client/processes/trusted_program.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/base/file_trust.h"
#include "platform/base/root.h"

namespace platform {

namespace {

// Why this object may not stand on a trusted program's way, or empty: root's or the root's owner's,
// written by nobody else (a sticky folder excepted), no link.
std::string Untrusted(const struct stat& info, uid_t rootOwner, const std::string& name, bool folder) {
    std::string why = UntrustedFileReason(info, {rootOwner}, {.folder = folder, .stickyFolderSafe = true});
    return why.empty() ? why : name + ": " + why;
}

std::string LinuxPath(const std::string& program) {
    std::string path = program;
    const bool windows = program.find('\\') != std::string::npos || (program.size() > 1 && program[1] == ':');
    if (windows) {
        auto mapped = MapWindowsPath(program);
        if (!mapped) return {};
        path = mapped->string();
    }
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && path.size() > 4 &&
        ::strcasecmp(path.c_str() + path.size() - 4, ".exe") == 0) {
        std::string bare = path.substr(0, path.size() - 4);
        if (std::filesystem::exists(bare, ec)) return bare;
    }
    return path;
}

}  // namespace

TrustedProgram OpenTrustedProgram(const std::string& program, std::string& why) {
    TrustedProgram result;
    const std::filesystem::path path = LinuxPath(program);
    // The folders' links are resolved (their targets are walked and checked), the program's own name
    // is not: a link there would run whatever program its maker chose, with the caller's arguments.
    const std::string name = path.filename().string();
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    char real[PATH_MAX];
    if (name.empty() || name == "." || name == ".." || ::realpath(parent.c_str(), real) == nullptr) {
        why = "no program " + program;
        return result;
    }
    const std::filesystem::path resolved = std::filesystem::path(real) / name;
    struct stat rootInfo {};
    const uid_t rootOwner = ::stat(RootFolder().c_str(), &rootInfo) == 0 ? rootInfo.st_uid : 0;

    std::vector<std::string> parts;
    for (const auto& part : resolved.relative_path()) parts.push_back(part.string());
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string walked = "/";
    for (size_t i = 0; i < parts.size(); ++i) {
        struct stat info {};
        if (!folder || ::fstat(folder.Get(), &info) != 0) {
            why = "cannot open " + walked;
            return result;
        }
        why = Untrusted(info, rootOwner, walked, true);
        if (!why.empty()) return result;
        const bool last = i + 1 == parts.size();
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(folder.Get(), parts[i].c_str(), flags));
        walked = (std::filesystem::path(walked) / parts[i]).string();
        if (!next) {
            const int error = errno;
            if (last && error == ELOOP) why = walked + ": it is a symbolic link";
            else if (last && error == ENOENT) why = "no program " + program;
            else why = "cannot open " + walked + " (it changed while it was opened)";
            return result;
        }
        folder = std::move(next);
    }
    struct stat info {};
    if (::fstat(folder.Get(), &info) != 0) {
        why = "cannot open " + walked;
        return result;
    }
    why = Untrusted(info, rootOwner, walked, false);
    if (!why.empty()) return result;
    result.fd = std::move(folder);
    result.path = resolved.string();
    return result;
}

}  // namespace platform
