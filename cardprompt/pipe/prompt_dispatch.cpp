// The dispatch of the prompt pipe's words by class and function. Log lines name class and function
// only: the data of a key word is a PIN digit.
#include "cardprompt/pipe/prompt_dispatch.h"

#include <cstdio>

#include "cardprompt/pipe/prompt_words.h"

namespace {

// Compared with the whole word, not only its function: class 0x10, function 0x10 and the data 2 or
// 3 must all match. Other data under function 0x10 gets the plain key sound.
constexpr DWORD kWordOk = 0x10100002;
constexpr DWORD kWordClear = 0x10100003;

std::string Hex2(BYTE value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

}  // namespace

// A word of class none is dropped without a log line, an unknown class is logged. Neither touches
// the end flag, so the loop goes on to the next word.
void CPromptDispatcher::Dispatch(DWORD word, const std::vector<BYTE>& extra) {
    switch (PromptWordClass(word)) {
    case PP_CLASS_KEY: OnKeyClass(word); break;
    case PP_CLASS_PV: OnPvClass(word, extra); break;
    case PP_CLASS_MV: OnMvClass(word, extra); break;
    case PP_CLASS_STACK_PIN: OnStackPinClass(word, extra); break;
    case PP_CLASS_GENERAL: OnGeneralClass(word, extra); break;
    case PP_CLASS_SYSTEM: OnSystemClass(word); break;
    case PP_CLASS_NONE: break;
    default: m_actions.Log("##ERR Unknown Class <0x" + Hex2(PromptWordClass(word)) + ">"); break;
    }
}

void CPromptDispatcher::OnKeyClass(DWORD word) {
    // Sent before the function is examined, so the dialog also receives keys this program does not
    // know, and a silenced OK still reaches it.
    m_actions.SendToDialog(WM_MODE_KEY, word, 0);
    const BYTE function = PromptWordFunction(word);
    if (function == 0x10) {
        if (word == kWordOk) {
            // Set by a shown batch count. This OK does not reset it: it holds until a later stack
            // PIN word clears it.
            if (m_bSkipOkSound) {
                m_actions.Log("Skipping OK Button...");
                return;
            }
            m_actions.Log("NOT Skipping OK Button...");
            m_actions.PlayUiSound("VRNX_NumKey");
        } else if (word == kWordClear) {
            m_actions.PlayUiSound("VRNX_ClearKey");
        } else {
            m_actions.PlayUiSound("VRNX_NumKey");
        }
    } else if (function == 0x20) {
        // One sound for all digits: neither the sound nor a log line depends on the data of the
        // word.
        m_actions.PlayUiSound("VRNX_Num1Key");
    } else {
        m_actions.PlayUiSound(kErrorSoundEvent);
    }
}

// The order matters: the message goes to the current dialog, so the dialog must be started first.
// lParam is the address of the caller's vector, so a dialog that needs the bytes after this call
// must copy them.
void CPromptDispatcher::Start(const char* sound, int mode, UINT message, DWORD word,
                              const std::vector<BYTE>& extra) {
    m_actions.PlayUiSound(sound);
    m_actions.StartDialog(mode);
    m_actions.SendToDialog(message, word, reinterpret_cast<LPARAM>(&extra));
}

void CPromptDispatcher::Stop(const char* sound, const std::vector<BYTE>& extra) {
    // The status only selects the sound: 90 00 or no status bytes play the given one, 63 C2 plays
    // the error sound. The dialog closes and the run ends either way.
    m_actions.PlayUiSound(IsStopSuccess(StopStatusWord(extra)) ? sound : kErrorSoundEvent);
    m_actions.CloseDialog();
    m_bEnd = true;
}

void CPromptDispatcher::OnPvClass(DWORD word, const std::vector<BYTE>& extra) {
    switch (PromptWordFunction(word)) {
    case PP_FUNC_PV2_START: Start("VRNX_PvStart", 1, WM_MODE_PV2, word, extra); break;
    case PP_FUNC_PV3_START: Start("VRNX_PvStart", 2, WM_MODE_PV3, word, extra); break;
    case PP_FUNC_PV2_STOP:
    case PP_FUNC_PV3_STOP: Stop("VRNX_PvStop", extra); break;
    default: break;
    }
}

void CPromptDispatcher::OnMvClass(DWORD word, const std::vector<BYTE>& extra) {
    switch (PromptWordFunction(word)) {
    case PP_FUNC_MV2_START: Start("VRNX_MvStart", 3, WM_MODE_MV2, word, extra); break;
    case PP_FUNC_MV3_START: Start("VRNX_MvStart", 4, WM_MODE_MV3, word, extra); break;
    case PP_FUNC_MV2_STOP:
    case PP_FUNC_MV3_STOP: Stop("VRNX_MvStop", extra); break;
    default: break;
    }
}

void CPromptDispatcher::OnStackPinClass(DWORD word, const std::vector<BYTE>& extra) {
    const BYTE function = PromptWordFunction(word);
    // Tests a range, so the function numbers from count start to stop must stay contiguous, with
    // the count function outside it. Here wParam is the bare function and lParam a number, unlike
    // the start words with their pointer.
    if (function >= PP_FUNC_STACK_PIN_COUNT_START && function <= PP_FUNC_STACK_PIN_STOP) {
        m_bSkipOkSound = false;
        m_actions.StartDialog(0);
        m_actions.SendToDialog(WM_MODE_STACK_PIN, function, PromptWordData(word));
    } else if (function == PP_FUNC_STACK_PIN_COUNT) {
        const LONG count = StackPinCount(extra);
        m_actions.Log("PIN Left: " + std::to_string(count));
        m_actions.Log("ShowZeroPin: " + std::to_string(m_bShowZeroPin ? 1 : 0));
        // With nothing left to show the dialog closes, but the end flag stays as it was, so the
        // prompt keeps waiting for words.
        if (count <= 0 && !m_bShowZeroPin) {
            m_actions.CloseDialog();
            return;
        }
        // Set before the dialog is told the count, so the next OK key is already silent.
        m_bSkipOkSound = true;
        m_actions.StartDialog(0);
        m_actions.SendToDialog(WM_MODE_STACK_PIN, PP_FUNC_STACK_PIN_COUNT, count);
    } else {
        m_bSkipOkSound = false;
        m_actions.Log("#ERR: Unknown StackPin Function <0x" + Hex2(function) + ">");
    }
}

void CPromptDispatcher::OnGeneralClass(DWORD word, const std::vector<BYTE>& extra) {
    switch (PromptWordFunction(word)) {
    // Only the flag is set: no sound and no close. The pipe loop does not call its close hook for
    // this kind of end either.
    case 0: m_bEnd = true; break;
    case 1: m_actions.Log("-> NOP"); break;
    // Sends the same message as an MV2 start; the dialog mode 5 and the word itself tell the two
    // apart.
    case 0x10: Start("VRNX_PvStart", 5, WM_MODE_MV2, word, extra); break;
    // Does not go through Stop, so status bytes sent with this word have no effect on the sound.
    case 0x11:
        m_actions.PlayUiSound("VRNX_PvStop");
        m_actions.CloseDialog();
        m_bEnd = true;
        break;
    default: m_actions.Log("#ERR: Unknow Function"); break;
    }
}

void CPromptDispatcher::OnSystemClass(DWORD word) {
    // The box holds up the dispatch until the user closes it. The pipe loop restarts its silence
    // count after the dispatch returns, so that time is not counted as silence.
    if (PromptWordFunction(word) == 0x10)
        m_actions.ShowFirmwareBox();
    else
        m_actions.Log("#ERR: Unknown System Function <0x" + Hex2(PromptWordFunction(word)) + ">");
}
