/*
 * Turns a mode number and a few fields set by the caller into a small status dialog with a bold
 * message and a clickable web link. The caller constructs the dialog with a mode, fills in the
 * reader and version fields that this mode uses, and then runs it. When the dialog opens, the
 * initialization derives message, link address and link text from those fields and copies the two
 * texts into the controls. The address stays in the object until a click on the link opens it.
 */
#include "readerpick/no_sig_mod_dlg.h"

#include <cstdio>

#include "platform/base/beep.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/label.h"
#include "platform/ui/static_ctrl.h"
#include "readerpick/zka_support_link.h"

namespace {

#include "readerpick/no_sig_mod_bitmap.xpm"

const char* const kCompatibleReaders = "Weiter Infos zu kompatiblen Lesern";

// Formats twice: the first call, without a buffer, only measures, and the second writes. The
// buffer has one byte more for the terminating zero, which the last resize drops again. For "<%s>"
// and "AB" the size is 4, so 5 bytes are written and 4 kept. The format must hold exactly one %s,
// since the name is the only argument passed.
std::string WithName(const char* format, const std::string& name) {
    const int size = std::snprintf(nullptr, 0, format, name.c_str());
    std::string text(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, name.c_str());
    text.resize(static_cast<size_t>(size));
    return text;
}

}  // namespace

CNoSigModDlg::CNoSigModDlg(int mode, CWnd* parent) : CDialog(MakeTemplate(), parent), m_nMode(mode) {}

// Both labels start empty and get their texts in OnInitDialog. The numbers depend on each other:
// the group box ends at 62 + 199 = 261, leaving the same margin of 7 as on the left, and the
// button's middle, 109 + 25 = 134, is half the width of 268.
DialogTemplate CNoSigModDlg::MakeTemplate() {
    return {IDD,
            "VARNOX - Kavira ZKA Signatur Modul",
            268,
            118,
            {
                {ControlKind::Picture, IDC_PICTURE, "", 7, 7, 48, 80},
                {ControlKind::GroupBox, IDC_STATIC, "Status", 62, 7, 199, 80},
                {ControlKind::Label, IDC_STATUS_TEXT, "", 70, 20, 183, 36},
                {ControlKind::Label, IDC_LINK, "", 70, 62, 183, 18},
                {ControlKind::DefPushButton, IDOK, "OK", 109, 96, 50, 14},
            }};
}

// Reads m_pReader directly, so the reader object must still exist when the dialog opens. Without
// one the name is empty and the platform number 0.
void CNoSigModDlg::FillTexts() {
    const std::string readerName = m_pReader != nullptr ? m_pReader->m_strReaderName : std::string();
    const int platform = m_pReader != nullptr ? static_cast<int>(m_pReader->m_nModelClass) : 0;
    switch (m_nMode) {
        case eNoReader:
        // A mode outside the enum gets the no-reader texts too, so the dialog never opens without
        // a message.
        default:
            m_strText = "Kein Leser gefunden!";
            m_strLinkAddress = CZkaSupportLink("/zkacheck/zka_no_reader.php").GetAddress();
            m_strLinkText = kCompatibleReaders;
            break;
        case eNoValidReader:
            m_strText = WithName("Der Leser <%s> kann nicht verwendet werden!", readerName);
            m_strLinkAddress = CZkaSupportLink("/zkacheck/zka_no_valid_reader.php")
                                   .Add("rt", platform)
                                   .Add("rn", readerName)
                                   .GetAddress();
            m_strLinkText = kCompatibleReaders;
            break;
        case eNoModule:
            m_strText = WithName("Der Leser <%s> kann verwendet werden, es ist aber kein ZKA Modul geladen!",
                                 readerName);
            m_strLinkAddress = CZkaSupportLink("/zkacheck/zka_no_module.php")
                                   .Add("rt", platform)
                                   .Add("rn", readerName)
                                   .GetAddress();
            m_strLinkText = "Informationen zum Laden des ZKA Signatur Modul";
            break;
        case eModuleOld:
            m_strText = WithName(
                "Der Leser <%s> kann verwendet werden, das ZKA Modul muss aber zuerst aktualisiert werden!",
                readerName);
            m_strLinkAddress = CZkaSupportLink("/zkacheck/zka_module_old.php")
                                   .Add("rt", platform)
                                   .Add("rn", readerName)
                                   .Add("verdll", m_strVersionDll)
                                   .Add("vermod", m_strVersionModule)
                                   .Add("vermodmin", m_strVersionModuleMin)
                                   .GetAddress();
            m_strLinkText = "Informationen zum Aktualisieren des ZKA Signatur Modul";
            break;
        case eLoadCertError:
            // This mode takes the name and platform from the dialog's own fields and leaves
            // m_pReader unread, so it works after the reader list is gone.
            m_strText = WithName("Fehler beim Laden des Zertifikats mit dem Leser <%s>.", m_strReaderName);
            m_strLinkAddress = CZkaSupportLink("/zkacheck/zka_check_module.php")
                                   .Add("rt", m_nPlatformId)
                                   .Add("rn", m_strReaderName)
                                   .Add("verdll", m_strVersionDll)
                                   .Add("vermod", m_strVersionModule)
                                   .GetAddress();
            // The literal is split because a hex escape takes in every hex digit that follows:
            // unsplit, the "fe" would become part of \xfc. The byte FC is the u umlaut in Latin-1.
            m_strLinkText =
                "Pr\xfc"
                "fe Modulversionen Online";
            break;
    }
}

BOOL CNoSigModDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (auto* picture = dynamic_cast<CStatic*>(GetDlgItem(IDC_PICTURE)))
        picture->SetBitmap(platform::ui::LoadXpmBitmap(kNoSigModBitmap));
    // Must run before the two SetDlgItemText calls below, which copy its results into the
    // controls. A later change of the fields would not reach the window.
    FillTexts();
    if (auto* text = dynamic_cast<CLabel*>(GetDlgItem(IDC_STATUS_TEXT))) text->SetFontBold(TRUE);
    if (auto* link = dynamic_cast<CLabel*>(GetDlgItem(IDC_LINK))) link->SetLink(TRUE, TRUE);
    SetDlgItemText(IDC_STATUS_TEXT, m_strText);
    SetDlgItemText(IDC_LINK, m_strLinkText);
    return TRUE;
}

// A click on the link leaves the dialog open, since nothing here ends it. Other commands, the OK
// button's among them, go to the base class.
BOOL CNoSigModDlg::OnCommand(int id) {
    if (id == IDC_LINK) {
        Beep(1000, 200);
        platform::ShellOpen(m_strLinkAddress);
        return TRUE;
    }
    return CDialog::OnCommand(id);
}
