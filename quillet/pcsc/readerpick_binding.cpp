/*
 * Asks the reader selection library for a reader, or has it show its certificate error dialog,
 * through exports looked up at each call. Library() and Export() report their own failure in a
 * message box, so the two public functions merely give up when they get null. The handle from
 * LoadLibraryA is not released, and a repeated load of a loaded module only raises its count. The
 * library name is the one state shared between threads, guarded by gMutex.
 */
#include "quillet/pcsc/readerpick_binding.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/library.h"
#include "platform/ui/message_box.h"

namespace readerpick_binding {
namespace {

using GetZkaReaderFn = int (*)(const char*, char*, char*);
using ShowLoadCertErrDlgFn = int (*)();

std::mutex gMutex;
std::string gLibraryName = "readerpick.dll";

// The library, loaded on first use and kept; the message box when it cannot be.
HMODULE Library() {
    std::string name;
    {
        // The name is copied so that the lock is not held while the library loads or a message box
        // waits for the user.
        std::lock_guard lock(gMutex);
        name = gLibraryName;
    }
    HMODULE module = LoadLibraryA(name.c_str());
    if (module == nullptr) MessageBoxA(nullptr, "Kann <readerpick.dll> nicht laden", "Test", MB_OK);
    return module;
}

FARPROC Export(HMODULE module, const char* name) {
    FARPROC fn = GetProcAddress(module, name);
    if (fn == nullptr) {
        const std::string text = std::string("Kann <") + name + "> in <readerpick.dll> nicht finden";
        MessageBoxA(nullptr, text.c_str(), "Test", MB_OK);
    }
    return fn;
}

}  // namespace

bool GetZkaReader(const std::string& callerVersion, std::string& readerName, std::string& versionText) {
    HMODULE module = Library();
    if (module == nullptr) return false;
    auto fn = reinterpret_cast<GetZkaReaderFn>(Export(module, "GetZkaReader"));
    if (fn == nullptr) return false;
    std::vector<char> name(1024, '\0'), version(1024, '\0');
    int chosen = 0;
    try {
        chosen = fn(callerVersion.c_str(), name.data(), version.data());
    } catch (...) {
        return false;
    }
    // A 0 from the library leaves both of the caller's strings as they were.
    if (chosen == 0) return false;
    // The library writes texts; a last zero keeps a full buffer from running on.
    name.back() = '\0';
    version.back() = '\0';
    readerName = name.data();
    versionText = version.data();
    return true;
}

void ShowLoadCertErrDlg() {
    HMODULE module = Library();
    if (module == nullptr) return;
    if (auto fn = reinterpret_cast<ShowLoadCertErrDlgFn>(Export(module, "ShowLoadCertErrDlg"))) {
        try {
            fn();
        } catch (...) {
        }
    }
}

void SetLibraryNameForTest(const char* name) {
    std::lock_guard lock(gMutex);
    gLibraryName = name != nullptr ? name : "readerpick.dll";
}

}  // namespace readerpick_binding
