#include "platform/setup/tools/setup_install.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/root.h"
#include "platform/base/root_files.h"
#include "platform/crypt/code_signature.h"
#include "platform/registry/registry.h"
#include "platform/setup/tools/setup_child.h"
#include "platform/setup/tools/setup_units.h"

namespace kavira_setup {
namespace {
namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
constexpr char kInstallFolder[] = "C:\\Program Files\\VARNOX\\Kavira Base Components";

// A word the shell takes as it is: quoted when it holds anything but letters, digits and / . _ - + , : @ %.
std::string ShellWord(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@%") ==
                             std::string::npos)
        return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Where the PIN prompt the root's service starts appears, and what it needs: said once the root is
// made, since nothing else would tell (a prompt without them shows nothing). The machine-wide root's
// host is started by its unit where systemd runs; where it does not (`byHand`), nothing starts it, and
// the command that starts the host and the service as their units would is said, with the display.
void SayWhereThePromptShows(const fs::path& root, const Layout& layout, bool byHand) {
    std::printf("the PIN prompt (cardprompt) appears on the screen of the console user: the user of the active\n"
                "  session on seat0 (logind), or the uid in %s/console_uid (a file of the root's owner that\n"
                "  nobody else may write; the service must run as root or as that user); it draws on the DISPLAY\n"
                "  (or WAYLAND_DISPLAY) of the environment the root's system host was started in\n",
                root.c_str());
    if (byHand) {
        // kvsc starts the host on demand, in its own environment, and the host runs while the service does.
        std::printf("to start the root's system host and its PC/SC service by hand, as root (again after each start\n"
                    "  of the machine; kvsc starts the host, which runs as long as the service does, and DISPLAY\n"
                    "  names the display the PIN prompt appears on):\n"
                    "    DISPLAY=:0 KAVIRA_ROOT=%s %s start cardsvc --wait 30\n",
                    ShellWord(root.string()).c_str(), ShellWord(layout.kvsc.string()).c_str());
    } else if (root == kMachineRoot) {
        std::printf("  (this root's host is started by kavira-syshost.service: name the display there, e.g.\n"
                    "  'systemctl edit kavira-syshost.service' with Environment=DISPLAY=:0)\n");
    }
}

// The programs (kvsc, kvsim, the device manager, ...) work on the machine-wide root unless KAVIRA_ROOT
// names another: a root of one's own is theirs only with the line said here.
void SayHowToUseTheRoot(const fs::path& root) {
    if (root == kMachineRoot) return;
    std::printf("the suite's programs use this root when KAVIRA_ROOT names it (unset, they use %s):\n"
                "    export KAVIRA_ROOT=%s\n",
                kMachineRoot, ShellWord(root.string()).c_str());
}

class Setup {
public:
    Setup(const Folder& root, Record& record) : root_(root), record_(record) {}

    // Opens a folder of the root, making what is missing (each level recorded); a folder in the way
    // that the set-up did not make and that is not the owner's alone is refused.
    UniqueFd OpenFolder(const fs::path& folder) {
        const auto relative = InsideRoot(root_.Path(), folder);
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
        const auto standing = CheckReplaceable(folderFd.Get(), name, root_.Owner());
        if (standing && !standing->empty()) return Fail("refused " + to.string() + ": " + *standing);
        const bool existed = standing.has_value();
        std::string why;
        if (existed) {
            const auto old = ReadTrusted(folderFd.Get(), name, root_.Owner(), to, why);
            if (old && *old == bytes) return true;
        }
        const mode_t mode = (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none ? 0755 : 0644;
        // A file that replaces one reaches the disk before the rename, so that a crash leaves the old file or
        // the new one; a new file needs no such wait (one a crash left short differs from the installation's,
        // and the next run writes it again).
        if (!WriteFileAt(folderFd.Get(), name, bytes, mode, existed, why))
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
    const Folder& root_;
    Record& record_;
};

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
            ReadTrusted(rootFolder.Fd(), platform::kPrivilegedUidsFile, rootFolder.Owner(), privileged, why);
        if (!why.empty()) return Fail(why), 1;
        if (!listed) {
            if (!WriteFileAt(rootFolder.Fd(), platform::kPrivilegedUidsFile,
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

}  // namespace

int Install(const fs::path& root, const Layout& layout, const fs::path& unitFolder, bool startUnits) {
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
    if (!unitFolder.empty()) step(WriteUnits(rootFolder, layout, unitFolder, startUnits, madeUnits));
    if (!madeUnits.empty()) {
        const int saved = InRoot(owner, rootFolder, [&] {
            Record record(rootFolder);
            std::string ignored;
            if (!record.Load(ignored)) return 1;
            for (const auto& line : madeUnits) record.Add(line);
            return record.Save() ? 0 : 1;
        });
        if (!step(saved == 0 || Fail("cannot write " + (root / kRecordFile).string()))) {
            // No record names them (the root's name may no longer name the root, its owner having put
            // something else there): they go again, as --remove would never find them.
            std::vector<std::string> paths;
            for (const auto& line : madeUnits) paths.push_back(line.substr(std::strlen("unit ")));
            RemoveUnits(paths, unitFolder, startUnits);
        }
    }
    if (ok) std::printf("the root %s is set up from the installation\n", root.c_str());
    if (ok) SayHowToUseTheRoot(root);
    if (ok) SayWhereThePromptShows(root, layout, startUnits && !SystemdRuns());
    return ok ? 0 : 1;
}

}  // namespace kavira_setup
