// The device manager's program icon, as the window icon (large and small) of the windows that stand
// for the program: its main window, the hardware update wizard when it is the main window, the
// self-replacement window and the calling-home window.
#pragma once

#include "platform/ui/picture.h"

class CWnd;

// The icon in its sizes; the same handle for the whole process.
HICON ProgramIcon();
// Sets the icon as the window's large and small icon.
void SetProgramIcon(CWnd& window);
