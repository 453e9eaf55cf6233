// Self-replacement of the device manager program.
#include "devcenter/updates/software/self_replacement.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/system/edition_data_mgr.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/base/root.h"
#include "platform/base/unique_fd.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/crypt/code_signature.h"

namespace fs = std::filesystem;

namespace {

// Replaces the installed program with the one from the data folder's C1 subfolder and can then
// start it. Both the program and its signature are first written in full to temporary names in the
// target's folder, then renamed into place, signature first, so an interrupted write leaves the
// installed files as they were. The step hook is a process-wide pointer called between these
// stages.
constexpr char kProgramName[] = "devcenter.exe";
void (*g_stepHook)(int) = nullptr;

void Step(int step) {
    if (g_stepHook != nullptr) g_stepHook(step);
}

// A write may take only part of the data, so it loops until nothing is left; success also requires
// the flush to succeed.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put <= 0) return false;
        at += put;
        size -= static_cast<std::size_t>(put);
    }
    return ::fsync(fd) == 0;
}

// A new file beside `target` with the bytes, flushed; its path, or empty.
fs::path WriteBeside(const fs::path& target, const void* data, std::size_t size, mode_t mode) {
    // Staying in the target's folder keeps the later rename within one directory. With process id
    // 412, devcenter.exe becomes devcenter.exe.new-412.
    fs::path temporary = target;
    temporary += ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    // O_EXCL refuses an existing name, which is why a leftover of the same process id is unlinked
    // first.
    platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd || !WriteAll(fd.Get(), data, size)) {
        ::unlink(temporary.c_str());
        return {};
    }
    return temporary;
}

// Flushes the directory entries, so that the renames themselves reach the disk; a failure here is
// ignored.
void SyncFolder(const fs::path& folder) {
    platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.Get());
}

}  // namespace

std::string SelfReplacementSource() {
    return CEditionDataMgr::GetEditionData().m_strDataDir + "\\C1\\" + kProgramName;
}

std::string SelfReplacementTarget() { return CEditionDataMgr::GetInstallPath(kProgramName); }

void SetReplacementStepHook(void (*hook)(int)) { g_stepHook = hook; }

// Returns 0 or a kErrC0 code. From the target check on, text holds the target path even on
// success; source errors put the source path there.
int ReplaceProgram(const std::string& source, const std::string& target, bool start, std::string& text) {
    CVerifiedDownload download;
    if (OpenVerifiedDownload(source, download) != 0) {
        text = source;
        return kErrC0Source;
    }
    const auto mappedSource = platform::MapWindowsPath(source);
    std::vector<std::uint8_t> signature;
    if (!mappedSource || !platform::ReadSignatureFile(mappedSource->string(), signature)) {
        text = source;
        return kErrC0Source;
    }
    const auto mappedTarget = platform::MapWindowsPath(target);
    text = target;
    if (!mappedTarget) return kErrC0Target;
    const fs::path program = *mappedTarget;
    fs::path signatureFile = program;
    signatureFile += platform::kSignatureSuffix;

    // Writes the bytes already held in memory instead of reading the source a second time.
    const fs::path newProgram = WriteBeside(program, download.bytes.data(), download.bytes.size(), 0755);
    if (newProgram.empty()) return kErrC0Target;
    const fs::path newSignature = WriteBeside(signatureFile, signature.data(), signature.size(), 0644);
    if (newSignature.empty()) {
        ::unlink(newProgram.c_str());
        return kErrC0Target;
    }
    // The descriptor the new program is started from: the file written from the checked bytes.
    platform::UniqueFd checked(::open(newProgram.c_str(), O_RDONLY | O_CLOEXEC));
    // The hook may throw; the temporary files are then removed and the exception passes on.
    try {
        Step(1);
        if (!checked || ::rename(newSignature.c_str(), signatureFile.c_str()) != 0) {
            ::unlink(newProgram.c_str());
            ::unlink(newSignature.c_str());
            return kErrC0Target;
        }
        Step(2);
        if (::rename(newProgram.c_str(), program.c_str()) != 0) {
            ::unlink(newProgram.c_str());
            return kErrC0Target;
        }
    } catch (...) {
        // What was begun beside the target goes (a name already renamed into place is not there).
        ::unlink(newProgram.c_str());
        ::unlink(newSignature.c_str());
        throw;
    }
    SyncFolder(program.parent_path());
    Step(3);
    if (!start) return 0;
    platform::SpawnOptions options;
    // The descriptor still refers to the written file after the rename, whatever the path names by
    // then.
    options.programFd = checked.Get();
    options.detachStdio = true;
    DWORD processId = 0;
    HANDLE process = platform::SpawnProcess(program.string(), {program.string(), "/C1"}, &processId, options);
    if (process == nullptr) {
        // The new program is already in place at this point; only its start failed.
        text = target + " /C1";
        return kErrC0Start;
    }
    CloseHandle(process);
    return 0;
}
