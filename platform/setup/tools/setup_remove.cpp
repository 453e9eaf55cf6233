#include "platform/setup/tools/setup_remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/processes/service_control.h"
#include "platform/registry/registry.h"
#include "platform/setup/tools/setup_child.h"
#include "platform/setup/tools/setup_common.h"
#include "platform/setup/tools/setup_units.h"

namespace kavira_setup {
namespace {
namespace fs = std::filesystem;
using platform::UniqueFd;

// How long --remove waits for the host to stop and for what runs from the root to end.
constexpr int kHostStopWaitMs = 30000;
constexpr auto kProcessEndWait = std::chrono::seconds(10);

bool KeyIsEmpty(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    DWORD keys = 0, values = 0;
    const LSTATUS status =
        RegQueryInfoKeyA(handle, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
    RegCloseKey(handle);
    return status == ERROR_SUCCESS && keys == 0 && values == 0;
}

// The processes whose program lies inside the root (the service, infokeeper, the prompt, what else the
// root's programs started), this one left out: inside the folder opened as the root, wherever its name
// is now.
std::vector<pid_t> ProcessesOfRoot(const Folder& rootFolder) {
    std::vector<pid_t> found;
    std::error_code missing;
    const fs::path root = fs::read_symlink(Pinned(rootFolder), missing);
    if (missing || !root.is_absolute()) return found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        std::error_code error;
        std::string program = fs::read_symlink(fs::path("/proc") / entry->d_name / "exe", error).string();
        if (error) continue;
        if (constexpr std::string_view deleted = " (deleted)"; program.ends_with(deleted))
            program.resize(program.size() - deleted.size());
        if (InsideRoot(root, program)) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Ends what runs in the root: asked first, killed after a bound; says what it could not end.
bool EndProcessesOfRoot(const Folder& root) {
    auto alive = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; };
    std::vector<pid_t> running = ProcessesOfRoot(root);
    for (pid_t pid : running) ::kill(pid, SIGTERM);
    for (int signal : {SIGTERM, SIGKILL}) {
        if (signal == SIGKILL)
            for (pid_t pid : running) ::kill(pid, SIGKILL);
        const auto deadline = std::chrono::steady_clock::now() + kProcessEndWait;
        for (;;) {
            // A process that ended but is not reaped yet has no program any more: it counts as ended.
            running = ProcessesOfRoot(root);
            std::erase_if(running, [&](pid_t pid) { return !alive(pid); });
            if (running.empty() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (running.empty()) return true;
    }
    for (pid_t pid : running)
        std::fprintf(stderr, "kavira-setup: process %d of the root did not end\n", static_cast<int>(pid));
    return false;
}

// Takes a file or an empty folder the record names away: only inside the root, reached from the root
// folder without following links, and only when it is the owner's (or root's). False when it stays
// although it may go (a folder that still holds something stays, as it should).
bool RemoveInside(const Folder& root, const fs::path& path, bool folder) {
    const auto relative = InsideRoot(root.Path(), path);
    if (!relative) {
        std::fprintf(stderr, "kavira-setup: kept %s: it lies outside the root\n", Printable(path.string()).c_str());
        return true;
    }
    std::string why;
    UniqueFd parent = root.Below(relative->parent_path(), false, nullptr, why);
    if (!parent) {
        if (why.starts_with("refused"))
            std::fprintf(stderr, "kavira-setup: kept %s: %s\n", Printable(path.string()).c_str(),
                         Printable(why).c_str());
        return true;
    }
    const std::string name = relative->filename().string();
    struct stat info {};
    if (::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (info.st_uid != root.Owner() && info.st_uid != 0) {
        std::fprintf(stderr, "kavira-setup: kept %s: it belongs to uid %u\n", Printable(path.string()).c_str(),
                     static_cast<unsigned>(info.st_uid));
        return true;
    }
    if (folder && !S_ISDIR(info.st_mode)) return true;
    if (::unlinkat(parent.Get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return true;  // a folder only when empty
    if (errno == ENOENT || (folder && (errno == ENOTEMPTY || errno == EEXIST))) return true;
    std::fprintf(stderr, "kavira-setup: cannot remove %s: %s\n", Printable(path.string()).c_str(),
                 std::strerror(errno));
    return false;
}

// Empties the folder `fd`, never following a link: false (errno) when something stays.
bool EmptyFolder(int fd) {
    UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* folder = listing ? ::fdopendir(listing.Get()) : nullptr;
    if (folder == nullptr) return false;
    listing.Release();
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(folder);
    for (const auto& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return false;
        UniqueFd below(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!below || !EmptyFolder(below.Get())) return false;
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return false;
    }
    return true;
}

// Takes the root folder the set-up made away whole, with what its host and registry kept in it: what
// lies in the folder as opened, then the folder by its name, only while that still names it.
bool RemoveRoot(const Folder& root) {
    if (!EmptyFolder(root.Fd())) return false;
    if (!NameStillNamesRoot(root)) {
        errno = ESTALE;
        return false;
    }
    return ::rmdir(root.Path().c_str()) == 0 || errno == ENOENT;
}

}  // namespace

int Remove(const fs::path& root, const fs::path& unitFolder, bool stopUnits) {
    std::error_code error;
    const fs::path recordFile = root / kRecordFile;
    if (!fs::exists(recordFile, error) && !fs::is_symlink(recordFile, error)) {
        std::printf("nothing to remove: %s holds no record of a set-up\n", root.c_str());
        return 0;
    }
    Folder rootFolder;
    std::string why;
    if (!rootFolder.OpenRoot(root, why)) {
        std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
        return 1;
    }
    Record record(rootFolder);
    bool found = false;
    if (!record.Load(why, &found)) {
        std::fprintf(stderr, "kavira-setup: %s: nothing is removed by a record another user made or may write\n", why.c_str());
        return 1;
    }
    if (!found) {
        std::printf("nothing to remove: %s holds no record of a set-up\n", root.c_str());
        return 0;
    }
    // The units first: nothing may start the host or the service again while they go.
    RemoveUnits(record, unitFolder, stopUnits);
    // The service's registration and the registry's values go as the root's owner would take them away.
    const RunAs owner = RootsOwner(rootFolder);
    InRoot(owner, rootFolder, [&] {
        if (record.Has(std::string("service ") + kServiceName) && ServiceInstalled()) {
            StopService();
            RunServiceProgram(rootFolder, "/UnregServer", owner);
        }
        record.Each("value", [&](const std::string& line) {
            const auto tab = line.find('\t');
            HKEY handle = nullptr;
            if (tab == std::string::npos ||
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, line.substr(0, tab).c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
                return;
            RegDeleteValueA(handle, line.substr(tab + 1).c_str());
            RegCloseKey(handle);
        });
        record.Each("key", [&](const std::string& key) {
            if (KeyIsEmpty(key)) RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
        });
        return 0;
    });
    // What runs in the root ends before its files go: its host (which ends what it started) and every
    // program of the root's folders, each wait bounded.
    if (!syshost::StopHost(Pinned(rootFolder), kHostStopWaitMs))
        std::fprintf(stderr, "kavira-setup: the system host of %s did not stop\n", root.c_str());
    const bool ended = EndProcessesOfRoot(rootFolder);
    // The files go as the root's owner takes them away. What could not go keeps the record, so that a
    // later --remove finds it still.
    const int removed = InRoot(owner, rootFolder, [&] {
        bool all = true;
        record.Each("file", [&](const std::string& file) { all = RemoveInside(rootFolder, file, false) && all; });
        record.Each("dir", [&](const std::string& folder) { all = RemoveInside(rootFolder, folder, true) && all; });
        if (!all) return 1;
        ::unlinkat(rootFolder.Fd(), kRecordFile, 0);
        // A root the set-up made goes whole, with what its host and registry kept in it.
        if (record.Has("root " + root.string()) && !RemoveRoot(rootFolder)) {
            std::fprintf(stderr, "kavira-setup: cannot remove %s: %s\n", root.c_str(), std::strerror(errno));
            return 1;
        }
        return 0;
    });
    if (removed != 0) {
        std::fprintf(stderr, "kavira-setup: not all that the set-up made in %s could be removed\n", root.c_str());
        return 1;
    }
    if (!ended) {
        std::fprintf(stderr, "kavira-setup: what the set-up made in %s is removed, but programs of it still run\n",
                     root.c_str());
        return 1;
    }
    std::printf("removed what the set-up made in %s\n", root.c_str());
    return 0;
}

}  // namespace kavira_setup
