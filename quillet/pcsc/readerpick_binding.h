// The signature reader selection library, bound by name when it is needed ("readerpick.dll", kept
// loaded for the life of the process): GetZkaReader for the configuration, ShowLoadCertErrDlg after a
// failed certificate load. A missing library or export is told in a message box.
#pragma once

#include <string>

namespace readerpick_binding {

// The reader `readerpick` chose and its version text; false when it chose none or cannot be used.
bool GetZkaReader(const std::string& callerVersion, std::string& readerName, std::string& versionText);
// Shows why loading a certificate failed.
void ShowLoadCertErrDlg();

// Tests bind a library of another name in its place; null restores "readerpick.dll".
void SetLibraryNameForTest(const char* name);

}  // namespace readerpick_binding
