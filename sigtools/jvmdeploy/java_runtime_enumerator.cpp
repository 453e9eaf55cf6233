/*
 * Finds Java home folders in the registry and copies the bridge files into them. GetRuntimeList
 * lends its local list to OnSubKey through m_list while Enumerate runs, and InstallBridge uses
 * that list when the caller passes none. Each copy goes through CopyComponent, which reports a
 * failure and lets the next copy go on.
 */
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"

#include <algorithm>
#include <cstdio>

#include "platform/base/error.h"
#include "platform/base/file_operations.h"
#include "platform/ui/message_box.h"

namespace {

constexpr const char* kRuntimesKey = "SOFTWARE\\JavaSoft\\Java Runtime Environment";
constexpr const char* kProductKey = "SOFTWARE\\VARNOX\\Kavira Base Components";

}  // namespace

CJavaRuntimeEnumerator::CJavaRuntimeEnumerator() : CRegistry(HKEY_LOCAL_MACHINE) {}

std::vector<std::string> CJavaRuntimeEnumerator::GetRuntimeList() {
    std::vector<std::string> list;
    m_list = &list;
    Enumerate(kRuntimesKey, 2);
    // The list is a local of this call, so the pointer must not outlive it.
    m_list = nullptr;
    return list;
}

BOOL CJavaRuntimeEnumerator::OnSubKey(const char* subKeyName, int depth) {
    // Depth 0 is a key directly below kRuntimesKey; the path built below fits only those.
    if (depth != 0 || m_list == nullptr) return TRUE;
    std::string home;
    if (!ReadString((std::string(kRuntimesKey) + "\\" + subKeyName).c_str(), "javaHome", home) ||
        home.empty())
        return TRUE;
    // The comparison is exact, so two spellings of one folder stay two entries.
    if (std::find(m_list->begin(), m_list->end(), home) == m_list->end()) m_list->push_back(home);
    return TRUE;
}

BOOL CJavaRuntimeEnumerator::InstallBridge(const std::vector<std::string>* runtimeFolders) {
    std::vector<std::string> found;
    if (runtimeFolders == nullptr) {
        found = GetRuntimeList();
        runtimeFolders = &found;
    }
    // Without the value the sources lie under the root of the current drive, and every copy fails.
    std::string installDir;
    ReadString(kProductKey, "InstallDir", installDir);
    const std::string jar = installDir + "\\zkasig.jar";
    const std::string library = installDir + "\\libquillet.so";

    BOOL result = FALSE;
    for (const std::string& home : *runtimeFolders) {
        const std::string extFolder = home + "\\Lib\\ext\\";
        const std::string nativeFolder = extFolder + "x86";
        const std::string binFolder = home + "\\bin\\";
        // The result is not needed: the folder may exist already, and if its parent is missing the
        // copies below fail and report it.
        CreateDirectoryA(nativeFolder.c_str(), nullptr);
        CopyComponent(jar, extFolder + "zkasig.jar");
        CopyComponent(library, nativeFolder + "\\libquillet.so");
        // Every pass overwrites the result, so the bin copy of the last folder decides.
        result = CopyComponent(library, binFolder + "libquillet.so");
    }
    return result;
}

BOOL CJavaRuntimeEnumerator::CopyComponent(const std::string& source, const std::string& target) {
    if (CopyFileA(source.c_str(), target.c_str(), FALSE)) return TRUE;
    // Read at once, before another call can change the thread's last error.
    const DWORD error = GetLastError();
    if (!m_silent) {
        // The literal is split after \xE4 because the "d" that follows would count as a further
        // hex digit.
        std::string text = "Fehler beim Kopieren der Datei\nvon <" + source + ">\nnach <" + target +
                           ">.\nWindows meldet Fehler " + std::to_string(static_cast<int>(error)) + " (" +
                           platform::ErrorText(error) +
                           ").\n\nEvtl. ist Ihre JAVA Installation besch\xE4"
                           "digt.\nWenn Sie die ZKA SIG "
                           "Schnittstelle nicht nutzen k\xF6nnen Sie diese Meldung ignorieren.";
        MessageBoxA(nullptr, text.c_str(), "Zka Setup", MB_OK | MB_ICONWARNING);
    }
    return FALSE;
}
