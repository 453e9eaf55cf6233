// CPvDlg: the PIN prompt with an imitated reader display, for readers whose keypad has no display of
// its own: batch-signature PIN and count (mode 0), PIN verification (1), PIN change (3) and the PIN
// test (6, modal). The application forwards the service's words as WM_MODE_* messages; the dialog
// shows prompt, masks and seconds left, and marks each typed key on the reader picture. No digit
// ever shows or reaches the log: every digit word is one mask glyph.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "cardprompt/controls/dialog_ms.h"
#include "cardprompt/controls/layered_bitmap_ctrl.h"
#include "cardprompt/dialogs/key_pressed_dlg.h"
#include "cardprompt/dialogs/prompt_dialog_context.h"
#include "platform/ui/matrix_static.h"

inline constexpr int IDD_PV_DLG = 129;
inline constexpr int IDC_PV_DISPLAY = 1000;
inline constexpr int IDC_PV_READER_PICTURE = 1006;

enum PvInputMode {
    eInputModeStackPinCount = 0,
    eInputModeStackPin = 1,
    eInputModeStackPinRemaining = 2,
    eInputModePv2 = 3,
    eInputModeMv2OldPin = 5,
    eInputModeMv2NewPin = 6,
    eInputModeMv2NewPin2 = 7,
    eInputModeDimTest = 9,
    eInputModeNone = 10,
};

class CPvDlg : public CDialogMs {
public:
    // The reader id of a reader without tag 0x41 (a PIN pad); 0 is the keyboard reader.
    static constexpr int kUnknownReaderType = 51;
    // The glyph of a typed digit: a filled circle in the display font.
    static constexpr char kMaskGlyph = 0x24;
    static constexpr int kKeyMarkFirst = 3;
    static constexpr int kKeyMarkLast = 9;

    explicit CPvDlg(PromptDialogContext context);

    // The test run presets mode 6 before the dialog is made.
    void SetMode(int mode) { m_nMode = mode; }
    int GetMode() const { return m_nMode; }

    void RefreshDisplay(bool timeOutOnly = false);
    void CenterWindow();
    void SaveWindowPos();

    // What the dialog shows, for the tests.
    int GetInputMode() const { return m_nInputMode; }
    const std::string& GetInputLine() const { return m_strInput; }
    int GetSecondsLeft() const { return m_nSecondsLeft; }
    int GetInitialTimeout() const { return m_nTimeout; }
    int GetKeyCount() const { return m_nKeys; }
    int GetReaderType() const { return m_nReaderType; }
    bool IsKeyboardReader() const { return m_bKeyboardReader; }
    int GetStackPinCount() const { return m_nStackPinCount; }
    const std::array<std::string, 5>& GetLines() const { return m_lines; }
    CMatrixStatic& GetDisplay() { return m_display; }
    CLayeredBitmapCtrl& GetReaderPicture() { return m_picture; }
    CKeyPressedDlg& GetKeyWarning() { return m_keyWarning; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnTimer(UINT_PTR id) override;
    void OnClose() override;

protected:
    void DoDataExchange() override;
    BOOL OnInitDialog() override;

private:
    // The key marks are the top layers, in their order.
    bool MarksOnTop() const;
    void OnStart(int mode);
    void OnKey(DWORD word);
    void OnStackPin(int function, int value);
    void OnPv2(DWORD word, const std::vector<BYTE>& extra);
    void OnMv2(DWORD word, const std::vector<BYTE>& extra);
    // Tag 0x41 and the reader picture, common to the PV and MV starts.
    void TakeReader(const std::vector<BYTE>& extra);
    void ShowLogo(int visibleLayer);
    void CreateLayers();
    void TypeMask();
    void Log(const std::string& line) const;

    PromptDialogContext m_context;
    std::string m_strInput;
    std::string m_strPrompt;
    int m_nFixedLength = 0;
    BYTE m_nMinLength = 0;
    BYTE m_nMaxLength = 0;
    int m_nTimeout = 15;
    int m_nSecondsLeft = -2;
    int m_nStackPinCount = 0;
    CKeyPressedDlg m_keyWarning;
    int m_nKeys = 0;
    bool m_bKeyboardReader = false;
    int m_nReaderType = kUnknownReaderType;
    std::string m_strLastDesc;
    std::array<std::string, 5> m_lines;
    int m_nMode = 7;
    int m_nInputMode = eInputModeNone;
    CMatrixStatic m_display;
    CLayeredBitmapCtrl m_picture;
    bool m_bStackLogo = false;
    // The key marks were brought over the logos once.
    bool m_bMarksPlaced = false;
};
