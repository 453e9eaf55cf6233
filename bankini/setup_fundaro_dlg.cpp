/*
 * Runs the tool's main window around one short-lived CHbciIniFile for each action. A button
 * handler opens the file for writing, edits and saves it, then calls ShowFile, which reads it
 * again from disk. The text shown is therefore what was really stored, also after a failed or
 * cancelled action.
 */
#include "bankini/setup_fundaro_dlg.h"

#include "bankini/about_dlg.h"
#include "bankini/cmd_info_dlg.h"
#include "bankini/hbci_ini_file.h"
#include "bankini/hbci_reader_models.h"
#include "bankini/install_option_dlg.h"
#include "bankini/resource_ids.h"

namespace {

#include "bankini/setup_fundaro_icon.xpm"

DialogTemplate MainTemplate() {
    return {IDD_SETUPFUNDARO_DIALOG,
            "Setup HBCIKRNL.INI",
            320,
            206,
            {
                {ControlKind::Edit, IDC_INI_TEXT, "", 7, 7, 306, 152, kStyleMultiLine | kStyleReadOnly},
                {ControlKind::PushButton, IDC_ADD,
                 "Kavira &Hinzuf\xfc"
                 "gen",
                 7, 166, 90, 14},
                {ControlKind::PushButton, IDC_REMOVE, "Kavira &Entfernen", 102, 166, 90, 14},
                {ControlKind::PushButton, IDC_REMOVE_PCSC, "PC/SC Leser Entfernen", 197, 166, 116, 14},
                {ControlKind::PushButton, IDC_TEST, "&Test", 7, 185, 50, 14, kStyleHidden},
                {ControlKind::PushButton, ID_HELP, "&Hilfe", 208, 185, 50, 14},
                {ControlKind::PushButton, IDCANCEL, "Abbrechen", 263, 185, 50, 14},
            }};
}

}  // namespace

CSetupFundaroDlg::CSetupFundaroDlg(CWnd* parent) : CDialog(MainTemplate(), parent) {}

BOOL CSetupFundaroDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const std::string about = LoadResourceString(IDS_ABOUTBOX);
    if (!about.empty()) {
        CMenu* menu = GetSystemMenu(FALSE);
        menu->AppendMenu(MF_SEPARATOR);
        // The id has its low four bits clear, as OnSysCommand masks them off.
        menu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
    }
    // Icon IDR_MAINFRAME, in both sizes.
    HICON icon = platform::ui::LoadXpmIcon({kSetupFundaroIcon16, kSetupFundaroIcon32});
    // One icon handle holds both sizes and serves as the large and the small icon.
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    ShowFile();
    return TRUE;
}

void CSetupFundaroDlg::ShowFile() {
    CHbciIniFile ini;
    std::string text;
    // When the file is missing or cannot be read whole, text stays empty and the field is cleared.
    if (ini.Open(TRUE)) ini.GetText(text);
    SetDlgItemText(IDC_INI_TEXT, text);
    // Writes nothing after a read-only open; it only closes the file.
    ini.Save();
}

BOOL CSetupFundaroDlg::OnCommand(int id) {
    switch (id) {
        case IDC_ADD:
            OnAdd();
            return TRUE;
        case IDC_REMOVE:
            OnRemove();
            return TRUE;
        case IDC_REMOVE_PCSC:
            OnRemovePcSc();
            return TRUE;
        case ID_HELP: {
            CCmdInfoDlg help(this);
            help.DoModal();
            return TRUE;
        }
        case IDC_TEST:
            return TRUE;
        default:
            return CDialog::OnCommand(id);
    }
}

void CSetupFundaroDlg::OnSysCommand(UINT id) {
    // Windows uses the low four bits of a system command itself, so 0x0012, for example, still
    // counts as 0x0010.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(id);
}

void CSetupFundaroDlg::OnAdd() {
    CInstallOptionDlg options(this);
    if (options.DoModal() == IDOK) {
        CHbciIniFile ini;
        // Opened only after OK, so cancelling does not even create the file.
        if (ini.Open(FALSE)) {
            for (std::size_t i = 0; i < kHbciReaderModels.size(); ++i) {
                // Index i means the same reader in the dialog's arrays and in kHbciReaderModels.
                if (!options.m_models[i]) continue;
                const HbciReaderModel& model = kHbciReaderModels[i];
                ini.AddReader(model.stem, model.readerName, model.port, FALSE, options.m_actives[i],
                              options.m_nCtApi == 1 ? TRUE : FALSE);
            }
            // One save for all chosen readers, so the file is written once.
            ini.Save();
        }
    }
    ShowFile();
}

void CSetupFundaroDlg::OnRemove() {
    CHbciIniFile ini;
    if (ini.Open(FALSE)) {
        // Goes over all four models, whether or not they are registered.
        for (const HbciReaderModel& model : kHbciReaderModels) ini.RemoveReader(model.stem);
        ini.Save();
    }
    ShowFile();
}

void CSetupFundaroDlg::OnRemovePcSc() {
    CHbciIniFile ini;
    if (ini.Open(FALSE)) {
        ini.RemoveAllMakerEntries();
        ini.Save();
    }
    ShowFile();
}
