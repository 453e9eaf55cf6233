// Message boxes: MessageBoxA with or without an owner window and AfxMessageBox with the
// application's name as title. Texts are ISO-8859-1; the result is a Windows result id (IDOK,
// IDYES, ...; 0 when no box can be shown, without a desktop). A test can answer them without a
// window (ui_test_driver.h).
#pragma once

#include <string>

#include "platform/ui/ui_types.h"

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
int AfxMessageBox(const std::string& text, UINT type = MB_OK);

namespace platform::ui {

// The title of AfxMessageBox boxes (the application's name); set by CWinApp.
void SetAppName(const std::string& name);
const std::string& GetAppName();

}  // namespace platform::ui
