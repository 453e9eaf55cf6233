// The dialogs the pages open that later parts of the device manager bring: the online update wizard
// and the module manager's reader choice. Each is one function here that answers "not available"
// until its dialog lands; the pages call only these.
#pragma once

// Runs the online update wizard modally with its start value; TRUE when the wizard asks for the
// edition's version-check page to be opened afterwards.
bool RunOnlineUpdateWizard(int startValue);
// Runs the module manager's choice of a module-store reader modally.
void RunModuleStoreReaderChoice();
