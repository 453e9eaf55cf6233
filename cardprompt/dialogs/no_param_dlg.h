// CNoParamDlg: the information window of a start without options: the program's version, the
// loaded language file, the sound mode, and a button that plays a key sound with those settings.
#pragma once

#include "cardprompt/dialogs/prompt_dialog_context.h"
#include "cardprompt/sounds/prompt_sound.h"
#include "platform/ui/dialog.h"

inline constexpr int IDD_NO_PARAM_DLG = 155;
inline constexpr int IDC_NO_PARAM_VERSION = 1013;
inline constexpr int IDC_NO_PARAM_LANGUAGE = 1014;
inline constexpr int IDC_NO_PARAM_SOUND = 1015;
inline constexpr int IDC_NO_PARAM_TEST_SOUND = 1012;

class CNoParamDlg : public CDialog {
public:
    CNoParamDlg(PromptDialogContext context, PromptSoundConfig sound);

    BOOL OnCommand(int id) override;

protected:
    BOOL OnInitDialog() override;

private:
    PromptDialogContext m_context;
    PromptSoundConfig m_sound;
};
