// The signer check: the service's signer against a program's.
#include "cardsvc/launch/signer_check.h"

#include <filesystem>
#include <mutex>

#include "platform/crypt/code_signature.h"

namespace {

// Decides whether a program carries the same signer identity as the service, whose file is this
// process's own unless SetServiceProgramPath stored another. The stored path is shared state, read
// and written under this lock.
std::mutex g_pathLock;
std::string g_servicePath;

}  // namespace

std::string ServiceProgramPath() {
    {
        std::lock_guard guard(g_pathLock);
        if (!g_servicePath.empty()) return g_servicePath;
    }
    // A failed read of the link throws nothing and gives an empty path.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

void SetServiceProgramPath(const std::string& path) {
    std::lock_guard guard(g_pathLock);
    g_servicePath = path;
}

BOOL IsSameSigner(const std::string& programPath, CDebugOutput* debug, int programFd) {
    platform::SignerIdentity own;
    platform::SignerIdentity other;
    // The service's identity comes first; if it fails, the program is not examined and the log
    // names the service.
    DWORD code = platform::ProgramSignerIdentity(ServiceProgramPath(), own);
    const char* whose = "service";
    if (code == 0) {
        code = platform::ProgramSignerIdentity(programPath, other, programFd);
        whose = "program";
    }
    if (code != 0) {
        if (debug != nullptr) debug->WriteText("SIGN: no signer of the ").WriteText(whose).WriteText(" <").FormatDec(static_cast<int>(code)).WriteText(">\n");
        return FALSE;
    }
    return own == other ? TRUE : FALSE;
}
