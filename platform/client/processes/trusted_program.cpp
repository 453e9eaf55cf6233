// Opening a program for a privileged start: component by component, following only links nobody
// else could have made or changed, never one at the program's name.
#include "platform/client/processes/trusted_program.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/file_trust.h"
#include "platform/base/root.h"
#include "platform/base/unredirected_open.h"

namespace platform {

namespace {

// Why this object may not stand on a trusted program's way, or empty: root's or the root's owner's,
// written by nobody else (a sticky folder excepted), no link.
std::string Untrusted(const struct stat& info, uid_t rootOwner, bool folder) {
    return UntrustedFileReason(info, {rootOwner}, {.folder = folder, .stickyFolderSafe = true});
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
    using Fault = UnredirectedOpening::Fault;
    TrustedProgram result;
    std::error_code error;
    const std::filesystem::path path = std::filesystem::absolute(LinuxPath(program), error);
    const std::string name = path.filename().string();
    if (error || name.empty() || name == "." || name == "..") {
        why = "no program " + program;
        return result;
    }
    struct stat rootInfo {};
    const uid_t rootOwner = ::stat(RootFolder().c_str(), &rootInfo) == 0 ? rootInfo.st_uid : 0;
    // From "/" one name at a time: every folder walked through is checked, a link on the way is
    // followed only when it and its folder are root's, the caller's or the root owner's and nobody
    // else may change that folder (whatever it points to is walked and checked in turn), and the
    // program's own name is never a link: a link there would run whatever program its maker chose,
    // with the caller's arguments.
    UnredirectedOpening opened = OpenUnredirected(
        path, {.linkOwners = {::geteuid(), rootOwner},
               .file = true,
               .make = false,
               .folderCheck = [rootOwner](const struct stat& info) { return Untrusted(info, rootOwner, true); },
               .makeCheck = {}});
    const std::string at = opened.at.string();
    switch (opened.fault) {
        case Fault::None: break;
        case Fault::NotAbsolute:
        case Fault::Missing: why = "no program " + program; return result;
        case Fault::Refused: why = at + ": " + opened.reason; return result;
        case Fault::Link: why = at + ": it is a symbolic link of uid " + std::to_string(opened.entry.st_uid); return result;
        case Fault::TooManyLinks: why = at + ": too many symbolic links on the way"; return result;
        case Fault::Changed: why = "cannot open " + at + " (it changed while it was opened)"; return result;
        case Fault::CannotOpen:
        case Fault::CannotMake:
        case Fault::MakeRefused: why = "cannot open " + at; return result;
    }
    struct stat info {};
    if (::fstat(opened.fd.Get(), &info) != 0) {
        why = "cannot open " + at;
        return result;
    }
    why = Untrusted(info, rootOwner, false);
    if (!why.empty()) {
        why = at + ": " + why;
        return result;
    }
    result.fd = std::move(opened.fd);
    result.path = at;
    return result;
}

}  // namespace platform
