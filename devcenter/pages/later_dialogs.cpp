#include "devcenter/pages/later_dialogs.h"

#include <cstdio>
#include <string>

#include "devcenter/shell/lang_text.h"
#include "platform/ui/message_box.h"

namespace {

void NotAvailable(const char* what) {
    char text[1024];
    std::snprintf(text, sizeof text, Text("ERR_DEVCENTER_NOT_AVAILABLE").c_str(), what);
    AfxMessageBox(text, MB_OK | MB_ICONERROR);
}

}  // namespace

bool RunOnlineUpdateWizard(int /*startValue*/) {
    NotAvailable(Text("DLG_PP_COMP_LAB_CHECK").c_str());
    return false;
}

void RunModuleStoreReaderChoice() { NotAvailable(Text("DLG_PP_COMP_LAB_MOD_STORE").c_str()); }
