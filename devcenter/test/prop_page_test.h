// The test page of the main window: a reader to choose, the start link, the result list the run fills
// line by line with its progress bar, and the result dialog at the end. The reader list is rebuilt
// while the page is shown when the service's readers change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "devcenter/pages/dib_static.h"
#include "devcenter/pages/progress_dlg.h"
#include "devcenter/test/reader_system_test.h"
#include "platform/ui/cursor.h"
#include "platform/ui/image_list.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PROPPAGE_TEST = 142;
inline constexpr int IDD_TEST_RESULT = 161;
inline constexpr int IDC_TEST_READER = 1069;
inline constexpr int IDC_TEST_RESULTS = 1074;
inline constexpr int IDC_TEST_PROGRESS = 1076;
inline constexpr int IDC_TEST_START = 1159;
inline constexpr int IDC_TEST_READER_LABEL = 1183;
inline constexpr int IDC_TEST_RESULT_TEXT = 1087;
inline constexpr int IDC_TEST_RESULT_ICON = 1088;
inline constexpr int IDC_TEST_LOGO = 1085;
inline constexpr int IDC_TEST_START_ICON = 1090;  // bitmap 216 beside the start link

// The result dialog's marks: passed (icon 162) and failed (163).
HICON TestResultIcon(bool passed);
// The result list's pictures, by the result icons' numbers (TestIcon).
HBITMAP TestResultPictures();
// The picture beside the start link (bitmap 216).
HBITMAP TestStartPicture();
// Whether a module-store date text (day.month.year) is a valid date not later than 3 May 2007, the
// stores the test warns about.
bool IsOutdatedModuleStoreDate(const std::string& text);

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

    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnCommand(int id) override;

    // The reader list from the service (onlyOnChange: nothing when the PnP id is as before).
    virtual void RefreshReaderList(bool onlyOnChange);
    // The start link: a beep without a reader, else the run and its result dialog.
    virtual void Start();
    const CReaderSystemTest& GetTest() const { return m_test; }
    // While the reader list is being built (its progress window shows).
    bool IsBuildingList() const { return m_progress.GetSafeHwnd() && m_progress.IsWindowVisible(); }

protected:
    // The selected entry's item data; -1 without one.
    int SelectedData() const;
    // The list and bar made ready, the run, the bar full, the result dialog and the list's rebuild.
    template <typename RunFn>
    void RunAndShow(RunFn run);
    CReaderSystemTest m_test{*this};
    CProgressDlg m_progress;
    CImageList m_resultImages;
    CDIBStatic m_logo;

private:
    void AddLine(int icon, const std::string& text) override;
    void ShowMessage(const std::string& text, bool error) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;

    std::optional<CWaitCursor> m_waitCursor;

    CPcScReaderMgr m_readers;
    std::string m_strPnpId;
    std::string m_strLangId;
    bool m_bListBuilt = false;
    bool m_bModuleStoreWarned = false;  // once per page
};

// The terminal-server twin: the readers the smart-card API lists under the maker's name, tested
// through PC/SC and the CT-API with the client's facts from the service; a reduced report named
// after the client. It shows the test page's own dialog.
class CPropPageTestWts : public CPropPageTest {
public:
    BOOL OnKillActive() override;
    void RefreshReaderList(bool onlyOnChange) override;
    void Start() override;

private:
    std::vector<std::string> m_names;
    std::string m_strSignature;
    int m_nEntries = 0;
};
