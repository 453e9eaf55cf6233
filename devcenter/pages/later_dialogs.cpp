#include "devcenter/pages/later_dialogs.h"

#include <cstdio>
#include <string>

#include "devcenter/shell/lang_text.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/modstore/module_manager_dlg.h"
#include "platform/ui/message_box.h"

std::vector<CWzUpdComponent> WizardComponents(int source) {
    CComponentList list;
    list.Load(source);
    std::vector<CWzUpdComponent> components;
    for (int i = 0; i < list.GetSize(); ++i) {
        const CComponentInfo& info = *list.GetAt(i);
        CWzUpdComponent c;
        c.m_strDisplayName = info.m_strDisplayName;
        c.m_strHttpName = info.m_strHttpName;
        c.m_strVersion = info.m_strVersion;
        c.m_nServicePack = info.m_nServicePack;
        c.m_nKind = info.m_nKind == CComponentInfo::kSoftware ? CWzUpdComponent::kSoftware : CWzUpdComponent::kHardware;
        // A module store has no reader of its own.
        c.m_bReaderPresent = info.m_nKind == CComponentInfo::kSoftware || info.m_nReaderId != eReaderTypeNone;
        c.m_nReaderId = info.m_nReaderId;
        components.push_back(std::move(c));
    }
    return components;
}

bool RunOnlineUpdateWizard(int* applicationMode) {
    CPropSheetWzUpd wizard(applicationMode, WizardComponents);
    wizard.DoModal();
    return wizard.m_bUseBrowser != FALSE;
}

void RunModuleStoreReaderChoice() {
    CModStoreSelectReaderDlg choice;
    choice.DoModal();
}
