// The test page of the main window: a reader to choose, the start link, the result list the run fills
// line by line with its progress bar, and the result dialog at the end. The reader list is rebuilt
// while the page is shown when the service's readers change.
#pragma once

#include <string>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "devcenter/test/reader_system_test.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PROPPAGE_TEST = 136;
inline constexpr int IDD_TEST_RESULT = 161;
inline constexpr int IDC_TEST_READER = 1069;
inline constexpr int IDC_TEST_RESULTS = 1074;
inline constexpr int IDC_TEST_PROGRESS = 1076;
inline constexpr int IDC_TEST_START = 1159;
inline constexpr int IDC_TEST_READER_LABEL = 1183;
inline constexpr int IDC_TEST_RESULT_TEXT = 1087;

// The run's end: passed or failed.
class CTestResultDlg : public CDialog {
public:
    explicit CTestResultDlg(bool passed);
    BOOL OnInitDialog() override;

private:
    bool m_bPassed;
};

class CPropPageTest : public CPropertyPage, private CReaderTestSink {
public:
    static constexpr UINT kTimerRefresh = 1;   // every 2 s, only when the readers changed
    static constexpr UINT kTimerRebuild = 2;   // once, 100 ms after activation or a run
    CPropPageTest();

    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnCommand(int id) override;

    // The reader list from the service (onlyOnChange: nothing when the PnP id is as before).
    void RefreshReaderList(bool onlyOnChange);
    // The start link: a beep without a reader, else the run and its result dialog.
    void Start();
    const CReaderSystemTest& GetTest() const { return m_test; }

private:
    void AddLine(int icon, const std::string& text) override;
    void ShowMessage(const std::string& text, bool error) override;

    CReaderSystemTest m_test{*this};
    CPcScReaderMgr m_readers;
    std::string m_strPnpId;
    std::string m_strLangId;
    bool m_bListBuilt = false;
};
