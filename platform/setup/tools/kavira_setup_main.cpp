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
// "kavira-setup.record": a second run changes nothing, and --remove takes away what the record names and
// nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/processes/service_control.h"
#include "platform/crypt/code_signature.h"
#include "platform/registry/registry.h"

namespace {
namespace fs = std::filesystem;

constexpr char kMachineRoot[] = "/var/lib/kavira";
constexpr char kSystemUnitFolder[] = "/etc/systemd/system";
constexpr char kRecordFile[] = "kavira-setup.record";
constexpr char kServiceName[] = "cardsvc";
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
constexpr char kInstallFolder[] = "C:\\Program Files\\VARNOX\\Kavira Base Components";
constexpr auto kProgramWait = std::chrono::seconds(60);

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

// What a run made, one line each ("file <path>", "value <key>\t<name>", ...), in the order made.
class Record {
public:
    explicit Record(fs::path file) : file_(std::move(file)) {
        std::ifstream in(file_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines_.push_back(line);
    }
    bool Has(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
    void Add(const std::string& line) {
        if (!Has(line)) lines_.push_back(line);
    }
    const std::vector<std::string>& Lines() const { return lines_; }
    bool Empty() const { return lines_.empty(); }
    // Written whole through a new file and a rename: a run killed midway leaves the old record or the new.
    bool Save() const {
        const fs::path fresh = file_.string() + ".new";
        {
            std::ofstream out(fresh, std::ios::trunc);
            for (const auto& line : lines_) out << line << '\n';
            if (!out.flush()) return false;
        }
        std::error_code error;
        fs::rename(fresh, file_, error);
        return !error;
    }

private:
    fs::path file_;
    std::vector<std::string> lines_;
};

// Runs a program with its arguments (no shell), bounded; its exit code, -1 when it did not run or end.
int Run(const std::vector<std::string>& command, bool quiet = false) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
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
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kProgramWait;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            std::fprintf(stderr, "kavira-setup: %s did not end within %lld s\n", command[0].c_str(),
                         static_cast<long long>(kProgramWait.count()));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

class Setup {
public:
    Setup(fs::path root, Record& record) : root_(std::move(root)), record_(record) {}

    bool Folder(const fs::path& folder) {
        std::error_code error;
        if (fs::is_directory(folder, error)) return true;
        if (!Folder(folder.parent_path())) return false;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return Fail("cannot make " + folder.string());
        record_.Add("dir " + folder.string());
        return true;
    }

    // Copies `from` into `folder` unless the same bytes are there; through a new file and a rename.
    bool Copy(const fs::path& from, const fs::path& folder) {
        const fs::path to = folder / from.filename();
        const std::string bytes = ReadAll(from);
        std::error_code error;
        if (!fs::is_regular_file(from, error)) return Fail("the installation has no " + from.string());
        const bool existed = fs::exists(fs::symlink_status(to, error));
        if (existed && fs::is_regular_file(fs::symlink_status(to, error)) && ReadAll(to) == bytes) return true;
        const fs::path fresh = to.string() + ".kavira-setup";
        const mode_t mode = (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return Fail("cannot write " + fresh.string());
        // A file that replaces one reaches the disk before the rename, so that a crash leaves the old file or
        // the new one; a new file needs no such wait (one a crash left short differs from the installation's,
        // and the next run writes it again).
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                             ::fchmod(fd, mode) == 0 && (!existed || ::fsync(fd) == 0);
        ::close(fd);
        if (!written || ::rename(fresh.c_str(), to.c_str()) != 0) {
            ::unlink(fresh.c_str());
            return Fail("cannot write " + to.string());
        }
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

    bool Fail(const std::string& why) {
        std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
        return false;
    }

private:
    fs::path root_;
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

int Install(const fs::path& root, const Layout& layout, const fs::path& unitFolder, bool startUnits) {
    std::error_code error;
    const bool rootExisted = fs::is_directory(root, error);
    if (!rootExisted) {
        if (!fs::create_directories(root, error)) {
            std::fprintf(stderr, "kavira-setup: cannot make the root %s\n", root.c_str());
            return 1;
        }
        fs::permissions(root, fs::perms(0755), error);
    }
    Record record(root / kRecordFile);
    if (!rootExisted) record.Add("root " + root.string());
    Setup setup(root, record);
    bool ok = true;
    auto step = [&](bool done) {
        ok = ok && done;
        return ok;
    };
    // The owner of a root of their own administers it (root always does).
    const fs::path privileged = root / "privileged_uids";
    if (::geteuid() != 0 && !fs::exists(fs::symlink_status(privileged, error))) {
        std::ofstream(privileged) << ::geteuid() << '\n';
        record.Add("file " + privileged.string());
    }
    const fs::path system32 = root / "c" / "Windows" / "System32";
    const auto installFolder = platform::MapWindowsPath(kInstallFolder);
    step(setup.Folder(system32) && setup.Folder(system32 / "drivers") && installFolder &&
         setup.Folder(*installFolder) && setup.Folder(root / "c" / "logs"));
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
        setup.Fail("no trust anchor in " + layout.anchor.string());
        ok = false;
    } else {
        step(setup.Value(platform::kTrustAnchorKey, platform::kTrustAnchorValue, REG_BINARY,
                         std::vector<BYTE>(anchor.begin(), anchor.end()), true));
    }
    record.Save();
    if (!ok) return 1;

    if (!ServiceInstalled()) {
        if (Run({(system32 / kServiceName).string(), "/Service"}) != 0 || !ServiceInstalled()) {
            setup.Fail("\"/Service\" did not install the PC/SC service");
            record.Save();
            return 1;
        }
        record.Add(std::string("service ") + kServiceName);
    }

    if (!unitFolder.empty()) {
        step(setup.Folder(unitFolder));
        for (const auto& templ : layout.units) {
            std::string text = ReadAll(templ);
            text = Fill(Fill(Fill(text, "@ROOT@", root.string()), "@SYSHOST@", layout.syshost.string()), "@KVSC@",
                        layout.kvsc.string());
            const fs::path unit = unitFolder / templ.stem();  // "kavira-syshost.service.in" -> ".service"
            const bool existed = fs::exists(unit, error);
            if (existed && ReadAll(unit) == text) continue;
            std::ofstream(unit, std::ios::trunc) << text;
            if (!existed) record.Add("unit " + unit.string());
        }
        if (startUnits) {
            // The units' host takes over from the one this run started on demand; where systemd does not
            // run, nothing is left running.
            syshost::StopHost(root);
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
    record.Save();
    if (ok) std::printf("the root %s is set up from the installation\n", root.c_str());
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

int Remove(const fs::path& root, bool stopUnits) {
    std::error_code error;
    const fs::path recordFile = root / kRecordFile;
    if (!fs::exists(recordFile, error)) {
        std::printf("nothing to remove: %s holds no record of a set-up\n", root.c_str());
        return 0;
    }
    Record record(recordFile);
    const auto& lines = record.Lines();
    auto each = [&](const char* kind, auto&& what) {
        const std::string head = std::string(kind) + " ";
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(head, 0) == 0) what(it->substr(head.size()));
    };
    // The units first: nothing may start the host or the service again while they go.
    std::vector<std::string> units;
    each("unit", [&](const std::string& unit) { units.push_back(unit); });
    if (!units.empty() && stopUnits && SystemdRuns()) {
        std::vector<std::string> disable = {SystemctlProgram().string(), "disable", "--now"};
        for (const auto& unit : units) disable.push_back(fs::path(unit).filename().string());
        Run(disable);
    }
    for (const auto& unit : units) fs::remove(unit, error);
    if (!units.empty() && stopUnits && SystemdRuns()) Run({SystemctlProgram().string(), "daemon-reload"});
    const fs::path system32 = root / "c" / "Windows" / "System32";
    if (record.Has(std::string("service ") + kServiceName) && ServiceInstalled())
        Run({(system32 / kServiceName).string(), "/UnregServer"});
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
    each("file", [&](const std::string& file) { fs::remove(file, error); });
    each("dir", [&](const std::string& folder) {
        if (fs::is_empty(folder, error)) fs::remove(folder, error);
    });
    fs::remove(recordFile, error);
    // A root the set-up made goes whole, with what its host and registry kept in it.
    if (record.Has("root " + root.string())) {
        syshost::StopHost(root);
        fs::remove_all(root, error);
    }
    std::printf("removed what the set-up made in %s\n", root.c_str());
    return 0;
}

// The usage text: on the standard output when asked for, else on the error output with the code 2.
int Usage(bool asked = false) {
    std::fputs("usage: kavira-setup [--root FOLDER] [--units FOLDER] [--remove]\n"
               "The root: --root, else KAVIRA_ROOT, else the machine-wide root /var/lib/kavira (whose systemd\n"
               "units a run by root writes to /etc/systemd/system and starts where systemd runs).\n",
               asked ? stdout : stderr);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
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
    // Every program this run starts, and the platform's calls, work on this root.
    ::setenv("KAVIRA_ROOT", root.c_str(), 1);
    // The machine-wide root, set up by root, gets its units where systemd looks for them, and starts them.
    bool startUnits = false;
    if (units.empty() && root == kMachineRoot && ::geteuid() == 0) {
        units = kSystemUnitFolder;
        startUnits = true;
    }
    if (remove) return Remove(root, startUnits);
    Layout layout;
    std::string why;
    if (!ReadLayout(OwnFolder().parent_path() / "share" / "kavira" / "setup.list", layout, why)) {
        std::fprintf(stderr, "kavira-setup: %s\n", why.c_str());
        return 1;
    }
    return Install(root, layout, units, startUnits);
}
