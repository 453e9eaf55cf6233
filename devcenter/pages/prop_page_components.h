// The Components page of the device manager: the installed components (software, reader firmware,
// module stores) with their versions, a link into the online update check and, while a reader of the
// module-store platform is connected, one into the module manager.
#pragma once

#include <functional>

#include "devcenter/pages/dib_static.h"
#include "devcenter/pages/progress_dlg.h"
#include "devcenter/updates/software/component_list.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_COMPONENTS = 140;
inline constexpr int IDC_COMP_LIST = 1060;
inline constexpr int IDC_COMP_CHECK = 1033;
inline constexpr int IDC_COMP_MOD_STORE = 1034;
inline constexpr int IDC_COMP_LOGO = 1085;
inline constexpr int IDC_COMP_TEXT = 1183;

class CPropPageComponents : public CPropertyPage {
public:
    static constexpr UINT WM_UPDATE_CHECK = WM_USER + 1;  // wParam: the wizard's start value
    static constexpr UINT WM_MODULE_STORE = WM_USER + 2;
    static constexpr UINT_PTR kFillTimer = 2;
    static constexpr UINT kFillMs = 100;
    static constexpr int kProgressSteps = 10;

    CPropPageComponents();

    // How this run was started (the program's mode): 11 and 30 open the update check after the list
    // is filled, 31 with the start value 4. The update check sets it back to 0: it comes once per start.
    void SetApplicationMode(int* mode) { m_mode = mode; }
    // Ends the program after an elevated copy of it took over the update check.
    std::function<void()> endProgram;

    const CComponentList& GetComponents() const { return m_components; }
    // While the list is being filled (the progress window shows).
    bool IsFilling() const { return Busy(); }
    void FillList();

protected:
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnCommand(int id) override;
    void OnTimer(UINT_PTR id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void UpdateCheck(int startValue);
    void ShowModuleStoreLink(bool show);
    bool Busy() const;

    CComponentList m_components;
    CProgressDlg m_progress;
    CDIBStatic m_logo;
    int* m_mode = nullptr;
    bool m_moduleStoreReader = false;
};
