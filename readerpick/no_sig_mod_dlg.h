// CNoSigModDlg: the modal status dialog that tells why no reader can be used for signatures, why
// the chosen one needs its signature module loaded or updated, or that loading a certificate
// failed, with a link to the matching page on the support web server. It picks no reader itself.
#pragma once

#include <string>

#include "common/cardaccess/pcsc_reader_obj.h"
#include "platform/ui/dialog.h"

class CNoSigModDlg : public CDialog {
public:
    static constexpr int IDD = 4000;
    static constexpr int IDC_PICTURE = 4001;
    static constexpr int IDC_STATUS_TEXT = 4002;
    static constexpr int IDC_LINK = 4003;

    enum Mode {
        eNoReader = 0,
        eNoValidReader = 1,
        eNoModule = 2,
        eModuleOld = 3,
        eLoadCertError = 4,
    };

    // The platform number the certificate error's page is asked with.
    static constexpr int kCertErrorPlatform = 8;

    explicit CNoSigModDlg(int mode, CWnd* parent = nullptr);

    // Text, link address and link text from the mode and the fields below; needs no window.
    void FillTexts();

    int m_nMode;
    // Modes 1 to 3: the reader the dialog speaks of (its name and platform number).
    const CPcScReaderObj* m_pReader = nullptr;
    // Mode 4: the reader's name and the platform number.
    std::string m_strReaderName;
    int m_nPlatformId = kCertErrorPlatform;
    std::string m_strVersionDll;
    std::string m_strVersionModule;
    std::string m_strVersionModuleMin;

    std::string m_strText;
    std::string m_strLinkAddress;
    std::string m_strLinkText;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;

private:
    static DialogTemplate MakeTemplate();
};
