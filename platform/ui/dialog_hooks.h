// The facade's internal hooks around modal dialogs: the test driver's script for a dialog that
// starts, and the running dialog that owns new message boxes. Not for the system's code.
#pragma once

#include <functional>

#include "platform/ui/ui_types.h"

class CDialog;

namespace platform::ui::detail {

// When set, it is called once the dialog's message loop runs, in place of the user.
using DialogHook = std::function<void(CDialog&)>;
DialogHook& GetDialogHook();

// The innermost running dialog; null when none runs.
HWND ActiveDialogHwnd();

// Ends every running modal dialog as cancelled (the facade's UI thread when it ends).
void EndRunningDialogs();

}  // namespace platform::ui::detail
