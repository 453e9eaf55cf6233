// WinExec over the argument-vector start of processes.
#include "platform/client/processes/win_exec.h"

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

namespace platform {

// Scans once from left to right, collecting one argument in current; quoted and unquoted stretches
// run together until a blank outside quotes ends the argument. A quote still open at the end takes
// in the rest of the line.
std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> args;
    std::string current;
    // inArgument is separate from current being non-empty, so that two quotes with nothing between
    // them still yield an empty argument.
    bool inArgument = false, quoted = false;
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        const char c = commandLine[i];
        if (c == '\\') {
            std::size_t slashes = 0;
            while (i < commandLine.size() && commandLine[i] == '\\') ++slashes, ++i;
            if (i < commandLine.size() && commandLine[i] == '"') {
                current.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    current += '"';
                } else {
                    quoted = !quoted;
                }
            } else {
                current.append(slashes, '\\');
                // i already stands on the character after the run; stepping back lets the loop's
                // own increment land there instead of skipping it.
                --i;
            }
            inArgument = true;
        } else if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) args.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) args.push_back(std::move(current));
    return args;
}

}  // namespace platform

UINT WinExec(const char* commandLine, UINT) {
    const std::vector<std::string> argv = platform::SplitCommandLine(commandLine != nullptr ? commandLine : "");
    // argv[0] is read below, so a null, empty or all-blank line has to end here.
    if (argv.empty()) return 2;
    platform::SpawnOptions options;
    options.detachStdio = true;
    DWORD pid = 0;
    HANDLE process = platform::SpawnProcess(argv[0], argv, &pid, options);
    if (process == nullptr) {
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? 5u : error == ERROR_BAD_EXE_FORMAT ? 11u : 2u;
    }
    CloseHandle(process);
    return 33;
}
