#include "devcenter/statustree/status_tree_actions.h"

#include "devcenter/updates/hardware/driver_installers.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/modstore/vinta_a_modul_store.h"
#include "platform/base/user_identity.h"

namespace status_tree_actions {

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

void RunFirmwareUpdateWizard(ReaderId id) {
    // The reader is given; the user chooses the package.
    CComponentInfo component;
    FillReaderComponentInfo(component, id);
    component.m_offer = std::make_unique<CComponentUpdateInfo>();
    CPropSheetHwWzUpd wizard(&component, TRUE, FALSE, FALSE);
    wizard.DoModal();
}

void ShowModuleManager(ReaderId id) { ShowModuleManagerDlg(id); }

BOOL InstallUsbDriverPackage() { return ::InstallUsbDriverPackage(); }

void OpenDeviceManager() { ::OpenDeviceManager(); }

BOOL InstallVirtualComPort(int port) { return ::InstallVirtualComPort(port); }

BOOL UninstallVirtualComPort() { return ::UninstallVirtualComPort(); }

}  // namespace status_tree_actions
