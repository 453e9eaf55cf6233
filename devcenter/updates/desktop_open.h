// Opening a folder, document or web address for the user who clicked a link: the desktop's opener,
// and, when nothing opens it, a box that says what could not be opened. Not for runs that ask the
// user nothing.
#pragma once

#include <string>

#include "common/system/su_lang_mgr.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/message_box.h"

// "ERR_SHELL_OPEN" with the folder, file or address in place of its "%s".
inline std::string ShellOpenFailedText(const std::string& target) {
    std::string text = GetLanguageManager().GetText("ERR_SHELL_OPEN");
    const auto at = text.find("%s");
    if (at == std::string::npos) return text + " " + target;
    return text.replace(at, 2, target);
}

inline BOOL OpenForUser(const std::string& target) {
    if (platform::ShellOpen(target)) return TRUE;
    AfxMessageBox(ShellOpenFailedText(target), MB_OK | MB_ICONERROR);
    return FALSE;
}
