// The information window: version, language file with its number of texts, sound mode, sound test.
#include "cardprompt/dialogs/no_param_dlg.h"

#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "common/data/file_version_info.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/static_ctrl.h"

namespace {

// Needed just here, to find the picture item again after creation.
constexpr int kIcon = 1016;

// The three Label items start empty and are filled in OnInitDialog. The captions can share
// IDC_STATIC because nothing looks them up.
DialogTemplate NoParamTemplate() {
    return {IDD_NO_PARAM_DLG,
            "Kavira UI Manager",
            385,
            116,
            {{ControlKind::GroupBox, IDC_STATIC, "Info", 7, 7, 371, 80},
             {ControlKind::Picture, kIcon, "", 17, 22, 21, 20},
             {ControlKind::Static, IDC_STATIC, "Version:", 50, 22, 50, 10},
             {ControlKind::Static, IDC_STATIC, "Lang:", 50, 42, 50, 10},
             {ControlKind::Static, IDC_STATIC, "Sound:", 50, 62, 50, 10},
             {ControlKind::Label, IDC_NO_PARAM_VERSION, "", 105, 22, 265, 18},
             {ControlKind::Label, IDC_NO_PARAM_LANGUAGE, "", 105, 42, 265, 18},
             {ControlKind::Label, IDC_NO_PARAM_SOUND, "", 105, 62, 265, 10},
             {ControlKind::PushButton, IDC_NO_PARAM_TEST_SOUND, "Test Sound", 7, 95, 70, 14},
             {ControlKind::DefPushButton, IDOK, "OK", 308, 95, 70, 14}}};
}

}  // namespace

// The sound settings are kept for the text of the sound line alone; playing goes through the
// context.
CNoParamDlg::CNoParamDlg(PromptDialogContext context, PromptSoundConfig sound)
    : CDialog(NoParamTemplate()), m_context(std::move(context)), m_sound(sound) {}

BOOL CNoParamDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    if (auto* icon = static_cast<CStatic*>(GetDlgItem(kIcon))) icon->SetIcon(LoadPromptIcon(IDI_PROMPT_HEADER));
    // A module version of 1.2 would show as "V 1.2".
    SetDlgItemText(IDC_NO_PARAM_VERSION, FormatPromptText("V %s", {GetOwnModuleVersion()}));
    const CSuLangMgr& language = GetLanguageManager();
    // The count is cast to int to match %d in the format.
    SetDlgItemText(IDC_NO_PARAM_LANGUAGE, FormatPromptText("%s (%d entries)", {language.GetFileName(),
                                                                                static_cast<int>(language.GetTextCount())}));
    // keySounds is tested first: when it is off the line reads "No Sound", whatever
    // internalSpeaker says.
    SetDlgItemText(IDC_NO_PARAM_SOUND,
                   !m_sound.keySounds ? "No Sound" : m_sound.internalSpeaker ? "Internal speaker" : "Sound card");
    return TRUE;
}

// The test button is answered with TRUE and leaves the window open, so it can be pressed
// repeatedly. Other ids, OK among them, go to the base class.
BOOL CNoParamDlg::OnCommand(int id) {
    if (id == IDC_NO_PARAM_TEST_SOUND) {
        m_context.Play("VRNX_NumKey");
        return TRUE;
    }
    return CDialog::OnCommand(id);
}
