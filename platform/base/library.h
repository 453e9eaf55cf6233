// Loading a library by its Windows name ("rdrlink32.dll" -> librdrlink32.so) from a fixed set of
// folders: the program's own folder, then the suite's install folder and System32 of the root (a file
// there only when it and its folders are the root's owner's, or root's, and nobody else may write them).
// Never the current folder, never a path: a name that carries a folder is refused.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/win_types.h"

// A loaded library, as LoadLibraryA hands it out; null when none.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
// An export as GetProcAddress hands it out; the caller casts it to the function's real type.
using FARPROC = void (*)();

// Loads the library (again: each load counts one reference). Null on failure, with
// ERROR_INVALID_PARAMETER for an empty name or one with a folder, drive or "..", and
// ERROR_MOD_NOT_FOUND when no search folder holds it or it cannot be loaded, ERROR_ACCESS_DENIED when
// only a file of the root another user could have put there or changed holds it.
HMODULE LoadLibraryA(const char* name);
// The export of that name, or null (ERROR_PROC_NOT_FOUND; ERROR_INVALID_HANDLE for a module
// this process has not loaded).
FARPROC GetProcAddress(HMODULE module, const char* name);
// Gives back one reference; the library is unloaded with the last. FALSE for an unknown module.
BOOL FreeLibrary(HMODULE module);
// The file of a loaded module (null: the program itself), in Windows form when it lies inside the
// root, else as the Linux path. Copies at most size - 1 characters and a terminator and returns
// the characters copied; a path that does not fit is cut and ERROR_INSUFFICIENT_BUFFER is set.
// 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);

namespace platform {

// Loads the library open at `fd`, a file the caller opened once and checked: what is loaded is that
// file, whatever its path names by then. Null on failure (ERROR_BAD_EXE_FORMAT, or
// ERROR_INVALID_HANDLE for a descriptor that is not open). Given back with FreeLibrary.
HMODULE LoadLibraryFromDescriptor(int fd);

// The install folder of the suite, where its libraries lie besides System32.
inline constexpr std::string_view kInstallFolder = "C:\\Program Files\\VARNOX\\Kavira Base Components";
inline constexpr std::string_view kSystemFolder = "C:\\Windows\\System32";

// The file of the loaded program or library whose code or data holds `address` (the module a
// function of its own lies in), in the form GetModuleFileNameA gives; empty when none does.
std::string ModuleFileOfAddress(const void* address);

// The Linux file name a Windows library name stands for ("WinScard.dll" -> "libwinscard.so");
// empty when the name is refused (empty, a folder, a drive, "..").
std::string LibraryFileName(std::string_view windowsName);

// One reference to a loaded library, given back when the object goes.
class Library {
public:
    Library() = default;
    explicit Library(const char* name) : module_(LoadLibraryA(name)) {}
    ~Library() { Reset(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Library(Library&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
    Library& operator=(Library&& other) noexcept {
        if (this != &other) {
            Reset();
            module_ = std::exchange(other.module_, nullptr);
        }
        return *this;
    }

    bool IsLoaded() const { return module_ != nullptr; }
    HMODULE Get() const { return module_; }
    // Hands the reference over to the caller.
    HMODULE Release() { return std::exchange(module_, nullptr); }
    void Reset() {
        if (module_ != nullptr) FreeLibrary(std::exchange(module_, nullptr));
    }

    // The export of that name as a function of type Fn, or null.
    template <typename Fn>
    Fn Symbol(const char* name) const {
        return module_ != nullptr ? reinterpret_cast<Fn>(GetProcAddress(module_, name)) : nullptr;
    }

private:
    HMODULE module_ = nullptr;
};

}  // namespace platform
