/*
 * Builds one icon from the 16 and 32 pixel pictures on first use and shares its handle.
 */
#include "devcenter/pictures/program_icon.h"

#include "platform/ui/wnd.h"
#include "program_icon_xpm.h"

HICON ProgramIcon() {
    static const HICON icon = platform::ui::LoadXpmIcon({kProgramIcon16, kProgramIcon32});
    return icon;
}

void SetProgramIcon(CWnd& window) {
    window.SetIcon(ProgramIcon(), TRUE);
    window.SetIcon(ProgramIcon(), FALSE);
}
