// Message boxes: MessageBoxA with or without an owner window and AfxMessageBox with the
// application's name as title; the buttons' texts in the program's language. Texts are ISO-8859-1; the result is a Windows result id (IDOK,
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

// The texts of the buttons the facade makes itself (those of message boxes, property sheets and
// wizards): the system's would be in the user's language, these are in the program's, which sets
// them from its language tables. English until it does.
struct StandardButtonTexts {
    std::string ok = "OK";
    std::string cancel = "Cancel";
    std::string yes = "Yes";
    std::string no = "No";
    std::string abort = "Abort";
    std::string retry = "Retry";
    std::string ignore = "Ignore";
    std::string apply = "Apply";
    std::string back = "< Back";
    std::string next = "Next >";
    std::string finish = "Finish";
};
void SetStandardButtonTexts(const StandardButtonTexts& texts);
StandardButtonTexts GetStandardButtonTexts();

}  // namespace platform::ui
