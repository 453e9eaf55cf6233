// Stand-in for the setup program of the outside virtual COM port package, as the device manager
// runs it: "setupc --output <log> install PortName=COM<n> PortName=cardsvc" and
// "setupc --output <log> uninstall". It creates no ports; it appends each command (its words after
// the log file, and the folder it ran in) to the log, so tests and people can see what was asked.
// Exit code 0; 1 for a command line it does not know.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/root.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "--output" || (args[2] != "install" && args[2] != "uninstall")) {
        std::fprintf(stderr, "usage: setupc --output <log> install PortName=COM<n> PortName=<name> | uninstall\n");
        return 1;
    }
    const auto log = platform::MapWindowsPath(args[1]);
    std::ofstream out(log ? log->string() : args[1], std::ios::app);
    std::error_code error;
    out << "folder " << std::filesystem::current_path(error).string() << "\n";
    for (std::size_t i = 2; i < args.size(); ++i) out << (i > 2 ? " " : "") << args[i];
    out << "\n";
    return out ? 0 : 1;
}
