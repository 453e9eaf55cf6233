// kavira-devcenter: starts the device manager of a root (KAVIRA_ROOT, else the machine-wide root
// /var/lib/kavira) as the set-up installed it there, with the arguments given. The program runs inside
// its root (its libraries are in the root's system folder), so it is started from there, never from
// the installation; and only when the file and every folder on its way, from "/" on, belong to root or
// the root's owner and nobody else may change them (a folder with the sticky bit counts as safe), and
// every link on its way is theirs or the caller's, in such a folder. The
// file is opened once, checked on what was opened, and that file is what runs: a folder another user
// swaps for a link after the check cannot put his program in its place.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/printable.h"
#include "platform/client/processes/trusted_program.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts("usage: kavira-devcenter [DEVICE MANAGER OPTIONS]");
        std::puts("Starts the device manager of the root KAVIRA_ROOT, else of the machine-wide root /var/lib/kavira.");
        return 0;
    }
    const char* named = std::getenv("KAVIRA_ROOT");
    const std::string root = named != nullptr && *named != '\0' ? named : "/var/lib/kavira";
    ::setenv("KAVIRA_ROOT", root.c_str(), 1);
    std::string program = root + "/c/Program Files/VARNOX/Kavira Base Components/devcenter";
    struct stat info {};
    if (::lstat(program.c_str(), &info) != 0) {
        std::fprintf(stderr, "kavira-devcenter: no device manager in %s: make the root with kavira-setup first\n",
                     platform::Printable(root).c_str());
        return 1;
    }
    std::string why;
    platform::TrustedProgram opened = platform::OpenTrustedProgram(program, why);
    if (!opened.fd) {
        std::fprintf(stderr, "kavira-devcenter: %s is not started: %s\n", platform::Printable(program).c_str(),
                     platform::Printable(why).c_str());
        return 1;
    }
    std::vector<char*> args{program.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::fexecve(opened.fd.Get(), args.data(), environ);
    std::fprintf(stderr, "kavira-devcenter: cannot start %s: %s\n", platform::Printable(program).c_str(),
                 std::strerror(errno));
    return 1;
}
