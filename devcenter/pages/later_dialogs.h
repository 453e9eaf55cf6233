// The dialogs of other parts of the device manager that the pages open: the online update wizard
// over the installed-components list, and the module manager's reader choice. The pages call only
// these.
#pragma once

#include <vector>

#include "devcenter/updates/software/prop_sheet_wz_upd.h"

// The installed components of a load source as the update wizard takes them.
std::vector<CWzUpdComponent> WizardComponents(int source);
// Runs the online update wizard modally for the program's mode, which the wizard sets back to 0
// (null: a normal start); TRUE when it asks for the edition's version-check page to be opened
// afterwards.
bool RunOnlineUpdateWizard(int* applicationMode);
// Runs the module manager's choice of a module-store reader modally.
void RunModuleStoreReaderChoice();
