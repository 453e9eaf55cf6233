// The dialogs of other parts of the device manager that the pages open: the online update wizard
// over the installed-components list (RunOnlineUpdateWizard, which the module manager starts too),
// and the module manager's reader choice. The pages call only these.
#pragma once

#include "devcenter/updates/software/prop_sheet_wz_upd.h"

// Runs the module manager's choice of a module-store reader modally.
void RunModuleStoreReaderChoice();
