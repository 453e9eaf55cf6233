// Programs the service starts hidden.
#include "cardsvc/launch/hidden_program.h"

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

std::vector<std::string> ResetUsbHubsCommand(const std::string& installDir, std::string& program) {
    program = installDir + "\\devcon.exe";
    return {program, "restart", "USB\\ROOT_HUB*"};
}

UINT SpawnHidden(const std::string& program, const std::vector<std::string>& argv) {
    DWORD pid = 0;
    platform::SpawnOptions options;
    options.detachStdio = true;
    HANDLE process = platform::SpawnProcess(program, argv, &pid, options);
    if (process == nullptr) {
        // WinExec's answers below 32: the file or the path was not found, or access was refused.
        const DWORD error = GetLastError();
        return error == ERROR_ACCESS_DENIED ? 5u : 2u;
    }
    CloseHandle(process);
    return 33;
}
