// The fingerprint enrolment wizard: page 1 takes a reader with a fingerprint sensor over the CT-API
// (terminal number 101) and sends it the enrolment command (destination 200, data 01), retrying every
// 500 ms while the reader is busy; page 2 releases it on Finish. The reader is held from the first
// successful open until Finish, another reader's choice or the end of the wizard (Cancel included).
#pragma once

#include <string>

#include "common/cardaccess/ctapi_dll_ex.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PPWZ_BIO_10 = 210;
inline constexpr int IDD_PPWZ_BIO_20 = 211;
inline constexpr int IDC_BIO_READERS = 1170;
inline constexpr int IDC_BIO_HEADER = 1193;
inline constexpr int IDC_BIO_TEXT_1 = 1183;
inline constexpr int IDC_BIO_TEXT_2 = 1184;
inline constexpr int IDC_BIO_TEXT_3 = 1185;
inline constexpr int IDC_BIO_READER_LINE = 1198;
inline constexpr int IDC_BIO_MORE_INFO = 1201;
inline constexpr int IDC_BIO_STATUS = 1203;
inline constexpr int IDC_BIO_STATUS_ICON = 1204;

class CPropSheetWzBio;

class CPropPageWzBio10 : public CPropertyPage {
public:
    static constexpr UINT_PTR kOpenTimer = 2;
    static constexpr UINT kOpenMs = 500;
    static constexpr WORD kCtn = 101;

    explicit CPropPageWzBio10(CPropSheetWzBio& sheet);

    // The CT port of the reader chosen (0 before the first choice).
    WORD GetChosenPort() const { return m_nPort; }
    BOOL OnSetActive() override;

protected:
    BOOL OnInitDialog() override;
    void OnSelChange(int id) override;
    void OnTimer(UINT_PTR id) override;

private:
    void Choose(int index);
    void OpenReader();
    void SetStatus(const std::string& text, bool ok);

    CPropSheetWzBio& m_sheet;
    WORD m_nPort = 0;
};

class CPropPageWzBio20 : public CPropertyPage {
public:
    static constexpr UINT WM_MORE_INFO = WM_USER + 10;

    explicit CPropPageWzBio20(CPropSheetWzBio& sheet);
    BOOL OnSetActive() override;
    BOOL OnWizardFinish() override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CPropSheetWzBio& m_sheet;
};

class CPropSheetWzBio : public CPropertySheet {
public:
    explicit CPropSheetWzBio(const std::string& title, CWnd* parent = nullptr);
    ~CPropSheetWzBio() override;

    // Runs the wizard; the CT-API is closed afterwards whatever ended it.
    int DoModal() override;
    CCtapiDllEx& CtApi() { return m_ctapi; }
    BOOL IsReaderHeld() const { return m_bHeld; }
    void SetReaderHeld(BOOL held) { m_bHeld = held; }
    // Releases the reader when the wizard holds it.
    void CloseCtApi();

protected:
    void PreInitDialog() override;

private:
    CCtapiDllEx m_ctapi;
    BOOL m_bHeld = FALSE;

public:
    CPropPageWzBio10 m_page10;
    CPropPageWzBio20 m_page20;
};
