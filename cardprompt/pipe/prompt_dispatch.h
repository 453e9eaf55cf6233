// The dispatch of the prompt pipe's words: each word becomes dialog starts and closes, messages to
// the current dialog, sounds and the end of the run. What those do is the application's.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/ui/messages.h"

// What a word can make the program do.
class IPromptActions {
public:
    virtual ~IPromptActions() = default;
    virtual void StartDialog(int mode) = 0;
    virtual void CloseDialog() = 0;
    // To the current dialog, when there is one. For the start words lParam points to the extra
    // bytes, which live only while the word is dispatched.
    virtual void SendToDialog(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void PlayUiSound(const std::string& eventName) = 0;
    // The firmware-update error box, system-modal; returns when the user closed it.
    virtual void ShowFirmwareBox() = 0;
    virtual void Log(const std::string& line) = 0;
};

// The sound every unexpected key or failed stop plays.
inline constexpr char kErrorSoundEvent[] = "VRNX_KeyError";

class CPromptDispatcher {
public:
    explicit CPromptDispatcher(IPromptActions& actions) : m_actions(actions) {}

    void SetShowZeroPin(bool show) { m_bShowZeroPin = show; }
    // One word with its extra bytes (the extra-count bits already cleared).
    void Dispatch(DWORD word, const std::vector<BYTE>& extra);

    bool IsEnd() const { return m_bEnd; }
    void SetEnd(bool end) { m_bEnd = end; }
    bool IsSkipOkSound() const { return m_bSkipOkSound; }

private:
    void OnKeyClass(DWORD word);
    void OnPvClass(DWORD word, const std::vector<BYTE>& extra);
    void OnMvClass(DWORD word, const std::vector<BYTE>& extra);
    void OnStackPinClass(DWORD word, const std::vector<BYTE>& extra);
    void OnGeneralClass(DWORD word, const std::vector<BYTE>& extra);
    void OnSystemClass(DWORD word);
    void Start(const char* sound, int mode, UINT message, DWORD word, const std::vector<BYTE>& extra);
    void Stop(const char* sound, const std::vector<BYTE>& extra);

    IPromptActions& m_actions;
    bool m_bEnd = false;
    bool m_bSkipOkSound = false;
    bool m_bShowZeroPin = false;
};
