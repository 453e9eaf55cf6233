#include "platform/setup/tools/setup_units.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/client/host/syshost_launcher.h"
#include "platform/setup/tools/setup_child.h"

namespace kavira_setup {
namespace fs = std::filesystem;

namespace {
using platform::UniqueFd;

// The names in the folder `fd` (but . and ..).
std::vector<std::string> Names(int fd) {
    std::vector<std::string> names;
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* folder = listing ? ::fdopendir(listing.Get()) : nullptr;
    if (folder == nullptr) return names;
    listing.Release();
    while (const dirent* entry = ::readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(folder);
    return names;
}

// Takes away the links in the units folder's "*.wants" folders that point to one of `units` in it, as
// enabling the units made them (systemctl enable, or the package's install where systemd does not
// run), whether their target is named in full or relative to their folder: with the units gone they
// would point nowhere. No link is followed (a ".wants" that is a link is not entered), and only what
// belongs to root or the units folder's owner is touched.
void RemoveWantsLinks(const Folder& unitsFolder, const std::vector<std::string>& units) {
    auto trusted = [&](uid_t uid) { return uid == 0 || uid == unitsFolder.Owner(); };
    const fs::path folder = unitsFolder.Path().lexically_normal();
    for (const std::string& wantsName : Names(unitsFolder.Fd())) {
        if (!wantsName.ends_with(".wants")) continue;
        UniqueFd wants(::openat(unitsFolder.Fd(), wantsName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat wantsInfo {};
        if (!wants || ::fstat(wants.Get(), &wantsInfo) != 0 || !trusted(wantsInfo.st_uid)) continue;
        for (const std::string& name : Names(wants.Get())) {
            struct stat info {};
            if (::fstatat(wants.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode) ||
                !trusted(info.st_uid))
                continue;
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(wants.Get(), name.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            const fs::path to = (folder / wantsName / std::string(target, static_cast<std::size_t>(length))).lexically_normal();
            if (to.parent_path() == folder && std::find(units.begin(), units.end(), to.filename().string()) != units.end())
                ::unlinkat(wants.Get(), name.c_str(), 0);
        }
    }
}

std::string Fill(std::string text, const std::string& name, const std::string& value) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}
}  // namespace

fs::path SystemctlProgram() {
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

bool SystemdRuns() {
    std::error_code error;
    return fs::is_directory("/run/systemd/system", error) && !SystemctlProgram().empty();
}

bool WriteUnits(const Folder& rootFolder, const Layout& layout, const fs::path& unitFolder, bool startUnits,
                std::vector<std::string>& madeUnits) {
    const fs::path& root = rootFolder.Path();
    std::error_code error;
    std::string why;
    bool ok = true;
    auto step = [&](bool done) {
        ok = ok && done;
        return ok;
    };
    // The units' folder is the caller's (or the system's): made as asked, the units written in it
    // under a private name and renamed, never through a link.
    fs::create_directories(unitFolder, error);
    Folder units;
    if (!units.OpenPlain(unitFolder, why)) step(Fail(why));
    for (const auto& templ : layout.units) {
        if (!ok) break;
        std::string text = ReadAll(templ);
        text = Fill(Fill(Fill(text, "@ROOT@", root.string()), "@SYSHOST@", layout.syshost.string()), "@KVSC@",
                    layout.kvsc.string());
        const fs::path unit = unitFolder / templ.stem();  // "kavira-syshost.service.in" -> ".service"
        const std::string name = unit.filename().string();
        const auto standing = CheckReplaceable(units.Fd(), name, units.Owner());
        if (standing && !standing->empty()) {
            step(Fail("refused " + unit.string() + ": " + *standing));
            break;
        }
        const bool existed = standing.has_value();
        if (existed) {
            const auto old = ReadTrusted(units.Fd(), name, units.Owner(), unit, why);
            if (old && *old == text) continue;
        }
        if (!step(WriteFileAt(units.Fd(), name, text, 0644, existed, why) || Fail("cannot write " + unit.string())))
            break;
        if (!existed) madeUnits.push_back("unit " + unit.string());
    }
    if (startUnits) {
        // The units' host takes over from the one this run started on demand; where systemd does not
        // run, nothing is left running.
        syshost::StopHost(Pinned(rootFolder));
        if (SystemdRuns()) {
            const std::string systemctl = SystemctlProgram();
            step(Run({systemctl, "daemon-reload"}) == 0);
            std::vector<std::string> enable = {systemctl, "enable", "--now"};
            for (const auto& templ : layout.units) enable.push_back(templ.stem().string());
            step(Run(enable) == 0);
        } else {
            std::printf("systemd does not run here (no /run/systemd/system): the units are written to %s, "
                        "nothing is started\n",
                        unitFolder.c_str());
        }
    }
    return ok;
}

void RemoveUnits(const Record& record, const fs::path& unitFolder, bool stopUnits) {
    // Only the set-up's own units are taken away, and only from the folder this run would write them to
    // (the machine-wide root's, or --units): a record's line is no reason to remove a file anywhere else.
    std::vector<std::string> paths;
    record.Each("unit", [&](const std::string& unit) { paths.push_back(unit); });
    RemoveUnits(paths, unitFolder, stopUnits);
}

void RemoveUnits(const std::vector<std::string>& paths, const fs::path& unitFolder, bool stopUnits) {
    std::vector<std::string> units;
    for (const std::string& unit : paths) {
        const fs::path path = fs::path(unit).lexically_normal();
        const std::string name = path.filename().string();
        if (!path.is_absolute() || !name.starts_with("kavira-") || !name.ends_with(".service")) continue;
        if (unitFolder.empty() || path.parent_path() != unitFolder.lexically_normal()) {
            std::fprintf(stderr, "kavira-setup: kept %s: --remove takes units only from %s\n", Printable(unit).c_str(),
                         unitFolder.empty() ? "the folder named with --units" : unitFolder.c_str());
            continue;
        }
        units.push_back(name);
    }
    if (units.empty()) return;
    if (stopUnits && SystemdRuns()) {
        std::vector<std::string> disable = {SystemctlProgram().string(), "disable", "--now"};
        disable.insert(disable.end(), units.begin(), units.end());
        Run(disable);
    }
    Folder unitsFolder;
    std::string why;
    if (unitsFolder.OpenPlain(unitFolder, why)) {
        for (const auto& name : units)
            if (CheckReplaceable(unitsFolder.Fd(), name, unitsFolder.Owner()) == std::optional<std::string>(std::string()))
                ::unlinkat(unitsFolder.Fd(), name.c_str(), 0);
        // systemctl disable takes them away only where systemd runs.
        RemoveWantsLinks(unitsFolder, units);
    }
    if (stopUnits && SystemdRuns()) Run({SystemctlProgram().string(), "daemon-reload"});
}

}  // namespace kavira_setup
