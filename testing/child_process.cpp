#include "testing/child_process.h"

#include "platform/client/process.h"
#include "platform/client/synch.h"

namespace testing_support {

std::filesystem::path ChildProcess::OwnFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
    std::filesystem::path path = program;
    if (path.is_relative()) path = OwnFolder() / program;
    std::vector<std::string> argv = {path.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    handle_ = platform::SpawnProcess(path.string(), argv, &pid_);
}

ChildProcess::~ChildProcess() {
    if (handle_ == nullptr) return;
    Kill();
    CloseHandle(handle_);
}

DWORD ChildProcess::Wait(DWORD timeoutMs) {
    if (handle_ == nullptr) return STILL_ACTIVE;
    WaitForSingleObject(handle_, timeoutMs);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(handle_, &code);
    return code;
}

void ChildProcess::Kill() {
    if (handle_ == nullptr) return;
    DWORD code = STILL_ACTIVE;
    if (GetExitCodeProcess(handle_, &code) && code == STILL_ACTIVE) TerminateProcess(handle_, 137);
    WaitForSingleObject(handle_, 10000);
    GetExitCodeProcess(handle_, &code);  // collects it
}

}  // namespace testing_support
