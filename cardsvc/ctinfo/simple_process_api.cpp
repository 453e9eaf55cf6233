/*
 * Answers which processes run, which files are mapped into one of them and which of them have a
 * given library loaded, all from the platform's process list. A caller fills a process map first
 * and passes it to FindProcessesWithModule, which reads the modules of each entry and compares
 * file names. Nothing is kept between calls, and each result container is emptied before it is
 * filled.
 */
#include "cardsvc/ctinfo/simple_process_api.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/base/library.h"
#include "platform/base/process_image.h"
#include "platform/base/process_list.h"

namespace {

std::string Lower(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string_view FileNameOf(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The name of the file a module path stands for as loaded here: a Windows library name becomes the
// file the platform loads for it ("winscard.dll" -> "libwinscard.so").
std::string LoadedFileName(std::string_view path) {
    // Lowered before the suffix test, so "WINSCARD.DLL" is recognised too. A name the platform
    // knows no file for is compared as it stands.
    const std::string name = Lower(FileNameOf(path));
    if (name.ends_with(".dll")) {
        const std::string file = platform::LibraryFileName(name);
        if (!file.empty()) return Lower(file);
    }
    return name;
}

}  // namespace

BOOL CSimpleProcessAPI::GetProcessList(ProcessMap& processes) {
    processes.clear();
    for (DWORD id : platform::RunningProcessIds()) {
        std::string name = platform::ProcessProgramName(id);
        if (name.empty()) continue;  // ended meanwhile
        processes.emplace(std::to_string(id), std::move(name));
    }
    return TRUE;
}

BOOL CSimpleProcessAPI::GetModuleList(DWORD processId, ModuleList& modules) {
    modules.clear();
    if (processId == 0) processId = static_cast<DWORD>(::getpid());
    DWORD error = 0;
    const auto files = platform::ProcessMappedFiles(processId, error);
    if (!files) return FALSE;
    modules.insert(files->begin(), files->end());
    return modules.empty() ? FALSE : TRUE;
}

BOOL CSimpleProcessAPI::FindProcessesWithModule(const std::string& modulePath, const ProcessMap& processes,
                                                ProcessMap& found) {
    found.clear();
    const std::string wanted = LoadedFileName(modulePath);
    for (const auto& [id, name] : processes) {
        ModuleList modules;
        // A process may have ended since the map was taken; one whose modules cannot be read is
        // skipped and does not fail the search.
        if (!GetModuleList(static_cast<DWORD>(std::stoul(id)), modules)) continue;
        for (const auto& module : modules)
            if (LoadedFileName(module) == wanted) {
                found.emplace(id, name);
                break;
            }
    }
    return found.empty() ? FALSE : TRUE;
}

std::string CSimpleProcessAPI::GetProcessExePath(DWORD processId) {
    DWORD error = 0;
    if (processId == 0) processId = static_cast<DWORD>(::getpid());
    return platform::ProcessImagePath(processId, error).value_or(std::string());
}
