/*
 * Takes the Java home from the machine's environment key and puts it through a row of checks, each
 * ending the call with FALSE, before anything is written. Only then are the target folder and the
 * copy made, with a progress window around both and one closing message for either outcome.
 */
#include "devcenter/shell/java_archive_copy.h"

#include <filesystem>
#include <string>

#include "common/data/exception_ext.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/transfer/create_directory_chain.h"
#include "platform/base/file_operations.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"
#include "platform/base/user_identity.h"
#include "platform/ui/copy_progress_window.h"
#include "platform/ui/message_box.h"
#include "sigtools/jvmdeploy/java_runtime_enumerator.h"

namespace {

constexpr const char* kEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Stops at three characters so that a drive root keeps its slash: "C:\Java\" becomes "C:\Java",
// but "C:\" stays as it is.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

// Both paths are trimmed and compared without case, so "c:\java\" matches a runtime listed as
// "C:\Java".
bool IsRegisteredRuntime(const std::string& javaHome) {
    CJavaRuntimeEnumerator runtimes;
    for (const std::string& runtime : runtimes.GetRuntimeList())
        if (platform::EqualNoCase(WithoutTrailingSlashes(runtime), WithoutTrailingSlashes(javaHome))) return true;
    return false;
}

// A path that cannot be mapped counts as not existing, and the error_code overload keeps a file
// system error from throwing.
bool FolderExists(const std::string& folder) {
    const auto mapped = platform::MapWindowsPath(folder);
    std::error_code error;
    return mapped && std::filesystem::is_directory(*mapped, error);
}

}  // namespace

BOOL CopyJavaArchive(BOOL force) {
    const std::string javaHome = registry_values::GetText(registry_values::Root::Machine, kEnvironmentKey, "Java_home", "");
    if (javaHome.empty()) return FALSE;
    if (!platform::IsPrivilegedUser(platform::CurrentUserId())) {
        AfxMessageBox(GetLanguageManager().GetText("ERR_ZKA_NOT_PRIVILEGED"), MB_OK | MB_ICONERROR);
        return FALSE;
    }
    if (!IsRegisteredRuntime(javaHome)) {
        AfxMessageBox(GetLanguageManager().GetText("ERR_ZKA_NO_JAVA_RUNTIME"), MB_OK | MB_ICONERROR);
        return FALSE;
    }
    const std::string target = WithoutTrailingSlashes(javaHome) + "\\lib\\Lib";
    // Tests for the folder, not the archive: an existing folder without the file also ends an
    // unforced call, and without a message.
    if (!force && FolderExists(target)) return FALSE;
    const std::string source = CEditionDataMgr::GetInstallPath("zkasig.jar");
    // Starts as FALSE so that an exception from CreateDirectoryChain, which skips the copy, leads
    // to the failure message.
    BOOL copied = FALSE;
    CCopyProgressWindow progress("Kopiere ZKA Dateien");
    progress.Show();
    try {
        CreateDirectoryChain(target);
        // The last argument FALSE lets CopyFileA overwrite an archive already there, which a
        // forced call needs to replace it.
        copied = CopyFileA(source.c_str(), (target + "\\zkasig.jar").c_str(), FALSE);
    } catch (const CExceptionExt&) {
        // The folder could not be made: the box below says the install failed.
    }
    progress.Done();
    if (copied) {
        AfxMessageBox("ZKASig Komponenten erfolgreich installiert", MB_OK | MB_ICONINFORMATION);
    } else {
        AfxMessageBox("#Fehler beim Installieren der ZKASig Komponenten", MB_OK | MB_ICONERROR);
    }
    return copied;
}
