// kavira-setup: makes a machine root from an installation of the suite, as the suite's installer does.
//
//   kavira-setup [--root FOLDER] [--units FOLDER] [--remove]
//
// The root is --root, else KAVIRA_ROOT, else the machine-wide root /var/lib/kavira. A run makes the root's
// folders, fills its system and install folders from the installation (what the installation's
// "setup.list" names), writes the components' keys, the reader driver, the code-signing trust anchor and
// the PC/SC service (installed with "/Service"); for the machine-wide root, run by root, it also writes the
// systemd units of the system host and of the service and, where systemd runs, enables and starts them
// (--units FOLDER writes them there instead and starts nothing). What it made is kept in the root's
// "kavira-setup.record": a second run changes nothing, and --remove stops what runs in the root (the
// service, the host and the programs of the root's folders, each bounded), then takes away what the
// record names inside the root and the set-up's units in the folder it writes them to (the machine-wide
// root's, or --units), and nothing else; what it could not take away keeps the record. Root's set-up or
// --remove of another user's root does its work inside that root (folders, files, record, registry, the
// root's programs) as that root's owner (his uid and group, no other groups, a clean environment), so
// that what it leaves there is his, as after his own run; only the units and the ending of what runs
// from the root stay root's. The set-up lists the owner as the root's administrator (privileged_uids),
// as the owner's own set-up does.
//
// Another local user may share the root (1777): the run goes through the root from its folder one name at
// a time, never through a link, and uses a folder, file or record it did not make only when it belongs to
// the root's owner (or root) and nobody else may write it; anything else in its way is refused by name and
// left alone (setup_files.h). What it writes gets a fixed mode, whatever the caller's umask.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/root_files.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/processes/service_control.h"
#include "platform/crypt/code_signature.h"
#include "platform/registry/registry.h"
#include "platform/setup/tools/setup_files.h"

namespace {
namespace fs = std::filesystem;
using kavira_setup::Folder;
using platform::UniqueFd;

constexpr char kMachineRoot[] = "/var/lib/kavira";

// Where the PIN prompt the root's service starts appears, and what it needs: said once the root is
// made, since nothing else would tell (a prompt without them shows nothing).
void SayWhereThePromptShows(const fs::path& root) {
    std::printf("the PIN prompt (cardprompt) appears on the screen of the console user: the user of the active\n"
                "  session on seat0 (logind), or the uid in %s/console_uid (a file of the root's owner that\n"
                "  nobody else may write; the service must run as root or as that user); it draws on the DISPLAY\n"
                "  (or WAYLAND_DISPLAY) of the environment the root's system host was started in\n",
                root.c_str());
    if (root == kMachineRoot)
        std::printf("  (this root's host is started by kavira-syshost.service: name the display there, e.g.\n"
                    "  'systemctl edit kavira-syshost.service' with Environment=DISPLAY=:0)\n");
}
// A word the shell takes as it is: quoted when it holds anything but letters, digits and / . _ - + , : @ %.
std::string ShellWord(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%") ==
                             std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The programs (kvsc, kvsim, the device manager, ...) work on the machine-wide root unless KAVIRA_ROOT
// names another: a root of one's own is theirs only with the line said here.
void SayHowToUseTheRoot(const fs::path& root) {
    if (root == kMachineRoot) return;
    std::printf("the suite's programs use this root when KAVIRA_ROOT names it (unset, they use %s):\n"
                "    export KAVIRA_ROOT=%s\n",
                kMachineRoot, ShellWord(root.string()).c_str());
}

constexpr char kSystemUnitFolder[] = "/etc/systemd/system";
constexpr char kRecordFile[] = "kavira-setup.record";
// A record is a few hundred lines: one far larger is no set-up's.
constexpr std::size_t kRecordLimit = 4 * 1024 * 1024;
constexpr char kServiceName[] = "cardsvc";
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
constexpr char kInstallFolder[] = "C:\\Program Files\\VARNOX\\Kavira Base Components";
constexpr auto kProgramWait = std::chrono::seconds(60);
// How long --remove waits for the service to stop and for what runs from the root to end.
constexpr auto kServiceStopWait = std::chrono::seconds(30);
constexpr int kHostStopWaitMs = 30000;
constexpr auto kProcessEndWait = std::chrono::seconds(10);
// How long the work a run does inside another user's root as him may take (its copies, the service's
// registration and the host's start, each bounded as well).
constexpr auto kRootWorkWait = std::chrono::seconds(600);

// The installation as its list names it: the files a root's system and install folders get, and the
// programs and unit templates the units name.
struct Layout {
    std::vector<fs::path> system32;
    std::vector<fs::path> install;
    fs::path anchor;
    fs::path syshost;
    fs::path kvsc;
    std::vector<fs::path> units;
};

bool ReadLayout(const fs::path& list, Layout& layout, std::string& why) {
    std::ifstream in(list);
    if (!in) {
        why = "no installation list " + list.string();
        return false;
    }
    // Paths in the installed list are relative to the prefix the list lies in (share/kavira below it).
    const fs::path prefix = list.parent_path().parent_path().parent_path();
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string kind = line.substr(0, space);
        const fs::path file = prefix / line.substr(space + 1);
        if (kind == "system32") layout.system32.push_back(file);
        else if (kind == "install") layout.install.push_back(file);
        else if (kind == "anchor") layout.anchor = file;
        else if (kind == "syshost") layout.syshost = file;
        else if (kind == "kvsc") layout.kvsc = file;
        else if (kind == "unit") layout.units.push_back(file);
    }
    if (layout.system32.empty()) {
        why = list.string() + " names no files";
        return false;
    }
    return true;
}

fs::path OwnFolder() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
}

// What a run made, one line each ("file <path>", "value <key>\t<name>", ...), in the order made. It lies
// in the root and is trusted only as a file of the root's owner (or root) that nobody else may write:
// another user's record would make --remove take away what its lines name.
class Record {
public:
    explicit Record(const Folder& root) : root_(root) {}
    // Reads the record; false with `why` when one is there that may not be used. `found`: one was there.
    bool Load(std::string& why, bool* found = nullptr) {
        const auto text = kavira_setup::ReadTrusted(root_.Fd(), kRecordFile, root_.Owner(), root_.Path() / kRecordFile, why,
                                                    kRecordLimit);
        if (found != nullptr) *found = text.has_value();
        if (!text) return why.empty();
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines_.push_back(line);
        return true;
    }
    bool Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
    void Add(const std::string& line) {
        if (!Has(line)) lines_.push_back(line);
    }
    const std::vector<std::string>& Lines() const { return lines_; }
    bool Empty() const { return lines_.empty(); }
    // Written whole under a private name and renamed: a run killed midway leaves the old record or the new.
    bool Save() const {
        std::string text;
        for (const auto& line : lines_) text += line + '\n';
        std::string why;
        return kavira_setup::WriteFileAt(root_.Fd(), kRecordFile, text, 0644, true, why);
    }

private:
    const Folder& root_;
    std::vector<std::string> lines_;
};

// The root's owner when root works on another user's root: the set-up does its work inside that root as
// him (his uid and group, no other groups, a clean environment), the way his own set-up would.
struct RunAs {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

// Root's set-up or --remove of another user's root writes, copies, removes and runs nothing there as
// root: he may rename, replace or link any name in it at any moment, and what the set-up leaves there
// must be his to change and to take away.
RunAs RootsOwner(const Folder& root) {
    struct stat info {};
    if (::geteuid() != 0 || root.Owner() == 0 || ::fstat(root.Fd(), &info) != 0) return {};
    const passwd* user = ::getpwuid(root.Owner());
    return {.drop = true,
            .uid = root.Owner(),
            .gid = user != nullptr ? user->pw_gid : info.st_gid,
            .name = user != nullptr ? user->pw_name : std::to_string(root.Owner()),
            .home = user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0' ? user->pw_dir : "/"};
}

// Where the root's folder is reached through the descriptor opened for it, whatever another user does to
// its name meanwhile ("/proc/self/fd/N"): root's own calls on the root go there, never to the root's name.
fs::path Pinned(const Folder& root) { return fs::path("/proc/self/fd") / std::to_string(root.Fd()); }

// Whether the root's name still names the folder opened for it.
bool NameStillNamesRoot(const Folder& root) {
    struct stat named {}, opened {};
    return ::lstat(root.Path().c_str(), &named) == 0 && ::fstat(root.Fd(), &opened) == 0 && S_ISDIR(named.st_mode) &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Becomes the root's owner for good, with the environment a program of his root needs and nothing of
// the caller's (its home, its display, its settings), working in the root's folder as opened. The
// root's programs find the root by its name (KAVIRA_ROOT): it must still name that folder once he may
// change it no more than he could himself.
bool BecomeOwner(const RunAs& owner, const Folder& root) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) {
        std::fprintf(stderr, "kavira-setup: cannot become the root's owner (uid %u)\n", static_cast<unsigned>(owner.uid));
        return false;
    }
    if (::clearenv() != 0 || ::fchdir(root.Fd()) != 0) return false;
    if (!NameStillNamesRoot(root)) {
        std::fprintf(stderr, "kavira-setup: %s no longer names the root folder opened for this run: nothing done\n",
                     root.Path().c_str());
        return false;
    }
    return ::setenv("KAVIRA_ROOT", root.Path().c_str(), 1) == 0 && ::setenv("HOME", owner.home.c_str(), 1) == 0 &&
           ::setenv("USER", owner.name.c_str(), 1) == 0 && ::setenv("LOGNAME", owner.name.c_str(), 1) == 0 &&
           ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1) == 0;
}

// Closes every descriptor from 3 on but `keep` (a negative one keeps none).
void CloseAllBut(int keep) {
    if (keep < 3) {
        ::close_range(3, ~0U, 0);
        return;
    }
    if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// What a child that became another user writes is his to choose, and programs he left behind may hold
// its pipes open: it is shown on this process's own output and error with its control characters
// escaped, at most this much of each, and read no longer than this after the child ended.
constexpr std::size_t kChildOutputLimit = 64 * 1024;
constexpr auto kOutputAfterEnd = std::chrono::seconds(2);

struct ChildOutput {
    int fd = -1;
    std::FILE* to = nullptr;
    std::size_t shown = 0;
};

// Reads what is there on the child's pipes (waiting at most `waitMs`) and shows it; false once all ended.
bool ShowChildOutput(std::vector<ChildOutput>& outputs, int waitMs) {
    std::vector<pollfd> polled;
    for (const auto& output : outputs)
        if (output.fd >= 0) polled.push_back({output.fd, POLLIN, 0});
    if (polled.empty()) {
        if (waitMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return false;
    }
    if (::poll(polled.data(), polled.size(), waitMs) <= 0) return true;
    for (auto& output : outputs) {
        if (output.fd < 0) continue;
        char bytes[4096];
        const ssize_t got = ::read(output.fd, bytes, sizeof bytes);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            ::close(output.fd);
            output.fd = -1;
            continue;
        }
        const std::size_t room = kChildOutputLimit > output.shown ? kChildOutputLimit - output.shown : 0;
        const std::size_t take = std::min(room, static_cast<std::size_t>(got));
        if (take > 0) std::fputs(kavira_setup::Printable(std::string_view(bytes, take)).c_str(), output.to);
        if (take < static_cast<std::size_t>(got) && room > 0)
            std::fputs("\nkavira-setup: (more output of the root's owner left out)\n", output.to);
        output.shown += static_cast<std::size_t>(got);
        std::fflush(output.to);
    }
    return true;
}

// Waits for a child, at most `bound`, showing what it writes to `outputs` meanwhile: its exit code, -1
// when it did not end (it is killed, with its process group) or ended by a signal.
int WaitFor(pid_t child, std::chrono::seconds bound, const std::string& what, std::vector<ChildOutput> outputs = {}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            for (auto& output : outputs)
                if (output.fd >= 0) ::close(output.fd);
            std::fprintf(stderr, "kavira-setup: %s did not end within %lld s\n", what.c_str(),
                         static_cast<long long>(bound.count()));
            return -1;
        }
        ShowChildOutput(outputs, 20);
    }
    // What the child wrote before it ended; a program it left behind that holds the pipes keeps them no
    // longer than this.
    const auto drained = std::chrono::steady_clock::now() + kOutputAfterEnd;
    while (ShowChildOutput(outputs, 20) && std::chrono::steady_clock::now() < drained) {
    }
    for (auto& output : outputs)
        if (output.fd >= 0) ::close(output.fd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with its arguments (no shell), bounded; its exit code, -1 when it did not run or end.
// The program gets the standard descriptors and no other; with `folderFd`, the program is the file
// command[0] names in that folder, never through a link (command[0] is then only its name as shown).
int Run(const std::vector<std::string>& command, bool quiet = false, int folderFd = -1, const std::string& name = {}) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (quiet) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
        }
        if (folderFd >= 0) {
            // Open across the start: a script's interpreter reads it through the folder's descriptor.
            if (::dup2(folderFd, 3) != 3) ::_exit(127);
            CloseAllBut(3);
            ::execveat(3, name.c_str(), argv.data(), environ, AT_SYMLINK_NOFOLLOW);
            ::_exit(127);
        }
        CloseAllBut(-1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return WaitFor(child, kProgramWait, command[0]);
}

// Does `work` (which returns an exit code) inside the root as its owner: here when the caller is the
// owner (or the root is root's), else in a child process that became the owner before it touches
// anything, bounded. The child has no terminal of the caller's (a session of its own, its input from
// /dev/null, its output through pipes this process shows with a bound) and no descriptor of the
// caller's but the root folder's: he may replace any program of his root it runs. 1 when that child
// could not become him or did not end.
template <typename Work>
int InRoot(const RunAs& owner, const Folder& root, Work&& work) {
    if (!owner.drop) return work();
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return 1;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return 1;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (::setsid() < 0 || null < 0 || ::dup2(null, 0) != 0 || ::dup2(out[1], 1) != 1 || ::dup2(err[1], 2) != 2)
            ::_exit(code);
        CloseAllBut(root.Fd());
        if (BecomeOwner(owner, root)) code = work();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (child < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return 1;
    }
    const int code = WaitFor(child, kRootWorkWait, "the work in the root as its owner (uid " + std::to_string(owner.uid) + ")",
                             {{.fd = out[0], .to = stdout}, {.fd = err[0], .to = stderr}});
    return code < 0 ? 1 : code;
}

fs::path SystemctlProgram() {
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

bool SystemdRuns() {
    std::error_code error;
    return fs::is_directory("/run/systemd/system", error) && !SystemctlProgram().empty();
}

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Runs the root's PC/SC service program with `option` (/Service, /UnregServer), as whoever this
// process is, from the root's system folder as opened (never through a link); its exit code. A failure
// as the root's owner is told with his uid.
int RunServiceProgram(const Folder& root, const char* option, const RunAs& owner) {
    const fs::path folder = fs::path("c") / "Windows" / "System32";
    const fs::path program = root.Path() / folder / kServiceName;
    std::string why;
    const UniqueFd system32 = root.Below(folder, false, nullptr, why);
    const int code = system32 ? Run({program.string(), option}, false, system32.Get(), kServiceName) : -1;
    if (!system32) std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
    if (code != 0 && owner.drop)
        std::fprintf(stderr, "kavira-setup: %s %s, run as the root's owner (uid %u), ended with %d\n", program.c_str(),
                     option, static_cast<unsigned>(owner.uid), code);
    return code;
}

bool Fail(const std::string& why) {
    std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
    return false;
}

class Setup {
public:
    Setup(const kavira_setup::Folder& root, Record& record) : root_(root), record_(record) {}

    // Opens a folder of the root, making what is missing (each level recorded); a folder in the way
    // that the set-up did not make and that is not the owner's alone is refused.
    UniqueFd OpenFolder(const fs::path& folder) {
        const auto relative = kavira_setup::InsideRoot(root_.Path(), folder);
        if (!relative) {
            Fail(folder.string() + " lies outside the root");
            return {};
        }
        std::vector<fs::path> made;
        std::string why;
        UniqueFd fd = root_.Below(*relative, true, &made, why);
        for (const auto& path : made) record_.Add("dir " + path.string());
        if (!fd) Fail(why);
        return fd;
    }

    bool MakeFolder(const fs::path& folder) { return static_cast<bool>(OpenFolder(folder)); }

    // Copies `from` into `folder` unless the same bytes are there; under a private name, then renamed.
    bool Copy(const fs::path& from, const fs::path& folder) {
        const fs::path to = folder / from.filename();
        std::error_code error;
        if (!fs::is_regular_file(from, error)) return Fail("the installation has no " + from.string());
        const std::string bytes = ReadAll(from);
        UniqueFd folderFd = OpenFolder(folder);
        if (!folderFd) return false;
        const std::string name = from.filename().string();
        const auto standing = kavira_setup::CheckReplaceable(folderFd.Get(), name, root_.Owner());
        if (standing && !standing->empty()) return Fail("refused " + to.string() + ": " + *standing);
        const bool existed = standing.has_value();
        std::string why;
        if (existed) {
            const auto old = kavira_setup::ReadTrusted(folderFd.Get(), name, root_.Owner(), to, why);
            if (old && *old == bytes) return true;
        }
        const mode_t mode = (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
        // A file that replaces one reaches the disk before the rename, so that a crash leaves the old file or
        // the new one; a new file needs no such wait (one a crash left short differs from the installation's,
        // and the next run writes it again).
        if (!kavira_setup::WriteFileAt(folderFd.Get(), name, bytes, mode, existed, why))
            return Fail("cannot write " + to.string());
        if (!existed) record_.Add("file " + to.string());
        return true;
    }

    // Makes the key path one level at a time, recording each level it made.
    bool Key(const std::string& key) {
        std::string path;
        std::istringstream parts(key);
        for (std::string part; std::getline(parts, part, '\\');) {
            path += (path.empty() ? "" : "\\") + part;
            HKEY handle = nullptr;
            DWORD disposition = 0;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                &disposition) != ERROR_SUCCESS)
                return Fail("cannot make the key HKLM\\" + path);
            RegCloseKey(handle);
            if (disposition == REG_CREATED_NEW_KEY) record_.Add("key " + path);
        }
        return true;
    }

    // Sets the value when it is missing; one that exists keeps what the machine's administrator gave it,
    // unless `replace` (what belongs to the installation itself: its version, its trust anchor).
    bool Value(const std::string& key, const std::string& name, DWORD type, const std::vector<BYTE>& data,
               bool replace = false) {
        if (!Key(key)) return false;
        HKEY handle = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
            return Fail("cannot open HKLM\\" + key);
        DWORD oldType = 0;
        std::vector<BYTE> old;
        const bool existed = platform::QueryRegistryValue(handle, name.c_str(), oldType, old) == ERROR_SUCCESS;
        LSTATUS status = ERROR_SUCCESS;
        if (!existed || (replace && (oldType != type || old != data)))
            status = RegSetValueExA(handle, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS) return Fail("cannot write HKLM\\" + key + " " + name);
        if (!existed) record_.Add("value " + key + "\t" + name);
        return true;
    }

    bool Text(const std::string& key, const std::string& name, const std::string& text, bool replace = false) {
        std::vector<BYTE> data(text.begin(), text.end());
        data.push_back(0);
        return Value(key, name, REG_SZ, data, replace);
    }

    bool Dword(const std::string& key, const std::string& name, DWORD number) {
        std::vector<BYTE> data(sizeof number);
        std::memcpy(data.data(), &number, sizeof number);
        return Value(key, name, REG_DWORD, data);
    }

private:
    const kavira_setup::Folder& root_;
    Record& record_;
};

bool ServiceInstalled() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS) : nullptr;
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return service != nullptr;
}

std::string Fill(std::string text, const std::string& name, const std::string& value) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

// The components the device manager lists (its update list's sections by HttpName), with the version of
// this installation.
struct Component {
    const char* key;
    const char* displayName;
    const char* httpName;
};
constexpr Component kComponents[] = {
    {"Kavira Base Components", "Kavira Base Components", "BASE"},
    {"Kavira Control Center", "Kavira Control Center", "DEVCENTER"},
    {"Quillet", "Quillet signature API", "QUILLET"},
};

// The USB readers' product ids (vendor 4E2B) the reader driver serves.
constexpr const char* kUsbProducts[] = {"0100", "0200", "0300", "0400", "9102"};

// What a set-up does inside the root: its folders, files, record and registry, and the service's
// registration. Its exit code.
int SetUpRoot(const Folder& rootFolder, bool rootExisted, const Layout& layout, const RunAs& owner) {
    const fs::path& root = rootFolder.Path();
    std::string why;
    Record record(rootFolder);
    if (!record.Load(why)) {
        std::fprintf(stderr, "kavira-setup: %s: the set-up uses no record another user made or may write\n", why.c_str());
        return 1;
    }
    if (!rootExisted) record.Add("root " + root.string());
    Setup setup(rootFolder, record);
    bool ok = true;
    auto step = [&](bool done) {
        ok = ok && done;
        return ok;
    };
    // The owner of a root of their own administers it (root always does), also when root sets the root
    // up for them: the root's programs the set-up starts run as the owner. The list is the host's only
    // when it is the owner's (or root's) alone: one of another user's is refused here as well.
    if (rootFolder.Owner() != 0) {
        const fs::path privileged = root / platform::kPrivilegedUidsFile;
        const auto listed =
            kavira_setup::ReadTrusted(rootFolder.Fd(), platform::kPrivilegedUidsFile, rootFolder.Owner(), privileged, why);
        if (!why.empty()) return Fail(why), 1;
        if (!listed) {
            if (!kavira_setup::WriteFileAt(rootFolder.Fd(), platform::kPrivilegedUidsFile,
                                           std::to_string(rootFolder.Owner()) + "\n", 0644, false, why))
                return Fail("cannot write " + privileged.string()), 1;
            record.Add("file " + privileged.string());
        }
    }
    const fs::path system32 = root / "c" / "Windows" / "System32";
    const auto installFolder = platform::MapWindowsPath(kInstallFolder);
    step(setup.MakeFolder(system32) && setup.MakeFolder(system32 / "drivers") && installFolder &&
         setup.MakeFolder(*installFolder) && setup.MakeFolder(root / "c" / "logs"));
    if (!ok) {
        record.Save();
        return 1;
    }
    // Copies, so that nothing written into a root's folders reaches the installation; the programs of the
    // install folder find their libraries in the system folder.
    for (const auto& file : layout.system32) step(setup.Copy(file, system32));
    for (const auto& file : layout.install) step(setup.Copy(file, *installFolder));

    for (const auto& component : kComponents) {
        const std::string key = std::string("Software\\VARNOX\\") + component.key;
        step(setup.Text(key, "Version", KAVIRA_VERSION, true) && setup.Text(key, "ComponentName", component.displayName) &&
             setup.Text(key, "HttpName", component.httpName));
    }
    step(setup.Text(kProductKey, "InstallDir", kInstallFolder));
    // The USB reader driver and the devices it serves; the USB reader line installed.
    step(setup.Text("SYSTEM\\CurrentControlSet\\Services\\rdrwire", "ImagePath", "System32\\drivers\\rdrwire.sys"));
    for (const char* product : kUsbProducts)
        step(setup.Text(std::string("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_4E2B&PID_") + product, "Service",
                        "rdrwire"));
    step(setup.Dword(std::string(kProductKey) + "\\Reader\\Kavira USB", "Installed", 1));
    // The code-signing trust anchor the installation was signed for.
    const std::string anchor = ReadAll(layout.anchor);
    if (anchor.size() != platform::Ed25519Key{}.size()) {
        Fail("no trust anchor in " + layout.anchor.string());
        ok = false;
    } else {
        step(setup.Value(platform::kTrustAnchorKey, platform::kTrustAnchorValue, REG_BINARY,
                         std::vector<BYTE>(anchor.begin(), anchor.end()), true));
    }
    record.Save();
    if (!ok) return 1;

    if (!ServiceInstalled()) {
        if (RunServiceProgram(rootFolder, "/Service", owner) != 0 || !ServiceInstalled()) {
            Fail("\"/Service\" did not install the PC/SC service");
            record.Save();
            return 1;
        }
        record.Add(std::string("service ") + kServiceName);
    }
    if (!record.Save()) return Fail("cannot write " + (root / kRecordFile).string()), 1;
    return 0;
}

int Install(const fs::path& root, const Layout& layout, const fs::path& unitFolder, bool startUnits) {
    std::error_code error;
    // Opened once, made when missing (its parents under the umask, the root itself open to all for
    // reading): all the run does in the root goes through this descriptor.
    Folder rootFolder;
    std::string why;
    bool made = false;
    if (!rootFolder.OpenRoot(root, why, true, &made)) {
        std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
        return 1;
    }
    const bool rootExisted = !made;
    const RunAs owner = RootsOwner(rootFolder);
    if (InRoot(owner, rootFolder, [&] { return SetUpRoot(rootFolder, rootExisted, layout, owner); }) != 0) return 1;
    bool ok = true;
    auto step = [&](bool done) {
        ok = ok && done;
        return ok;
    };
    // The units lie outside the root, written by the caller; the record in the root names them.
    std::vector<std::string> madeUnits;
    if (!unitFolder.empty()) {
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
            const auto standing = kavira_setup::CheckReplaceable(units.Fd(), name, units.Owner());
            if (standing && !standing->empty()) {
                step(Fail("refused " + unit.string() + ": " + *standing));
                break;
            }
            const bool existed = standing.has_value();
            if (existed) {
                const auto old = kavira_setup::ReadTrusted(units.Fd(), name, units.Owner(), unit, why);
                if (old && *old == text) continue;
            }
            if (!step(kavira_setup::WriteFileAt(units.Fd(), name, text, 0644, existed, why) ||
                      Fail("cannot write " + unit.string())))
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
    }
    if (!madeUnits.empty()) {
        const int saved = InRoot(owner, rootFolder, [&] {
            Record record(rootFolder);
            std::string ignored;
            if (!record.Load(ignored)) return 1;
            for (const auto& line : madeUnits) record.Add(line);
            return record.Save() ? 0 : 1;
        });
        step(saved == 0 || Fail("cannot write " + (root / kRecordFile).string()));
    }
    if (ok) std::printf("the root %s is set up from the installation\n", root.c_str());
    if (ok) SayHowToUseTheRoot(root);
    if (ok) SayWhereThePromptShows(root);
    return ok ? 0 : 1;
}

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

// Stops the root's PC/SC service through its host and waits for it, bounded.
void StopService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager != nullptr ? OpenServiceA(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    if (service != nullptr && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        const auto deadline = std::chrono::steady_clock::now() + kServiceStopWait;
        while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (status.dwCurrentState != SERVICE_STOPPED)
            std::fprintf(stderr, "kavira-setup: the service %s did not stop within %lld s\n", kServiceName,
                         static_cast<long long>(kServiceStopWait.count()));
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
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
        if (kavira_setup::InsideRoot(root, program)) found.push_back(static_cast<pid_t>(pid));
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
    const auto relative = kavira_setup::InsideRoot(root.Path(), path);
    if (!relative) {
        std::fprintf(stderr, "kavira-setup: kept %s: it lies outside the root\n", kavira_setup::Printable(path.string()).c_str());
        return true;
    }
    std::string why;
    UniqueFd parent = root.Below(relative->parent_path(), false, nullptr, why);
    if (!parent) {
        if (why.starts_with("refused"))
            std::fprintf(stderr, "kavira-setup: kept %s: %s\n", kavira_setup::Printable(path.string()).c_str(),
                         kavira_setup::Printable(why).c_str());
        return true;
    }
    const std::string name = relative->filename().string();
    struct stat info {};
    if (::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (info.st_uid != root.Owner() && info.st_uid != 0) {
        std::fprintf(stderr, "kavira-setup: kept %s: it belongs to uid %u\n", kavira_setup::Printable(path.string()).c_str(),
                     static_cast<unsigned>(info.st_uid));
        return true;
    }
    if (folder && !S_ISDIR(info.st_mode)) return true;
    if (::unlinkat(parent.Get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return true;  // a folder only when empty
    if (errno == ENOENT || (folder && (errno == ENOTEMPTY || errno == EEXIST))) return true;
    std::fprintf(stderr, "kavira-setup: cannot remove %s: %s\n", kavira_setup::Printable(path.string()).c_str(),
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
    const auto& lines = record.Lines();
    auto each = [&](const char* kind, auto&& what) {
        const std::string head = std::string(kind) + " ";
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(head, 0) == 0) what(it->substr(head.size()));
    };
    // The units first: nothing may start the host or the service again while they go. Only the set-up's
    // own units are taken away, and only from the folder this run would write them to (the machine-wide
    // root's, or --units): a record's line is no reason to remove a file anywhere else.
    std::vector<std::string> units;
    each("unit", [&](const std::string& unit) {
        const fs::path path = fs::path(unit).lexically_normal();
        const std::string name = path.filename().string();
        if (!path.is_absolute() || !name.starts_with("kavira-") || !name.ends_with(".service")) return;
        if (unitFolder.empty() || path.parent_path() != unitFolder.lexically_normal()) {
            std::fprintf(stderr, "kavira-setup: kept %s: --remove takes units only from %s\n",
                         kavira_setup::Printable(unit).c_str(),
                         unitFolder.empty() ? "the folder named with --units" : unitFolder.c_str());
            return;
        }
        units.push_back(name);
    });
    if (!units.empty() && stopUnits && SystemdRuns()) {
        std::vector<std::string> disable = {SystemctlProgram().string(), "disable", "--now"};
        disable.insert(disable.end(), units.begin(), units.end());
        Run(disable);
    }
    Folder unitsFolder;
    if (!units.empty() && unitsFolder.OpenPlain(unitFolder, why))
        for (const auto& name : units)
            if (kavira_setup::CheckReplaceable(unitsFolder.Fd(), name, unitsFolder.Owner()) ==
                std::optional<std::string>(std::string()))
                ::unlinkat(unitsFolder.Fd(), name.c_str(), 0);
    if (!units.empty() && stopUnits && SystemdRuns()) Run({SystemctlProgram().string(), "daemon-reload"});
    // The service's registration and the registry's values go as the root's owner would take them away.
    const RunAs owner = RootsOwner(rootFolder);
    InRoot(owner, rootFolder, [&] {
        if (record.Has(std::string("service ") + kServiceName) && ServiceInstalled()) {
            StopService();
            RunServiceProgram(rootFolder, "/UnregServer", owner);
        }
        each("value", [&](const std::string& line) {
            const auto tab = line.find('\t');
            HKEY handle = nullptr;
            if (tab == std::string::npos ||
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, line.substr(0, tab).c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
                return;
            RegDeleteValueA(handle, line.substr(tab + 1).c_str());
            RegCloseKey(handle);
        });
        each("key", [&](const std::string& key) {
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
        each("file", [&](const std::string& file) { all = RemoveInside(rootFolder, file, false) && all; });
        each("dir", [&](const std::string& folder) { all = RemoveInside(rootFolder, folder, true) && all; });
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

// The usage text: on the standard output when asked for, else on the error output with the code 2.
int Usage(bool asked = false) {
    std::fputs("usage: kavira-setup [--root FOLDER] [--units FOLDER] [--remove]\n"
               "The root: --root, else KAVIRA_ROOT, else the machine-wide root /var/lib/kavira (whose systemd\n"
               "units a run by root writes to /etc/systemd/system and starts where systemd runs). --remove takes\n"
               "units only from there, or from the folder named with --units.\n",
               asked ? stdout : stderr);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The standard descriptors are open (on /dev/null when the caller closed one), so that a pipe or file
    // this run opens never takes their place.
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return 1;
    fs::path root;
    fs::path units;
    bool remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") return Usage(true);
        if (word == "--remove") remove = true;
        else if (word == "--root" && i + 1 < argc) root = argv[++i];
        else if (word == "--units" && i + 1 < argc) units = argv[++i];
        else return Usage();
    }
    if (root.empty()) root = platform::RootFolder();
    if (!root.is_absolute()) root = fs::absolute(root);
    root = root.lexically_normal();
    if (root.has_filename() == false) root = root.parent_path();
    if (!units.empty()) units = fs::absolute(units).lexically_normal();
    // What this run and the programs it starts make (the registry's store among them) has the same
    // modes whatever the caller's umask: other users of the root read it, and the host trusts it.
    ::umask(022);
    // Every program this run starts, and the platform's calls, work on this root.
    ::setenv("KAVIRA_ROOT", root.c_str(), 1);
    // The machine-wide root, set up by root, gets its units where systemd looks for them, and starts them.
    bool startUnits = false;
    if (units.empty() && root == kMachineRoot && ::geteuid() == 0) {
        units = kSystemUnitFolder;
        startUnits = true;
    }
    if (remove) return Remove(root, units, startUnits);
    Layout layout;
    std::string why;
    if (!ReadLayout(OwnFolder().parent_path() / "share" / "kavira" / "setup.list", layout, why)) {
        std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
        return 1;
    }
    return Install(root, layout, units, startUnits);
}
