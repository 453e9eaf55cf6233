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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/root.h"
#include "platform/setup/tools/setup_common.h"
#include "platform/setup/tools/setup_install.h"
#include "platform/setup/tools/setup_remove.h"
#include "platform/setup/tools/setup_units.h"

namespace {
namespace fs = std::filesystem;
using namespace kavira_setup;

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
