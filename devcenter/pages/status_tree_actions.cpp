#include "devcenter/pages/status_tree_actions.h"

#include <cstdio>
#include <string>

#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/driver_installers.h"
#include "devcenter/updates/module_manager_dlg.h"
#include "devcenter/updates/vinta_a_modul_store.h"
#include "platform/base/user_identity.h"
#include "platform/ui/message_box.h"

namespace status_tree_actions {
namespace {

// The box of a function this version does not have yet.
void NotAvailable(const char* function) {
    char text[1024];
    std::snprintf(text, sizeof text, Text("ERR_DEVCENTER_NOT_AVAILABLE").c_str(), function);
    AfxMessageBox(text, MB_OK | MB_ICONERROR);
}

}  // namespace

bool UserMayChangeMachine() { return platform::IsPrivilegedUser(platform::CurrentUserId()); }

BOOL SetupModuleStore(ReaderId id) {
    // Probe only: the reader is one of the platform and the reader library can read its modules.
    CVintaAModulStore store;
    try {
        return store.SetupEx(id, nullptr, nullptr, nullptr, TRUE);
    } catch (const CExceptionExt&) {
        return FALSE;
    }
}

void RunFirmwareUpdateWizard(ReaderId /*id*/) { NotAvailable("CPropSheetHwWzUpd"); }

void ShowModuleManager(ReaderId id) { ShowModuleManagerDlg(id); }

BOOL InstallUsbDriverPackage() { return ::InstallUsbDriverPackage(); }

void OpenDeviceManager() { ::OpenDeviceManager(); }

BOOL InstallVirtualComPort(int port) { return ::InstallVirtualComPort(port); }

BOOL UninstallVirtualComPort() { return ::UninstallVirtualComPort(); }

}  // namespace status_tree_actions
