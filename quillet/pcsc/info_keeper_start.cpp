#include "quillet/pcsc/info_keeper_start.h"

#include <filesystem>

#include "platform/base/library.h"
#include "platform/base/root.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

namespace {

// The folder of the module this code lies in: where the suite installed its programs beside it.
std::string KeeperProgram() {
    const std::string module = platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&StartInfoKeeper));
    if (!module.empty()) {
        std::filesystem::path linuxPath = module;
        // Inside the root the module's file comes in Windows form.
        if (module.size() > 1 && module[1] == ':')
            if (auto mapped = platform::MapWindowsPath(module)) linuxPath = *mapped;
        const std::filesystem::path beside = linuxPath.parent_path() / "infokeeper";
        std::error_code error;
        if (std::filesystem::is_regular_file(beside, error)) return beside.string();
    }
    return std::string(platform::kInstallFolder) + "\\infokeeper.exe";
}

}  // namespace

bool StartInfoKeeper(const std::string& readerName) {
    platform::SpawnOptions options;
    options.detachStdio = true;
    options.newSession = true;
    DWORD processId = 0;
    HANDLE process = platform::SpawnProcess(KeeperProgram(), {"infokeeper.exe", readerName}, &processId, options);
    if (process == nullptr) return false;
    CloseHandle(process);
    return true;
}
