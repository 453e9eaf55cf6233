// The reader and system test against the PC/SC service installed in a root and a simulated vinta:
// a whole run matches its golden report, a CT-API program holding the reader ends the run, a missing
// card and a stopped service are recorded while the run goes on, and a run killed at any step leaves
// a report that parses. The run's waits go by a test clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/shell/kavira_status_monitor_app.h"
#include "devcenter/shell/kavira_status_monitor_dlg.h"
#include "devcenter/test/prop_page_test.h"
#include "devcenter/test/reader_system_test.h"
#include "platform/ui/combo_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/report_ctrl.h"
#include "testing/child_process.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/fake_winscard.h"
#include "testing/scard_exchange.h"
#include "testing/ui/ui_test_driver.h"
#include "platform/base/root.h"
#include "platform/client/processes/service_control.h"
#include "testing/fake_clock.h"
#include "testing/devcenter/english_served_root.h"
#include "testing/devcenter/installed_components.h"
#include "testing/scoped_env.h"
#include "testing/served_vinta.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

struct RecordingSink : CReaderTestSink {
    void AddLine(int icon, const std::string& text) override { lines.push_back(std::to_string(icon) + " " + text); }
    void ShowMessage(const std::string& text, bool) override { messages.push_back(text); }
    std::vector<std::string> lines;
    std::vector<std::string> messages;
};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every element and attribute of the document as "PATH=text" and "PATH@ATTR=value" lines, in
// document order.
void Flatten(CXmlFile& xml, const std::string& parent, std::vector<std::string>& out) {
    while (xml.FindElem()) {
        const std::string path = parent + "/" + xml.GetTagName();
        xml.IntoElem();
        const bool children = xml.FindElem();
        xml.OutOfElem();
        out.push_back(path + (children ? "" : "=" + xml.GetData()));
        for (const char* attribute : {"NAME", "VERSION", "SERVICE_STATUS", "DESC", "X64", "WTS", "WTS_FORCE",
                                      "SERVICE_PACK", "DEVELOPER_VERSION", "UUID", "KEY", "TYPE", "PID", "EXE"}) {
            const std::string value = xml.GetAttrib(attribute);
            if (!value.empty()) out.push_back(path + "@" + attribute + "=" + value);
        }
        xml.IntoElem();
        xml.ResetMainPos();
        Flatten(xml, path, out);
        xml.OutOfElem();
    }
}

// What changes from run to run and machine to machine, masked line by line.
const std::vector<std::pair<std::regex, std::string>>& Masks() {
    static const std::vector<std::pair<std::regex, std::string>> masks = {
        {std::regex("^(/TEST_DATA/SYSTEM/(DATE|COMPUTER_NAME|USER))=.*"), "$1=*"},
        {std::regex("^(/TEST_DATA/SYSTEM/OS)=.*"), "$1=*"},
        {std::regex("^(/TEST_DATA/SYSTEM/OS@(VERSION|UUID|SERVICE_PACK))=.*"), "$1=*"},
        {std::regex("^(/TEST_DATA/SYSTEM/KAVIRA_BASE_COMPONENTS/VERSION)=.*"), "$1=*"},
        {std::regex("^(/TEST_DATA/FILES/FILE@VERSION)=.*"), "$1=*"},
        {std::regex("^/TEST_DATA/WINSCARD_LOADED/PROCCESS.*"), ""},  // which programs hold a context
        {std::regex("^(/TEST_DATA/FUNCTION_TEST/PCSC_TEST/CS)=0x[0-9A-F]{4}"), "$1=0x****"},  // event counter
    };
    return masks;
}

std::vector<std::string> MaskedReport(const std::string& text) {
    const std::string declaration = CXmlFile::kDeclaration;
    EXPECT_EQ(text.rfind(declaration, 0), 0u);
    CXmlFile xml;
    EXPECT_TRUE(xml.SetDoc(text.substr(declaration.size()))) << text;
    std::vector<std::string> lines;
    Flatten(xml, "", lines);
    std::vector<std::string> masked;
    for (std::string line : lines) {
        for (const auto& [pattern, replacement] : Masks()) line = std::regex_replace(line, pattern, replacement);
        if (!line.empty()) masked.push_back(line);
    }
    return masked;
}

class ReaderTestRun : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_EQ(testing_support::InstallEnglishServedRoot(vinta_), "");
    }

    // The service with the vinta (and `card` in it, none when empty), until it lists the reader.
    void Serve(const std::string& card = "processor", bool connect = true) {
        ASSERT_TRUE(vinta_.Sim().Start()) << vinta_.Sim().Error();
        const auto reader = vinta_.Sim().Plug("vinta");
        ASSERT_TRUE(reader) << vinta_.Sim().Error();
        if (!card.empty()) {
            ASSERT_TRUE(vinta_.Sim().Control().InsertCard(*reader, card));
        }
        ASSERT_TRUE(vinta_.StartService()) << vinta_.Error();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            CPcScReaderMgr readers;
            readers.Setup(TRUE, FALSE, 2);
            if (readers.GetCount() > 0 && !readers.GetAt(0)->m_strPcscDev.empty()) {
                reader_ = readers.GetAt(0)->m_nReaderId;
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the service lists no reader";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The card is there for the smart-card side before the run asks.
        if (!card.empty() && connect) {
            ASSERT_TRUE(vinta_.Connect()) << vinta_.Error();
            vinta_.Disconnect();
        }
    }

    void Run() {
        testing_support::FakeClock clock;
        test_.Run(reader_);
    }

    std::filesystem::path ReportPath(const char* name = "su_test.xml") const {
        return *platform::MapWindowsPath(CEditionDataMgr::GetEditionData().m_strLogDir) / name;
    }
    std::vector<std::string> Report() { return MaskedReport(ReadFile(ReportPath())); }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    static bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
        for (const auto& line : lines)
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    testing_support::ServedVinta vinta_{root()};
    RecordingSink sink_;
    CReaderSystemTest test_{sink_};
    ReaderId reader_ = -1;
};

TEST_F(ReaderTestRun, WholeRunOnAVintaWithAProcessorCardMatchesTheGoldenReport) {
    // The suite's software components, which the report lists with their versions.
    ASSERT_TRUE(testing_support::WriteSuiteComponents());
    Serve();
    // The report lists the reader's registration (its key and its groups): the run starts once the
    // service has ended it, when the friendly name is in its class group and out of the default one.
    const std::string friendly = "VARNOX Kavira vinta USB 3.04 - Rel.4.12 52";
    const auto listed = [&](const char* group) {
        const auto names = testing_support::ListedReaders(vinta_.Context(), group);
        return std::find(names.begin(), names.end(), friendly) != names.end();
    };
    ASSERT_TRUE(testing_support::Eventually([&] { return listed("VRNX Readers") && !listed("SCard$DefaultReaders"); },
                                            std::chrono::seconds(60)))
        << vinta_.ServiceLog();
    Run();
    std::string lines;
    for (const auto& line : sink_.lines) lines += line + "\n";
    EXPECT_EQ(test_.GetErrorCount(), 0) << lines;
    EXPECT_EQ(test_.GetEndCode(), 0);
    EXPECT_EQ(test_.GetPcScResult(), kStatePassed);
    EXPECT_EQ(test_.GetCtApiResult(), kStatePassed);
    EXPECT_TRUE(sink_.messages.empty());
    // Each service's line says what its number means.
    EXPECT_TRUE(Has(sink_.lines, "0 Kavira PC/SC Service: check result 3 (passed)")) << lines;

    std::string report;
    for (const auto& line : Report()) report += line + "\n";
    const std::string golden = ReadFile(std::filesystem::path(KAVIRA_TEST_DATA) / "whole_run.golden");
    if (const char* update = std::getenv("KAVIRA_UPDATE_GOLDEN"); update && *update)
        std::ofstream(std::filesystem::path(KAVIRA_TEST_DATA) / "whole_run.golden", std::ios::binary) << report;
    EXPECT_EQ(report, golden);
    // The configuration and the reader database export are beside the report.
    EXPECT_NE(ReadFile(ReportPath("su_config.xml")).find("SYS_CONFIG"), std::string::npos);
    EXPECT_NE(ReadFile(ReportPath("extdata.xml")).find("<CALAIS"), std::string::npos);
}

// A CT-API program (here the test itself) holding the reader ends the run at the owner check: one
// error, the owner in the report, no PC/SC or CT-API test.
TEST_F(ReaderTestRun, ACtApiProgramHoldingTheReaderEndsTheRunWithOneError) {
    Serve();
    CCtapiDll holder;
    ASSERT_TRUE(holder.Load("ctcore32.dll"));
    ASSERT_EQ(holder.Init(7, CReaderPortMgr::GetPortOfReader(reader_)), 0);
    Run();
    holder.Close();
    EXPECT_EQ(test_.GetEndCode(), 30001);
    EXPECT_EQ(test_.GetErrorCount(), 1);
    const auto report = Report();
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/CTAPI_ACCESS/CTAPI_PID=" + std::to_string(getpid())));
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT=1"));
    EXPECT_FALSE(HasPrefix(report, "/TEST_DATA/FUNCTION_TEST/PCSC_TEST"));
    EXPECT_FALSE(HasPrefix(report, "/TEST_DATA/FUNCTION_TEST/CTAPI_TEST"));
    EXPECT_TRUE(Has(report, "/TEST_DATA/SYSCONFIG="));
    EXPECT_TRUE(Has(sink_.lines, "1 Error 30001: ")) << testing::PrintToString(sink_.lines);
}

// A PC/SC step that ends the run counts its own error and the run counts the end: every lock trial
// refused (another program holds the reader exclusively) is two errors in all.
TEST_F(ReaderTestRun, EveryLockTrialRefusedCountsItsErrorAndTheEnd) {
    Serve();
    // Without the direct trial, which a driver may grant beside another's exclusive hold.
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine,
                                            "Software\\VARNOX\\Kavira Control Center",
                                            "AvoidScardShareDirect", 1));
    SCARDHANDLE holder = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(vinta_.Context(), testing_support::ServedVinta::kDeviceName,
                            SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &holder, &protocol),
              SCARD_S_SUCCESS);
    Run();
    SCardDisconnect(holder, SCARD_LEAVE_CARD);
    EXPECT_EQ(test_.GetEndCode(), 30001) << testing::PrintToString(sink_.lines);
    EXPECT_EQ(test_.GetPcScResult(), kStateError);
    EXPECT_EQ(test_.GetErrorCount(), 2) << testing::PrintToString(sink_.lines);
    EXPECT_TRUE(Has(Report(), "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT=2"));
    EXPECT_FALSE(HasPrefix(Report(), "/TEST_DATA/FUNCTION_TEST/CTAPI_TEST"));
}

// A reader the smart-card library reports unavailable (played by the scripted library in place of the
// service's: the service itself never reports one) ends the run after a trial connection in shared
// mode, whatever the trial gives: that step's error and the end, two errors in all, PC/SC result 2.
TEST_F(ReaderTestRun, AnUnavailableReaderEndsTheRunAfterItsTrialWithTwoErrors) {
    Serve();
    const std::string unavailable = "1 PC/SC: the reader is not available (0x0000002A)";  // with present, changed
    const struct {
        const char* what;
        LONG trial;  // the shared connection's result
        std::vector<std::string> lines;  // after the unavailable one
    } cases[] = {
        {"the trial connects", SCARD_S_SUCCESS, {unavailable, "0 Reader opened (Shared)"}},
        {"another program holds the reader", static_cast<LONG>(SCARD_E_SHARING_VIOLATION),
         {unavailable, "1 The reader is in use by another application.", "1 Only one application can use it at a time.",
          "1 Close the other application and test again."}},
        {"the trial fails otherwise", static_cast<LONG>(SCARD_E_READER_UNAVAILABLE),
         {unavailable, "1 Reader not opened (Shared): 0x80100017", "1 The reader cannot be opened.",
          "1 Error code: 0x80100017"}},
    };
    testing_support::FakeWinScard library;
    const std::string previous = CPcScSubSystem::SetLibraryName("fakewinscard.dll");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        library.Reset();
        library.AddReader(testing_support::ServedVinta::kDeviceName, SCARD_STATE_UNAVAILABLE | SCARD_STATE_PRESENT);
        if (c.trial != SCARD_S_SUCCESS) library.Force("SCardConnectA", c.trial);
        RecordingSink sink;
        CReaderSystemTest test(sink);
        {
            testing_support::FakeClock clock;
            test.Run(reader_);
        }
        EXPECT_EQ(test.GetEndCode(), 30001);
        EXPECT_EQ(test.GetPcScResult(), kStateError);
        EXPECT_EQ(test.GetErrorCount(), 2) << testing::PrintToString(sink.lines);
        const auto from = std::find(sink.lines.begin(), sink.lines.end(), unavailable);
        EXPECT_EQ(std::vector<std::string>(from, std::min(from + c.lines.size(), sink.lines.end())), c.lines)
            << testing::PrintToString(sink.lines);
        EXPECT_TRUE(Has(sink.lines, "1 Error 30001: ")) << testing::PrintToString(sink.lines);
        const auto report = Report();
        EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT=2"));
        EXPECT_FALSE(HasPrefix(report, "/TEST_DATA/FUNCTION_TEST/CTAPI_TEST"));
        if (c.trial == SCARD_S_SUCCESS) {
            const auto calls = library.Log();
            EXPECT_NE(std::find(calls.begin(), calls.end(), "SCardDisconnect 0"), calls.end())
                << "the trial connection ends with the card left in place: " << testing::PrintToString(calls);
        }
    }
    CPcScSubSystem::SetLibraryName(previous);
}

// Without a card the user is asked for one, the bounded wait ends, the missing card is recorded and
// the CT-API test still runs.
TEST_F(ReaderTestRun, NoCardIsRecordedAndTheRunGoesOn) {
    Serve("");
    Run();
    EXPECT_EQ(test_.GetEndCode(), 0);
    EXPECT_EQ(test_.GetPcScResult(), kStateError);
    EXPECT_EQ(test_.GetCtApiResult(), kStateError);
    EXPECT_TRUE(Has(sink_.lines, "1 PC/SC: no card inserted")) << testing::PrintToString(sink_.lines);
    EXPECT_FALSE(sink_.messages.empty());
    const auto report = Report();
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/PCSC_TEST/CI_1=0"));
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/PCSC_TEST/CI_2=0"));
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/CTAPI_TEST/OPEN=1"));
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT=" + std::to_string(test_.GetErrorCount())));
}

// With the PC/SC service stopped its check fails while the system and file steps are whole.
TEST_F(ReaderTestRun, StoppedServiceFailsTheServiceStepsWhileTheFileStepsPass) {
    Serve();
    ASSERT_TRUE(vinta_.Service().Stop());
    // Disabled, so the run's own requests cannot start it again.
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "cardsvc", SERVICE_CHANGE_CONFIG);
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    Run();
    EXPECT_EQ(test_.GetServiceResult(), kStateError);
    const auto report = Report();
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& line) { return line.rfind("/TEST_DATA/FILES/FILE=", 0) == 0; }),
              10);
    EXPECT_TRUE(Has(report, "/TEST_DATA/SERVICES/SERVICE@NAME=cardsvc"));
    EXPECT_TRUE(Has(report, "/TEST_DATA/SERVICES/SERVICE@SERVICE_STATUS=1"));  // stopped
    EXPECT_TRUE(Has(sink_.lines, "1 Kavira PC/SC Service: check result 2 (error)")) << testing::PrintToString(sink_.lines);
    // The CT-API cannot reach the reader without the service: the run ends there, its report whole.
    EXPECT_EQ(test_.GetEndCode(), 30003);
    EXPECT_TRUE(Has(report, "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT=" + std::to_string(test_.GetErrorCount())));
    EXPECT_TRUE(Has(report, "/TEST_DATA/SYSCONFIG="));
}

// A run killed after any line leaves a report on disk that parses, never half a file.
TEST_F(ReaderTestRun, ReportParsesAfterAKillAtAnyStep) {
    Serve("processor", false);
    struct KillingSink : CReaderTestSink {
        explicit KillingSink(int at) : at(at) {}
        void AddLine(int, const std::string&) override {
            if (++count == at) raise(SIGKILL);
        }
        void ShowMessage(const std::string&, bool) override {}
        int at;
        int count = 0;
    };
    for (int at : {1, 2, 3, 5, 8, 12, 16, 20}) {
        std::filesystem::remove(ReportPath());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            KillingSink sink(at);
            CReaderSystemTest test(sink);
            {
                testing_support::FakeClock clock;
                test.Run(reader_);
            }
            _exit(0);
        }
        testing_support::WaitForChild(child, "the run killed after line " + std::to_string(at));
        const std::string text = ReadFile(ReportPath());
        if (text.empty()) continue;  // killed before the first save
        CXmlFile xml;
        EXPECT_TRUE(xml.SetDoc(text.substr(std::string(CXmlFile::kDeclaration).size()))) << "killed at line " << at;
        EXPECT_TRUE(xml.FindElem("TEST_DATA"));
    }
}

// The terminal-server run, forced by the setting on the console: a client name holding a path and
// markup names the report only with file-name characters, inside the log folder; the report holds
// the reduced tree with the client's facts from the service's vendor control code.
TEST_F(ReaderTestRun, TerminalServerRunWithForcedSessionAndAHostileClientName) {
    Serve();
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, kProductKey, "ForceWts", 1));
    ASSERT_EQ(setenv("CLIENTNAME", "../<b>x&", 1), 0);
    {
        testing_support::FakeClock clock;
        test_.RunRemote(testing_support::ServedVinta::kDeviceName);
    }
    unsetenv("CLIENTNAME");
    const std::filesystem::path folder = ReportPath().parent_path();
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "<b>x&.xml"));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
    ASSERT_TRUE(std::filesystem::exists(folder / "su_test_wts_.___b_x_.xml")) << testing::PrintToString(files);
    const auto report = MaskedReport(ReadFile(folder / "su_test_wts_.___b_x_.xml"));
    ASSERT_GE(report.size(), 5u);
    EXPECT_EQ(report[1], "/TEST_DATA/VM_NAME=");
    EXPECT_EQ(report[2], "/TEST_DATA/VM_NAME@DEVELOPER_VERSION=0");
    EXPECT_EQ(report[3], "/TEST_DATA/WTS_FORCE=1");
    EXPECT_EQ(report[4], "/TEST_DATA/FUNCTION_TEST");
    EXPECT_TRUE(HasPrefix(report, "/TEST_DATA/FUNCTION_TEST/PCSC_TEST/CLIENT/OS="));
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& line) {
                                return std::regex_match(line, std::regex("/TEST_DATA/FUNCTION_TEST/PCSC_TEST/CLIENT/"
                                                                         "DRIVER=[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
                            }),
              1)
        << testing::PrintToString(report);
    EXPECT_FALSE(HasPrefix(report, "/TEST_DATA/SYSTEM"));
    EXPECT_FALSE(HasPrefix(report, "/TEST_DATA/FUNCTION_TEST/ERROR_COUNT"));
    ASSERT_FALSE(sink_.lines.empty());
    EXPECT_EQ(sink_.lines[0], "3 Force WTS");
    EXPECT_EQ(test_.GetErrorCount(), 0) << testing::PrintToString(sink_.lines);
}

// An ordinary user may not write the machine's log folder, which stays root's alone: his run keeps the
// report, the configuration and the reader database in his own folder and says where in the list, with
// no box. That holds for a log folder he could not make as well. When his own folder cannot be written
// either, the box says so in one language: German with the system's German text, or English.
TEST_F(ReaderTestRun, AUserWhoMayNotWriteTheLogFolderGetsTheReportInHisOwnFolder) {
    namespace fs = std::filesystem;
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ::chmod(root().c_str(), 0755);
    Serve();
    const std::string logDir = CEditionDataMgr::GetEditionData().m_strLogDir;
    const fs::path log = *platform::MapWindowsPath(logDir);
    ASSERT_TRUE(fs::is_directory(log));
    // His own cache folder, and one of root's that he may not write.
    const fs::path own = root() / "home" / "cache";
    const fs::path blocked = root() / "blocked";
    fs::create_directories(own);
    fs::create_directories(blocked);
    ASSERT_EQ(::chown(own.c_str(), users.Uid(0), users.Gid(0)), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
    struct Case {
        const char* name;
        const char* language;
        bool logFolderThere;
        bool ownFolder;
        std::string shown;  // the line, or the box
    };
    const std::string ownReport = (own / "kavira" / "su_test.xml").string();
    const std::string blockedReport = (blocked / "kavira" / "su_test.xml").string();
    const Case cases[] = {
        {"English", "EN", true, true,
         "line 3 The test report is saved in your own folder: " + ownReport + " (you may not write to the folder " +
             logDir + ")."},
        {"German, no log folder", "DE", false, true,
         "line 3 Das Testprotokoll wird in Ihrem eigenen Ordner gespeichert: " + ownReport +
             " (in den Ordner " + logDir + " d\xFCrfen Sie nicht schreiben)."},
        {"German, nowhere to write", "DE", true, false,
         "box Das Testprotokoll " + blockedReport + " kann nicht geschrieben werden: Zugriff verweigert (5)"},
        {"English, nowhere to write", "EN", true, false,
         "box The test report " + blockedReport + " cannot be written: Access is denied. (5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(own / "kavira");
        if (!c.logFolderThere) fs::remove_all(log);
        ASSERT_TRUE(registry_values::WriteText(registry_values::Root::Machine, kProductKey, "LangID", c.language));
        const fs::path shown = root() / "shown.txt";
        std::ofstream(shown).flush();
        ::chmod(shown.c_str(), 0666);
        testing_support::ScopedEnv cache("XDG_CACHE_HOME", (c.ownFolder ? own : blocked).c_str());
        testing_support::ChildProcess worker(
            (testing_support::ChildProcess::OwnFolder() / "devcenter_reader_test_worker").string(),
            {"--as-uid", std::to_string(users.Uid(0)), std::to_string(reader_), shown.string()});
        ASSERT_EQ(worker.Wait(240000), 0u);
        std::vector<std::string> lines, boxes;
        std::string reportPath;
        std::ifstream in(shown);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("box ", 0) == 0) boxes.push_back(line);
            if (line.rfind("line ", 0) == 0) lines.push_back(line);
            if (line.rfind("report ", 0) == 0) reportPath = line.substr(7);
        }
        if (c.ownFolder) {
            EXPECT_TRUE(boxes.empty()) << testing::PrintToString(boxes);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], c.shown) << testing::PrintToString(lines);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), c.shown), 1);
            EXPECT_EQ(reportPath, ownReport);
            // The whole report, with the configuration and the reader database beside it, his alone.
            EXPECT_NE(ReadFile(ownReport).find("</TEST_DATA>"), std::string::npos);
            EXPECT_NE(ReadFile(own / "kavira" / "su_config.xml").find("SYS_CONFIG"), std::string::npos);
            EXPECT_NE(ReadFile(own / "kavira" / "extdata.xml").find("<CALAIS"), std::string::npos);
            struct stat info {};
            ASSERT_EQ(::stat(ownReport.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, users.Uid(0));
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(boxes, std::vector<std::string>{c.shown});
        }
        // The machine's log folder is as it was: root's, written by nobody else, none of his files in it.
        fs::create_directories(log);
        struct stat folder {};
        ASSERT_EQ(::stat(log.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_uid, 0u);
        EXPECT_EQ(folder.st_mode & 022, 0u);
        EXPECT_FALSE(fs::exists(log / "su_test.xml"));
    }
}

// The page as a user meets it: the main window opens on it, the served vinta is listed, the start
// link runs the test line by line and the result dialog says it passed.
TEST_F(ReaderTestRun, TestPageListsTheReaderRunsItAndShowsThePassedResult) {
    Serve();
    for (const char* notice : {"DlgInfoScPnp", "DlgInfoDisplayContrast"})
        registry_values::WriteDword(registry_values::Root::User, kProductKey, notice, 0);
    platform::ui::testing::UiTestDriver ui;
    std::vector<std::string> lines;
    std::string result;
    ui.OnNextDialog([&](CDialog& d) {
        CPropertySheet& sheet = dynamic_cast<CKaviraStatusMonitorDlg&>(d).GetSheet();
        auto* page = dynamic_cast<CPropPageTest*>(sheet.GetPage(sheet.GetActiveIndex()));
        ASSERT_NE(page, nullptr);
        auto* combo = dynamic_cast<CComboBox*>(page->GetDlgItem(IDC_TEST_READER));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (combo->GetCount() == 0 || combo->GetItemData(0) == static_cast<DWORD_PTR>(-1)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no reader listed";
            platform::ui::WaitForMessages(50);
        }
        {
            testing_support::FakeClock clock;
            EXPECT_TRUE(platform::ui::testing::Click(*page, IDC_TEST_START));
        }
        auto* list = dynamic_cast<CReportCtrl*>(page->GetDlgItem(IDC_TEST_RESULTS));
        for (int row = 0; row < list->GetItemCount(); ++row)
            lines.push_back(list->GetItemText(row, 0) + "[" + std::to_string(list->GetItemImage(row, 0)) + "] " +
                            list->GetItemText(row, 1));
        if (const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR"))
            platform::ui::testing::SaveScreenshot(d, std::string(folder) + "/test_page.png");
        platform::ui::testing::Click(d, IDOK);
    });
    ui.OnNextDialog([&](CDialog& d) {
        result = d.GetDlgItemText(IDC_TEST_RESULT_TEXT);
        platform::ui::testing::Click(d, IDOK);
    });
    EXPECT_EQ(CKaviraStatusMonitorApp().RunWithCommandLine(""), 0);
    EXPECT_EQ(result, "The test passed.");
    ASSERT_FALSE(lines.empty());
    // Each line's result is its picture in the first column, which holds no text.
    EXPECT_EQ(lines.back(), "[0] CT-API test passed") << testing::PrintToString(lines);
    EXPECT_EQ(ui.UnexpectedDialogs(), 0);
    EXPECT_TRUE(ui.MessageBoxes().empty());
}

}  // namespace
