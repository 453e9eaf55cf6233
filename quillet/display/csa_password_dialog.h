// CPwdEnterDlg: the dialog that asks on the screen for the current CSA password of an alphanumeric
// change (the PIN pad cannot take letters), with its characters masked. Tests install an answer in
// its place; without a desktop the entry counts as cancelled.
#pragma once

#include <functional>
#include <string>

#include "platform/ui/dialog.h"

// At most this many characters: what the terminal takes in its command.
inline constexpr std::size_t kMaxCsaPasswordLength = 8;

class CPwdEnterDlg final : public CDialog {
public:
    CPwdEnterDlg();
    ~CPwdEnterDlg() override;

    // The password confirmed with OK (empty until then).
    std::string m_password;

    // Ends every password question open in the process as cancelled (the library's unload).
    static void CancelAll();

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
};

// Fills `password` and returns true, or returns false when the user cancelled.
using AskCsaPasswordFn = std::function<bool(std::string& password)>;

// Asks through the installed answer, else with the dialog on the process's UI thread while the
// caller waits; false (and `password` unchanged) when cancelled or no dialog can be shown.
bool AskCsaPassword(std::string& password);
void SetAskCsaPassword(AskCsaPasswordFn ask);

// Overwrites the bytes before they are given back, so that no secret stays in freed memory.
void WipeSecret(std::string& secret);
