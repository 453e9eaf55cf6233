// What the status tree's context menus start in other parts of the device manager: the hardware
// update wizard, the module manager and its store, the USB driver package, the device manager
// console and the virtual COM port pair. Each is one small function here.
#pragma once

#include "common/cardaccess/reader_ids.h"
#include "platform/base/win_types.h"

namespace status_tree_actions {

// Whether the user may change the machine (the menu entries that do are disabled for others).
bool UserMayChangeMachine();

// The reader's module store set up silently; TRUE when the module manager can be offered.
BOOL SetupModuleStore(ReaderId id);
// The hardware update wizard for the reader's firmware (file page shown, reader page hidden).
void RunFirmwareUpdateWizard(ReaderId id);
// The module manager of a reader with a module store.
void ShowModuleManager(ReaderId id);
// Starts the installer of the USB driver package; does not wait for it.
BOOL InstallUsbDriverPackage();
void OpenDeviceManager();
// The virtual COM port pair of the remote-session extension; both wait for the setup program.
BOOL InstallVirtualComPort(int port);
BOOL UninstallVirtualComPort();

}  // namespace status_tree_actions
