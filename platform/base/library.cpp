#include "platform/base/library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/root_files.h"
#include "platform/base/text_case.h"

namespace platform {
namespace {

// The modules this process loaded through LoadLibraryA, with their reference counts. The counts
// mirror the loader's own, so a handle that is not in the table was never ours or is gone.
struct LoadedModule {
    int references = 0;
    std::filesystem::path file;
};

std::mutex g_tableMutex;
std::unordered_map<void*, LoadedModule>& Table() {
    static std::unordered_map<void*, LoadedModule> table;
    return table;
}

std::filesystem::path ProgramFile() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// The entry of `folder` named `fileName` without regard to case.
std::optional<std::filesystem::path> FindInFolder(const std::filesystem::path& folder,
                                                  const std::string& fileName) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
    std::filesystem::path exact = folder / fileName;
    if (std::filesystem::is_regular_file(exact, ec)) return exact;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (ToLowerCase(entry.path().filename().string()) == fileName && entry.is_regular_file(ec))
            return entry.path();
    }
    return std::nullopt;
}

bool InsideRoot(const std::filesystem::path& file) {
    const std::filesystem::path relative = file.lexically_normal().lexically_relative(RootFolder().lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// The first search folder's file of that name. The root's folders count only with a file and folders
// of the root's owner (or root) that nobody else may write: one another user could have put there or
// swapped is passed over (and said on the standard error), and `refused` is set when nothing else is
// found. The program's own folder outside the root is as trusted as the program started from it.
std::optional<std::filesystem::path> Search(const std::string& fileName, bool& refused) {
    refused = false;
    std::filesystem::path folders[] = {
        ProgramFile().parent_path(),
        MapWindowsPath(kInstallFolder).value_or(std::filesystem::path()),
        MapWindowsPath(kSystemFolder).value_or(std::filesystem::path()),
    };
    bool first = true;
    for (const auto& folder : folders) {
        const bool own = std::exchange(first, false);
        auto found = FindInFolder(folder, fileName);
        if (!found) continue;
        if (own && !InsideRoot(*found)) return found;
        std::string why;
        // Nobody else can change a folder of the checked path: the file loaded by it is the one checked.
        if (OpenRootProgramFile(*found, why)) return found;
        if (!why.empty()) {
            refused = true;
            const std::string text = "LoadLibrary: refused " + why + "\n";
            ssize_t ignored = ::write(2, text.data(), text.size());
            (void)ignored;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string LibraryFileName(std::string_view windowsName) {
    if (windowsName.empty() || windowsName.find_first_of("\\/:") != std::string_view::npos ||
        windowsName.find("..") != std::string_view::npos)
        return {};
    std::string base = ToLowerCase(std::string(windowsName));
    // A trailing dot means "no extension" to Windows; ".dll" is the default extension.
    if (base.ends_with(".dll"))
        base.resize(base.size() - 4);
    else if (base.ends_with("."))
        base.pop_back();
    if (base.empty()) return {};
    return "lib" + base + ".so";
}

}  // namespace platform

HMODULE LoadLibraryA(const char* name) {
    std::string fileName = name != nullptr ? platform::LibraryFileName(name) : std::string();
    if (fileName.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool refused = false;
    auto file = platform::Search(fileName, refused);
    if (!file) {
        SetLastError(refused ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Outside the table's lock: the library's constructors may load libraries themselves.
    void* handle = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    {
        std::lock_guard lock(platform::g_tableMutex);
        auto& entry = platform::Table()[handle];
        if (entry.references++ == 0) entry.file = *file;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(handle);
}

HMODULE platform::LoadLibraryFromDescriptor(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink(link, ec);
    if (fd < 0 || ec) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* handle = ::dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    {
        std::lock_guard lock(platform::g_tableMutex);
        auto& entry = platform::Table()[handle];
        if (entry.references++ == 0) entry.file = file;
    }
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    void* handle = reinterpret_cast<void*>(module);
    {
        std::lock_guard lock(platform::g_tableMutex);
        if (handle == nullptr || !platform::Table().contains(handle)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (name == nullptr || *name == '\0') {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc;
    static_assert(sizeof(proc) == sizeof(symbol));
    std::memcpy(&proc, &symbol, sizeof(proc));
    return proc;
}

BOOL FreeLibrary(HMODULE module) {
    void* handle = reinterpret_cast<void*>(module);
    {
        std::lock_guard lock(platform::g_tableMutex);
        auto& table = platform::Table();
        auto it = table.find(handle);
        if (it == table.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (--it->second.references == 0) table.erase(it);
    }
    ::dlclose(handle);
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    std::filesystem::path file;
    if (module == nullptr) {
        file = platform::ProgramFile();
    } else {
        std::lock_guard lock(platform::g_tableMutex);
        auto it = platform::Table().find(reinterpret_cast<void*>(module));
        if (it != platform::Table().end()) file = it->second.file;
    }
    if (file.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::string text = platform::ToWindowsPath(file).value_or(file.string());
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD copied = static_cast<DWORD>(std::min<size_t>(text.size(), size - 1));
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    SetLastError(copied < text.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return copied;
}

namespace platform {

std::string ModuleFileOfAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::filesystem::path file(info.dli_fname);
    // The loader names the program itself as it was started (relative, or by its bare name).
    if (file.empty() || std::strcmp(info.dli_fname, program_invocation_name) == 0) file = ProgramFile();
    if (file.empty()) return {};
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
    if (!ec) file = canonical;
    return ToWindowsPath(file).value_or(file.string());
}

}  // namespace platform
