// The reader and system test: the steps of one run, from the computer's facts and the installed
// files through the services, the programs that use the smart-card library and the reader's CT-API
// owner to a PC/SC and a CT-API exchange with the card. Each step records what it found as result
// lines and in the report, saved after every step; only the codes 30001 to 30003 end a run early.
// The page shows the lines; a test sink records them.
#pragma once

#include <memory>
#include <string>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/pcsc_reader.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/data/xml_file.h"

// The result-list icons.
enum TestIcon { kIconPassed = 0, kIconError = 1, kIconInfo = 3, kIconBlank = 4, kIconWarning = 5 };
// A step's result.
enum TestState { kStateUnknown = 0, kStateError = 2, kStatePassed = 3 };

class CReaderTestSink {
public:
    virtual ~CReaderTestSink() = default;
    virtual void AddLine(int icon, const std::string& text) = 0;
    // A message box the user answers with OK (the insert-card request, a report that cannot be
    // written).
    virtual void ShowMessage(const std::string& text, bool error) = 0;
    // The wait cursor while the run waits for a card, and its end.
    virtual void BeginWaitCursor() {}
    virtual void EndWaitCursor() {}
};

class CReaderSystemTest {
public:
    // The bounded waits of a run, on the platform clock.
    static constexpr DWORD kCardWaitMs = 4000;
    static constexpr DWORD kCardPollMs = 100;
    static constexpr DWORD kPauseAfterPcScMs = 1000;
    static constexpr DWORD kSharingViolation = 0x8010000B;

    explicit CReaderSystemTest(CReaderTestSink& sink) : m_sink(sink) {}
    CReaderSystemTest(const CReaderSystemTest&) = delete;
    CReaderSystemTest& operator=(const CReaderSystemTest&) = delete;

    // One whole run for the reader; the report is left in the log folder.
    void Run(ReaderId reader);
    // The reduced run of a terminal-server session for the PC/SC reader of that name: the PC/SC and
    // the CT-API test only, with the client's system facts from the service; the report is always
    // named after the client.
    void RunRemote(const std::string& pcscName);
    // The vendor control code whose answer names the client's system and driver version.
    static constexpr DWORD kClientInfoControl = 0x313080;

    int GetErrorCount() const { return m_nErrors; }
    int GetServiceResult() const { return m_nServiceResult; }
    int GetPcScResult() const { return m_nPcScResult; }
    int GetCtApiResult() const { return m_nCtApiResult; }
    // The code that ended the run early (30001 to 30003), 0 when it ran to its end.
    int GetEndCode() const { return m_nEndCode; }
    // Where the run's report is: in the log folder (a Windows path), or, for a user who may not write
    // that folder, in the user's own folder (said in the result list when the run moved there).
    std::string GetReportPath() const;
    const std::string& GetReportName() const { return m_strReportName; }

private:
    void Line(int icon, const std::string& text) { m_sink.AddLine(icon, text); }
    void ResultLine(bool passed, const std::string& text) { Line(passed ? kIconPassed : kIconError, text); }
    void StateLine(int state, const char* errorKey, const char* passedKey, const char* unknownKey);
    void KeyLines(int icon, const char* stem);  // the lines <stem>_1, _2 and _3
    void Error(int* result = nullptr);
    [[noreturn]] void End(int code);
    // Saves the report; at the system step a report that cannot be written is said in a message box.
    void SaveReport(bool tellFailure = false);
    // Writes one of the run's files (the report, the configuration, the reader database) into the
    // log folder; once that folder refuses this user, into the user's own folder, from then on for
    // the whole run. False with the path tried last and its system error number.
    bool WriteRunFile(const std::string& name, const std::string& content, std::string& path, DWORD& error);

    void WriteSystemInfo();
    void WriteFiles();
    void CheckServices();
    void CheckService(const std::string& name, const std::string& caption, int testLog);
    void WriteWinscardProcesses();
    void CheckCtApiAccess();
    void TestPcSc();
    // Trial connection in the mode (1 exclusive, 2 shared, 3 direct); 0 or the last error.
    LONG TestLockMode(DWORD mode);
    bool WaitForCard(bool present, DWORD ms);
    void TestCtApi();
    void CloseFunctionTest();
    void LockTrialsRemote(LONG& result, bool& locked);
    void WriteClientInfo();
    void Reset(ReaderId reader, const std::string& reportName);

    CReaderTestSink& m_sink;
    ReaderId m_nReader = -1;
    int m_nErrors = 0;
    int m_nServiceResult = 0;
    int m_nPcScResult = 0;
    int m_nCtApiResult = 0;
    int m_nEndCode = 0;
    int m_nLockMode = -1;
    bool m_bRemote = false;
    bool m_bRemotePage = false;  // the terminal-server run
    std::string m_strPcScName;
    CPcScReaderMgr m_readers;
    CPcScSysConfig m_sysConfig;
    std::unique_ptr<CPcScSubSystem> m_subSystem;
    std::unique_ptr<CPcScReader> m_reader;
    CXmlFile m_xml;
    std::string m_strExtData;
    std::string m_strLogDir;
    std::string m_strReportName;
    bool m_bUserFolder = false;  // the log folder refused this user: the files are in the user's own
};
