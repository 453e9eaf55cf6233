/*
 * Lets pages run the reader choice without including its dialog's header.
 */
#include "devcenter/pages/later_dialogs.h"

#include "devcenter/updates/modstore/module_manager_dlg.h"

void RunModuleStoreReaderChoice() {
    CModStoreSelectReaderDlg choice;
    choice.DoModal();
}
