/*
 * Runs the reader test step by step: system facts, file versions, services, processes and CT-API
 * access, then the PC/SC and CT-API function tests. Each step adds its elements to one XML report
 * at the current position, sends result lines to the sink and saves the report again, so the steps
 * depend on each other through the document's position. Error counts a fault and marks a result,
 * while End throws to leave the run; the handlers in Run and RunRemote catch that and still
 * release the reader and the context, print the closing results and save. RunRemote is the short
 * form, with the two function tests on a reader given by its PC/SC name. Reset must come first in
 * either, since it makes the document and the PC/SC objects afresh.
 */
#include "devcenter/test/reader_system_test.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <vector>

#include "cardsvc/threads/pcsc_service_started_event.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/data/file_version_info.h"
#include "common/data/tlv_list.h"
#include "common/data/tlv_item.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/test/test_report.h"
#include "devcenter/updates/software/component_list.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/error_language.h"
#include "platform/base/special_folder.h"
#include "platform/base/user_secret_file.h"
#include "platform/registry/os_version.h"

using registry_values::Root;
using test_report::FormatText;
using test_report::Hex;

namespace {

// Holds the settings IsDeveloper, RunServiceApp and WtsUseLocalCtapi that steer the run;
// AvoidScardShareDirect is read from the control center's key below.
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
constexpr const char* kControlCenterKey = "Software\\VARNOX\\Kavira Control Center";

std::string Text(const std::string& key) { return GetLanguageManager().GetText(key); }
std::string Num(long value) { return std::to_string(value); }

// The system's text for an error number in the language the device manager speaks.
std::string SystemErrorText(DWORD error) {
    // Any language other than DE gets the English text, so a message never mixes in the language
    // of the system itself.
    const bool german = GetLanguageManager().GetLanguageId() == "DE";
    return platform::ErrorText(error, MAKELANGID(german ? LANG_GERMAN : LANG_ENGLISH, SUBLANG_DEFAULT));
}

// Two digits and a space per byte, the last one included: the bytes 64 and 00 give "64 00 ".
// TestCtApi writes its fixed texts in the same form. At most 4096 bytes are shown.
std::string HexBytes(const BYTE* data, size_t length) {
    std::string text;
    // Room for two digits, the space and the closing zero.
    char byte[4];
    for (size_t i = 0; i < length && i < 4096; ++i) {
        std::snprintf(byte, sizeof byte, "%02X ", data[i]);
        text += byte;
    }
    return text;
}

std::string LocalDate() {
    // The time comes from the platform clock, so a test that sets a fake clock also governs the
    // date in the report.
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M:%S", &local);
    return text;
}

std::string ComputerName() {
    // The buffer is zeroed and its last byte is kept out of the call, so a name that is cut off
    // still ends in a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string ModuleName(const kv_ModuleInfo& module) {
    // The name field has a fixed width and may be filled to its last byte without a closing zero,
    // so the length is bounded by the field's size.
    size_t length = 0;
    while (length < sizeof module.m_name && module.m_name[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(module.m_name), length);
}

// The element and its text as the next element of the current level.
void Elem(CXmlFile& xml, const char* name, const std::string& text = {}) { xml.AddElem(name, text); }

}  // namespace

// Any state other than error or passed takes the unknown text with the information icon, which is
// what a test that was skipped or never reached shows.
void CReaderSystemTest::StateLine(int state, const char* errorKey, const char* passedKey, const char* unknownKey) {
    if (state == kStateError) Line(kIconError, Text(errorKey));
    else if (state == kStatePassed) Line(kIconPassed, Text(passedKey));
    else Line(kIconInfo, Text(unknownKey));
}

// Writes a message of three lines whose text keys are the stem with _1, _2 and _3; a stem passed
// here needs all three texts in the language files.
void CReaderSystemTest::KeyLines(int icon, const char* stem) {
    for (const char* suffix : {"_1", "_2", "_3"}) Line(icon, Text(std::string(stem) + suffix));
}

// Counts the fault and, with a pointer, marks that part's result as failed. The mark is lasting:
// the ends of the steps turn only an unknown result into passed, so a later success cannot hide an
// earlier error.
void CReaderSystemTest::Error(int* result) {
    ++m_nErrors;
    if (result) *result = kStateError;
}

// Leaves the run from any depth by throwing. The handler in Run or RunRemote adds one to the error
// count, so a step that calls Error and then End counts two.
void CReaderSystemTest::End(int code) {
    m_nEndCode = code;
    throw CExceptionExt(code, "", 0, 0);
}

// The answer can change during a run: once WriteRunFile has fallen back to the user's own folder,
// the path points there until the next Reset.
std::string CReaderSystemTest::GetReportPath() const {
    if (m_bUserFolder) return (platform::UserOwnFolder() / m_strReportName).string();
    return m_strLogDir + "\\" + m_strReportName;
}

// Tries the machine's log folder first and falls back to the user's own folder only when
// RefusesUser says the folder is closed to this user; another failure, such as a path that is not
// found, is returned as it is. path is set to the last place tried, also on failure, so that the
// caller can name it.
bool CReaderSystemTest::WriteRunFile(const std::string& name, const std::string& content, std::string& path,
                                     DWORD& error) {
    std::string why;
    if (!m_bUserFolder) {
        path = m_strLogDir + "\\" + name;
        if (test_report::WriteLogFile(m_strLogDir, name.c_str(), content, why, &error)) return true;
        if (!test_report::RefusesUser(m_strLogDir, error)) return false;
        // The machine's log folder stays as hardened as it is: a user who may not write it still
        // gets a report, in a folder of his own, and is told where.
        m_bUserFolder = true;
        // m_bUserFolder has to be set before this line, because GetReportPath chooses the folder
        // by it. The flag stays set for the rest of the run, so later files go straight to the
        // user's folder and this line appears once.
        Line(kIconInfo, FormatText(Text("DLG_PP_TEST_REPORT_IN_USER_FOLDER"), {GetReportPath(), m_strLogDir}));
    }
    const std::filesystem::path folder = platform::UserOwnFolder();
    path = (folder / name).string();
    if (platform::WriteUserSecretFile(folder, name.c_str(), content, why)) return true;
    // The write to the user's folder gives back a text but no error number, so the caller gets
    // this fixed one.
    error = ERROR_ACCESS_DENIED;
    return false;
}

// Writes the whole document as it stands at each call, so the file on disk shows how far the run
// has come. A failure is silent unless tellFailure is set; with many saves in a run, the user
// would otherwise get the same message again and again.
void CReaderSystemTest::SaveReport(bool tellFailure) {
    std::string path;
    DWORD error = 0;
    if (WriteRunFile(m_strReportName, test_report::ReportText(m_xml, m_strExtData), path, error)) return;
    if (tellFailure) {
        m_sink.ShowMessage(FormatText(Text("DLG_PP_TEST_CANT_OPEN_LOG"),
                                      {path, SystemErrorText(error), Num(static_cast<long>(error))}),
                           true);
    }
}

// Clears what the last run left behind, as one object can run more than once. The lock mode -1
// means that no connection mode has succeeded yet.
void CReaderSystemTest::Reset(ReaderId reader, const std::string& reportName) {
    m_nReader = reader;
    m_strLogDir = CEditionDataMgr::GetEditionData().m_strLogDir;
    m_strReportName = reportName;
    m_bUserFolder = false;
    m_nLockMode = -1;
    m_nErrors = m_nServiceResult = m_nPcScResult = m_nCtApiResult = m_nEndCode = 0;
    m_subSystem = std::make_unique<CPcScSubSystem>();
    // The reader keeps working on the subsystem it is given, so the subsystem is made first. Both
    // runs end by dropping m_reader, so no old reader is left when the old subsystem is replaced
    // above.
    m_reader = std::make_unique<CPcScReader>(m_subSystem.get());
    m_strExtData.clear();
    m_xml = CXmlFile();
    m_xml.AddElem("TEST_DATA");
    // The position stays inside TEST_DATA from here on; the elements of the steps are added below
    // it.
    m_xml.IntoElem();
}

// The report of this run holds no system, file or service steps and no error count element. The
// reader number is looked up from the name, and m_bRemotePage makes TestPcSc and TestCtApi use
// that name and their terminal-server branches.
void CReaderSystemTest::RunRemote(const std::string& pcscName) {
    m_bRemotePage = true;
    m_bRemote = true;
    m_strPcScName = pcscName;
    Reset(CReaderPortMgr::FindReaderByPcScName(pcscName), test_report::ReportFileName(true, COsTypeInfo::GetClientName()));
    Elem(m_xml, "VM_NAME",
         registry_values::GetText(Root::Machine, "SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters",
                                  "VirtualMachineName", ""));
    m_xml.AddAttrib("DEVELOPER_VERSION",
                    Num(registry_values::GetDword(Root::Machine, kProductKey, "IsDeveloper", 0) != 0 ? 1 : 0));
    // With TRUE the session check leaves the ForceWts setting out, so a false answer here means
    // that the session is treated as remote by the setting alone.
    if (!CEditionDataMgr::IsRemoteSession(TRUE)) {
        Line(kIconInfo, "Force WTS");
        Elem(m_xml, "WTS_FORCE", "1");
    }
    Elem(m_xml, "FUNCTION_TEST");
    m_xml.IntoElem();
    try {
        TestPcSc();
        // Not reached when TestPcSc ends by throwing; the CT-API result then stays unknown and its
        // closing line says so.
        TestCtApi();
    } catch (const CExceptionExt& e) {
        // The function tests write their own lines before they call End, so the code is kept here
        // without another line.
        ++m_nErrors;
        m_nEndCode = e.GetCode();
    } catch (...) {
        ++m_nErrors;
        Line(kIconError, Text("DLG_PP_TEST_ERROR_INTERNAL"));
    }
    // An End in the middle of TestPcSc leaves the reader and the context open. The reader goes
    // first because it works through the subsystem, then the context is released if it is still
    // held.
    m_reader.reset();
    if (m_subSystem->IsContextEstablished()) m_subSystem->ReleaseContext();
    Line(kIconBlank, "");
    StateLine(m_nPcScResult, "DLG_PP_TEST_PCSC_TEST_ERROR", "DLG_PP_TEST_PCSC_TEST_OK",
              "DLG_PP_TEST_PCSC_TEST_UNKNOWN");
    StateLine(m_nCtApiResult, "DLG_PP_TEST_CTAPI_TEST_ERROR", "DLG_PP_TEST_CTAPI_TEST_OK",
              "DLG_PP_TEST_CTAPI_TEST_UNKNOWN");
    SaveReport();
    m_bRemotePage = false;
}

// The whole run. Whatever step throws, the part after the handlers still writes the test log, the
// closing lines and the finished report.
void CReaderSystemTest::Run(ReaderId reader) {
    m_bRemotePage = false;
    m_bRemote = CEditionDataMgr::IsRemoteSession() != FALSE;
    Reset(reader, test_report::ReportFileName(m_bRemote, COsTypeInfo::GetClientName()));
    // The log entries of the last run go first, so a part that is skipped this time does not show
    // an old result.
    CReaderPortMgr::DeleteTestLogOfReader(reader);

    // CheckCtApiAccess looks the reader up in this list later.
    m_readers.Setup(TRUE, TRUE, 2);
    // Starts from defaults so that a failed query does not leave the values of an earlier run. The
    // result of the query is not looked at; the steps go on with what was filled in.
    m_sysConfig = CPcScSysConfig{};
    std::string configAnswer;
    CPcScReaderMgr::GetSysConfig(m_sysConfig, nullptr, &configAnswer);
    // The service's raw answer is kept as a file of its own. A failure to write it is not told
    // here; the first save of the report does that.
    if (!configAnswer.empty()) {
        std::string path;
        DWORD error = 0;
        WriteRunFile(test_report::kConfigName, configAnswer, path, error);
    }

    try {
        WriteSystemInfo();
        WriteFiles();
        CheckServices();
        WriteWinscardProcesses();
        Elem(m_xml, "FUNCTION_TEST");
        m_xml.IntoElem();
        // When another program holds the reader this ends the run, so neither function test starts
        // and both of their results stay unknown.
        CheckCtApiAccess();
        if (m_sysConfig.m_nSupportPcSc != 0) {
            TestPcSc();
            platform::GetClock().SleepMs(kPauseAfterPcScMs);
        }
        TestCtApi();
    } catch (const CExceptionExt& e) {
        ++m_nErrors;
        m_nEndCode = e.GetCode();
        Line(kIconError, FormatText(Text("ERR_MSG_0"), {Num(e.GetCode()), e.GetText()}));
    } catch (...) {
        ++m_nErrors;
        Line(kIconError, Text("DLG_PP_TEST_ERROR_INTERNAL"));
    }
    m_reader.reset();
    if (m_subSystem->IsContextEstablished()) m_subSystem->ReleaseContext();

    // The entries 1000, 1100 and 1200 hold the results of services, PC/SC and CT-API. The PC/SC
    // entry is left out when the service's configuration has PC/SC support off, just as its test
    // and its closing line are.
    CReaderPortMgr::WriteTestLog(reader, 1000, m_nServiceResult, nullptr);
    if (m_sysConfig.m_nSupportPcSc != 0) CReaderPortMgr::WriteTestLog(reader, 1100, m_nPcScResult, nullptr);
    CReaderPortMgr::WriteTestLog(reader, 1200, m_nCtApiResult, nullptr);

    Line(kIconBlank, "");
    if (m_sysConfig.m_nSupportPcSc != 0)
        StateLine(m_nPcScResult, "DLG_PP_TEST_PCSC_TEST_ERROR", "DLG_PP_TEST_PCSC_TEST_OK",
                  "DLG_PP_TEST_PCSC_TEST_UNKNOWN");
    StateLine(m_nCtApiResult, "DLG_PP_TEST_CTAPI_TEST_ERROR", "DLG_PP_TEST_CTAPI_TEST_OK",
              "DLG_PP_TEST_CTAPI_TEST_UNKNOWN");
    // Must come before the last save, or the file would lack the error count and the closing
    // elements.
    CloseFunctionTest();
    SaveReport();
}

// Whatever step ended the run, the error count goes to the end of FUNCTION_TEST (made when the run
// ended before it), followed by the two closing elements of TEST_DATA.
void CReaderSystemTest::CloseFunctionTest() {
    // A step that threw leaves the position somewhere deep in the document, so the way to
    // FUNCTION_TEST is taken again from the top.
    m_xml.ResetPos();
    m_xml.FindElem("TEST_DATA");
    m_xml.IntoElem();
    if (!m_xml.FindElem("FUNCTION_TEST")) {
        // Goes back before the first element and steps to the last one, so the new element is
        // added behind the steps that did run.
        m_xml.ResetMainPos();
        while (m_xml.FindElem()) {
        }
        m_xml.AddElem("FUNCTION_TEST");
    }
    m_xml.IntoElem();
    // Moves to the last child, so the count is added after the results and not among them.
    while (m_xml.FindElem()) {
    }
    m_xml.AddElem("ERROR_COUNT", Num(m_nErrors));
    m_xml.OutOfElem();
    m_xml.AddElem("SYSSTATUS");
    m_xml.AddElem("SYSCONFIG");
}

// Adds the system facts, the reader database, the installed components and the PC/SC readers by
// group. It is the first step and makes the first save of the report.
void CReaderSystemTest::WriteSystemInfo() {
    registry_values::SetWow64Flag(TRUE);
    const CEditionData edition = CEditionDataMgr::GetEditionData();
    Elem(m_xml, "SYSTEM");
    m_xml.IntoElem();
    Elem(m_xml, "DATE", LocalDate());
    Elem(m_xml, "COMPUTER_NAME", ComputerName());
    Elem(m_xml, "USER", platform::CurrentUserName());
    Elem(m_xml, "WINDIR", platform::SpecialFolderPath(platform::CSIDL_WINDOWS));
    const std::string sysDir = platform::SpecialFolderPath(platform::CSIDL_SYSTEM);
    Elem(m_xml, "SYSDIR", sysDir);
    Elem(m_xml, "SYSDIR", sysDir);
    Elem(m_xml, "LANG_ID", edition.m_strLangId);
    Elem(m_xml, "VM_NAME",
         registry_values::GetText(Root::Machine, "SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters",
                                  "VirtualMachineName", ""));
    Elem(m_xml, "OS", COsTypeInfo::GetOsName());
    OSVERSIONINFOEXA version{};
    // GetVersionExA needs the size of the structure set beforehand; it tells by it which form it
    // is to fill.
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    m_xml.AddAttrib("VERSION", Num(version.dwMajorVersion) + "." + Num(version.dwMinorVersion));
    // Tells whether the system is 64-bit, not the program: a 32-bit build running under WOW64 also
    // gives 1.
    m_xml.AddAttrib("X64", Num(sizeof(void*) == 8 || COsTypeInfo::IsWow64() ? 1 : 0));
    m_xml.AddAttrib("WTS", Num(m_bRemote ? 1 : 0));
    m_xml.AddAttrib("WTS_FORCE", Num(CEditionDataMgr::IsRemoteSession(TRUE) ? 1 : 0));
    m_xml.AddAttrib("SERVICE_PACK", Num(version.wServicePackMajor));
    m_xml.AddAttrib("DEVELOPER_VERSION",
                    Num(registry_values::GetDword(Root::Machine, kProductKey, "IsDeveloper", 0) != 0 ? 1 : 0));
    m_xml.AddAttrib("UUID", registry_values::GetText(Root::Machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                     "ProductId", ""));
    // The client's facts come from the service's configuration answer, so they are empty or
    // defaults when that query failed.
    if (m_bRemote) {
        Elem(m_xml, "WTS_CLIENT");
        m_xml.IntoElem();
        Elem(m_xml, "CLIENT_OS", m_sysConfig.m_strClientOs);
        Elem(m_xml, "CLIENT_NAME", m_sysConfig.m_strClientName);
        Elem(m_xml, "CLIENT_SU_VERSION", m_sysConfig.m_clientSuVersion.Format());
        m_xml.OutOfElem();
    }
    Elem(m_xml, "KAVIRA_BASE_COMPONENTS");
    m_xml.IntoElem();
    Elem(m_xml, "VERSION", edition.m_suVersion.Format());
    Elem(m_xml, "SP", Num(static_cast<long>(edition.m_nServicePack)));
    Elem(m_xml, "LANG_ID", edition.m_strLangId);
    Elem(m_xml, "INSTALLDIR", edition.m_strInstallDir);
    Elem(m_xml, "LOGDIR", edition.m_strLogDir);
    m_xml.OutOfElem();
    m_xml.OutOfElem();

    // The reader database, exported by this program: its own file and the report's extension.
    const CXmlFile database = test_report::ExportReaderDatabase();
    // The database travels beside m_xml and is joined in by ReportText, so it has to be set before
    // the next save to be part of the report.
    m_strExtData = test_report::DocumentBody(database);
    std::string path;
    DWORD error = 0;
    WriteRunFile(test_report::kExtDataName, database.GetDocument(), path, error);

    Elem(m_xml, "EXT_DATA");
    // The software components the set-up programs registered, in the list's order.
    Elem(m_xml, "INSTALLED_COMPONENTS");
    CComponentList components;
    components.Load(CComponentList::kRegistry);
    m_xml.IntoElem();
    for (int i = 0; i < components.GetSize(); ++i) {
        Elem(m_xml, "COMPONENT", components.GetAt(i)->m_strDisplayName);
        m_xml.AddAttrib("VERSION", components.GetAt(i)->m_strVersion);
    }
    m_xml.OutOfElem();
    // The one save that tells the user about a failure; the later ones stay quiet, so a folder
    // that cannot be written gives a single message and the run goes on.
    SaveReport(true);

    // A context of its own for the listing, released at the end of the step, so that TestPcSc
    // later makes and reports its own connection from the start.
    CPcScSubSystem context;
    const BOOL established = context.EstablishContext();
    Elem(m_xml, "PCSC_READERS");
    // Status and text are written before the result is looked at, so the report also explains why
    // the list below is missing.
    m_xml.AddAttrib("SERVICE_STATUS", Hex(context.GetLastError()));
    m_xml.AddAttrib("DESC", context.GetLastErrorText());
    if (established) {
        std::vector<std::string> groups;
        context.ListReaderGroups(groups);
        m_xml.IntoElem();
        for (const std::string& group : groups) {
            Elem(m_xml, "PCSC_READER_GROUP");
            m_xml.AddAttrib("NAME", group);
            std::vector<std::string> readers;
            std::string groupList = group;
            groupList.push_back('\0');  // a multi-string: the name and the closing empty name
            // c_str() supplies the second zero: a group named G is passed as G, 0, 0.
            context.ListReaders(readers, groupList.c_str());
            m_xml.IntoElem();
            for (const std::string& reader : readers) {
                Elem(m_xml, "PCSC_READER");
                m_xml.AddAttrib("NAME", reader);
            }
            m_xml.OutOfElem();
        }
        m_xml.OutOfElem();
        context.ReleaseContext();
    }
    SaveReport();
}

void CReaderSystemTest::WriteFiles() {
    const std::string sysDir = platform::SpecialFolderPath(platform::CSIDL_SYSTEM);
    Elem(m_xml, "FILES");
    m_xml.IntoElem();
    const auto file = [&](const std::string& folder, const char* name) {
        // A file without a version text still gets its element, with "-" as the version, so the
        // report has an entry for each name on the list.
        std::string version = GetFileVersionText(folder + "\\" + name);
        Elem(m_xml, "FILE", name);
        m_xml.AddAttrib("VERSION", version.empty() ? "-" : version);
    };
    file(sysDir + "\\drivers", "rdrwire.sys");
    for (const char* name : {"cardsvc.exe", "padcore32.dll", "rdrcore32.dll", "ctcore32.dll", "cardprompt.exe",
                             "rdrlink32.dll", "gkapi.dll", "winscard.dll", "scardsvr.exe"})
        file(sysDir, name);
    m_xml.OutOfElem();
    SaveReport();
}

// Reports one service and then, by calling itself, the services it depends on, nested in DEPEND
// elements. testLog is the number of the log entry; 0, used for dependencies, suppresses the log
// entry and the result line, but a dependency that is not running still counts as an error of the
// service part. A dependency shared by two services is checked and counted for each.
void CReaderSystemTest::CheckService(const std::string& name, const std::string& caption, int testLog) {
    Elem(m_xml, "SERVICE");
    m_xml.AddAttrib("NAME", name);
    CServiceManager manager;
    manager.SetManagerAccess(SC_MANAGER_CONNECT);
    manager.SetServiceAccess(SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    int state;
    long current;
    // Any state but running is an error, a service that is just starting included.
    if (manager.QueryStatus(nullptr, name.c_str(), status)) {
        current = static_cast<long>(status.dwCurrentState);
        state = status.dwCurrentState == SERVICE_RUNNING ? kStatePassed : kStateError;
    } else {
        current = -1;
        // Being refused the query says nothing about the service, so the state is unknown and no
        // error is counted. Other failures, such as a service that is not installed, are errors.
        // GetLastError is read at once, before another call can replace it.
        state = GetLastError() == ERROR_ACCESS_DENIED ? kStateUnknown : kStateError;
    }
    if (state == kStateError) Error(&m_nServiceResult);
    m_xml.AddAttrib("SERVICE_STATUS", Num(current));
    // The -1 of a failed query has no state text, so DESC is left out for it.
    if (current > 0) m_xml.AddAttrib("DESC", CServiceManager::GetStateText(static_cast<DWORD>(current)));
    m_xml.IntoElem();
    std::string account;
    if (!registry_values::ReadText(Root::Machine, "SYSTEM\\CurrentControlSet\\Services\\" + name, "ObjectName",
                                   account)) {
        account = "ERR: " + Num(static_cast<long>(GetLastError()));
    }
    Elem(m_xml, "ACCOUNT", account);
    if (testLog != 0) {
        CReaderPortMgr::WriteTestLog(m_nReader, testLog, static_cast<DWORD>(state), nullptr);
        // The number of the state is part of the text key, so a new state value needs its own text
        // DLG_PP_TEST_MSG_SERVICE_STATE_ with that number.
        Line(state == kStatePassed ? kIconPassed : state == kStateError ? kIconError : kIconInfo,
             FormatText(Text("DLG_PP_TEST_MSG_SERVICE_1"),
                        {caption, Num(state), Text("DLG_PP_TEST_MSG_SERVICE_STATE_" + Num(state))}));
    }
    std::vector<std::string> dependencies;
    if (!manager.GetDependencies(nullptr, name.c_str(), dependencies)) {
        m_xml.AddAttrib("DEPEND", Num(static_cast<long>(GetLastError())));
    } else {
        for (const std::string& dependency : dependencies) {
            Elem(m_xml, "DEPEND");
            m_xml.IntoElem();
            CheckService(dependency, dependency, 0);
            m_xml.OutOfElem();
        }
    }
    m_xml.OutOfElem();
    SaveReport();
}

// Here the local services are queried; in a session treated as remote the client's facts are
// listed instead, and the check turns round: the PC/SC service should not be running on this side.
void CReaderSystemTest::CheckServices() {
    Elem(m_xml, "SERVICES");
    m_xml.IntoElem();
    if (!m_bRemote) {
        if (m_sysConfig.m_nSupportPcSc != 0) CheckService("scardsvr", "Microsoft PC/SC Service", 1020);
        // With this setting the service runs as a user's program, so there is no service entry to
        // query and a line says so instead.
        if (registry_values::GetDword(Root::Machine, kProductKey, "RunServiceApp", 0) != 0) {
            Line(kIconInfo, Text("DLG_PP_TEST_RUN_CARDSVC_AS_USER"));
        } else {
            CheckService("cardsvc", "Kavira PC/SC Service", 1010);
            if (CReaderPortMgr::GetReaderLine(m_nReader) == eReaderLineKb)
                CheckService("kvcmw2k", Text("DLG_PP_TEST_MSG_CM_KB"), 1050);
        }
        // Error has already marked a failure, so only an unknown result becomes passed. The remote
        // branch has no such step: without an error its result stays unknown.
        if (m_nServiceResult == kStateUnknown) m_nServiceResult = kStatePassed;
    } else {
        const bool forced = !CEditionDataMgr::IsRemoteSession(TRUE);
        Line(kIconInfo, Text(forced ? "DLG_PP_TEST_IS_WTS_FORCE" : "DLG_PP_TEST_IS_WTS"));
        Line(kIconInfo, FormatText("Client Name: %s", {m_sysConfig.m_strClientName}));
        Line(kIconInfo, FormatText("Client OS: %s", {m_sysConfig.m_strClientOs}));
        Line(kIconInfo, FormatText("Client SU: %s", {m_sysConfig.m_clientSuVersion.Format()}));
        // The PC/SC service's own started event tells whether it runs here (the smart-card
        // library's event says only that the system host answers).
        const bool running = CNamedEventPcScServiceStarted().Wait(1) == 1;
        Elem(m_xml, "SERVICE");
        m_xml.AddAttrib("NAME", "Server Kavira PC/SC COM Service");
        m_xml.AddAttrib("SERVICE_STATUS", running ? "running" : "not running");
        Elem(m_xml, "CLIENT_OS", m_sysConfig.m_strClientOs);
        Elem(m_xml, "CLIENT_NAME", m_sysConfig.m_strClientName);
        Elem(m_xml, "CLIENT_SU_VERSION", m_sysConfig.m_clientSuVersion.Format());
        // Three outcomes: running here is an error; not running with a client of another version,
        // say 3.0.9 against 3.1.0 here, gives six warning lines that count as no error; the same
        // version gives nothing. The versions are not compared when the service runs here.
        if (running) {
            Line(kIconError, Text("DLG_PP_TEST_WTS_CARDSVC_ACTIVE"));
            Error(&m_nServiceResult);
        } else if (const CSuVersion own = CEditionDataMgr::GetSuiteVersion(); !m_sysConfig.m_clientSuVersion.IsEqual(own)) {
            Line(kIconWarning, Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_1"));
            Line(kIconWarning, Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_2"));
            // The key numbers do not follow the order of the lines: _5 names the version on this
            // server and _4, after it, the one on the client.
            Line(kIconWarning, FormatText(Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_5"), {own.Format()}));
            Line(kIconWarning, FormatText(Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_4"), {m_sysConfig.m_clientSuVersion.Format()}));
            Line(kIconWarning, Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_8"));
            Line(kIconWarning, Text("DLG_PP_TEST_WARN_WTS_DIFF_SU_9"));
        }
    }
    m_xml.OutOfElem();
    SaveReport();
}

// Lists the processes the service names as having winscard loaded. Nothing is added when the
// service does not answer or its option turns the list off.
void CReaderSystemTest::WriteWinscardProcesses() {
    CPcScSysConfig config;
    if (!CPcScReaderMgr::GetSysConfig(config)) return;
    if (config.m_nOptNoProcessList != 0) return;
    Elem(m_xml, "WINSCARD_LOADED");
    // count goes in as the room in the vector and comes back as the number of entries; the loop
    // checks both, so a larger number cannot lead past the end.
    std::vector<CPcScProcessEntry> entries(CPcScReaderMgr::kMaxReaders);
    DWORD count = static_cast<DWORD>(entries.size());
    if (CPcScReaderMgr::GetWinscardProcessList(entries, count)) {
        m_xml.IntoElem();
        for (DWORD i = 0; i < count && i < entries.size(); ++i) {
            Elem(m_xml, "PROCCESS");
            m_xml.AddAttrib("PID", Num(static_cast<long>(entries[i].m_nPid)));
            m_xml.AddAttrib("EXE", entries[i].m_strExe);
        }
        m_xml.OutOfElem();
    }
    SaveReport();
}

// Looks whether a process already holds the reader through the CT-API. A process number of 0 means
// that it is free, and a reader missing from the list is passed over without an element.
void CReaderSystemTest::CheckCtApiAccess() {
    const CPcScReaderObj* reader = m_readers.FindReader(m_nReader);
    if (!reader) return;
    Elem(m_xml, "CTAPI_ACCESS");
    m_xml.IntoElem();
    Elem(m_xml, "CTAPI_PID", Num(reader->m_nCtapiPid));
    Elem(m_xml, "CTAPI_TID", Num(reader->m_nCtapiTid));
    Elem(m_xml, "CTAPI_APP", reader->m_strCtapiApp);
    m_xml.OutOfElem();
    SaveReport();
    if (reader->m_nCtapiPid != 0) {
        Line(kIconError, Text("DLG_PP_TEST_ERR_ACCESS_CTAPI"));
        Line(kIconError, FormatText(Text("DLG_PP_TEST_ERR_APP_1"), {reader->m_strCtapiApp, Num(reader->m_nCtapiPid)}));
        Line(kIconError, Text("DLG_PP_TEST_ERR_APP_2"));
        // No result is marked here. The one error comes from the handler in Run, and both function
        // tests show as unknown.
        End(30001);
    }
}

// Tries one sharing mode and returns 0 or the PC/SC error. On success the connection stays open
// for the caller, who reads the ATR through it and disconnects. A sharing violation gets no line
// and no failure is counted here; both are left to the caller, who may have other modes to try.
LONG CReaderSystemTest::TestLockMode(DWORD mode) {
    // A direct connection goes to the reader and not to the card, so it is asked for without a
    // protocol; the other modes offer T=0 and T=1.
    const DWORD protocols = mode == SCARD_SHARE_DIRECT ? 0 : (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    const BOOL connected = m_reader->Connect(mode, protocols);
    const LONG result = connected ? 0 : m_reader->GetLastError();
    const char* element = mode == SCARD_SHARE_DIRECT      ? "LOCK_DIRECT"
                          : mode == SCARD_SHARE_EXCLUSIVE ? "LOCK_EXCLUSIV"
                          : mode == SCARD_SHARE_SHARED    ? "LOCK_SHARED"
                                                          : "LOCK_UNKNOWN";
    const char* modeName = mode == SCARD_SHARE_DIRECT ? "Direct" : mode == SCARD_SHARE_EXCLUSIVE ? "Exclusive" : "Shared";
    Elem(m_xml, element);
    m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(result)));
    m_xml.AddAttrib("DESC", CPcScSubSystem::FormatErrorText(result));
    if (connected) {
        Line(kIconPassed, FormatText(Text("DLG_PP_TEST_LOCKED_MODE"), {modeName}));
        m_nLockMode = static_cast<int>(mode);
    } else if (static_cast<DWORD>(result) != kSharingViolation) {
        Line(kIconError, FormatText(Text("DLG_PP_TEST_LOCKED_MODE_ERR"), {modeName, Hex(static_cast<unsigned long>(result))}));
    }
    SaveReport();
    return result;
}

// Polls until the card state is the wanted one or the time is up. The state is looked at before
// the clock, so even a wait of 0 ms checks once and a card put in during the last pause is still
// found; the wait can therefore run over by about one pause.
bool CReaderSystemTest::WaitForCard(bool present, DWORD ms) {
    // The destructor ends the wait cursor on both returns and also when a call in the loop throws.
    struct WaitCursor {
        explicit WaitCursor(CReaderTestSink& sink) : sink(sink) { sink.BeginWaitCursor(); }
        ~WaitCursor() { sink.EndWaitCursor(); }
        CReaderTestSink& sink;
    } cursor(m_sink);
    // The steady clock keeps the limit right when the system time is set during the wait.
    const std::uint64_t end = platform::GetClock().SteadyMs() + ms;
    for (;;) {
        if ((m_reader->IsCardPresent() != FALSE) == present) return true;
        if (platform::GetClock().SteadyMs() >= end) return false;
        platform::GetClock().SleepMs(kCardPollMs);
    }
}

// The PC/SC function test in order: context, reader status, wait for a card, a connection in one
// of the sharing modes, ATR, disconnect and release. Faults that leave nothing to go on with call
// End; others are counted and the step goes on to its clean-up.
void CReaderSystemTest::TestPcSc() {
    CPcScReaderMgr readers;
    if (!m_bRemotePage) readers.Setup(TRUE, FALSE, 2);
    // From the terminal-server page the device name is the one given; otherwise it is taken from
    // the service's list and stays empty when the reader is not found there.
    std::string device = m_bRemotePage ? m_strPcScName : std::string();
    if (const CPcScReaderObj* reader = m_bRemotePage ? nullptr : readers.FindReader(m_nReader)) {
        device = reader->m_strPcscDev;
        if (reader->m_nModelClass == 6) {
            Elem(m_xml, "READER_MODULES");
            m_xml.IntoElem();
            for (const auto& module : reader->m_trxModules) Elem(m_xml, "MODULE", ModuleName(module));
            m_xml.OutOfElem();
            Elem(m_xml, "READER_MODULES", Num(static_cast<long>(reader->m_trxModules.size())));
        }
    }
    // With this setting a remote run skips the PC/SC test. The early return leaves the result
    // unknown, so the closing line shows neither passed nor failed.
    if (!m_bRemotePage && m_bRemote && registry_values::GetDword(Root::Machine, kProductKey, "WtsUseLocalCtapi", 0) != 0) {
        Elem(m_xml, "PCSC_TEST");
        m_xml.AddAttrib("WTS_LOCAL_CTAPI", "1");
        Line(kIconInfo, Text("DLG_PP_TEST_PCSC_INFO_WTS_LOCAL_CTAPI_ACTIVE"));
        SaveReport();
        return;
    }
    Line(kIconBlank, "");
    Elem(m_xml, "PCSC_TEST");
    m_xml.IntoElem();
    const BOOL established = m_subSystem->EstablishContext();
    // A failed context does not end the step by itself; the status query below is still made and
    // reported.
    if (!established) Error(&m_nPcScResult);
    ResultLine(established, Text("DLG_PP_TEST_PCSC_CONNECTING_SUBSYSTEM"));
    // The name must be set before the status query, which works on the named device.
    m_reader->SetName(device);
    Elem(m_xml, "CREATE_CTX");
    m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(m_subSystem->GetLastError())));
    m_xml.AddAttrib("DESC", m_subSystem->GetLastErrorText());
    if (!m_bRemotePage) Elem(m_xml, "TYPE", Num(m_nReader));
    Elem(m_xml, "DEV", device);
    SaveReport();

    SCARD_READERSTATEA state{};
    const BOOL queried = m_reader->GetStatusChange(state);
    Elem(m_xml, "CS_STAT");
    m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(m_reader->GetLastError())));
    m_xml.AddAttrib("DESC", m_reader->GetLastErrorText());
    SaveReport();
    if (!queried) {
        Line(kIconError, FormatText(Text("DLG_PP_TEST_PCSC_ERR_CARDSTATUS"), {Hex(static_cast<unsigned long>(m_reader->GetLastError()))}));
        // Counts two in the end: one here and one in the handler that catches End. The context is
        // released there too.
        Error(&m_nPcScResult);
        End(30001);
    }
    Elem(m_xml, "CS", Hex(state.dwEventState));
    Line(kIconPassed, Text("DLG_PP_TEST_PCSC_CARDSTATUS"));
    // The query itself worked, but the reader cannot be used. A shared connection is tried only to
    // find out why: a sharing violation points to another program, any other error is shown with
    // its number.
    if (state.dwEventState & SCARD_STATE_UNAVAILABLE) {
        Line(kIconError, FormatText(Text("DLG_PP_TEST_PCSC_ERR_CARDSTATUS_UNAVAILABLE"), {Hex(state.dwEventState)}));
        Error(&m_nPcScResult);
        const LONG result = TestLockMode(SCARD_SHARE_SHARED);
        m_reader->Disconnect(SCARD_LEAVE_CARD);
        if (static_cast<DWORD>(result) == kSharingViolation) {
            KeyLines(kIconError, "DLG_PP_TEST_ERR_CTAPI_ACCESS");
        } else if (result != 0) {
            Line(kIconError, Text("DLG_PP_TEST_CANT_LOCK"));
            Line(kIconError, FormatText(Text("DLG_PP_TEST_CANT_LOCK_OTHER"), {Hex(static_cast<unsigned long>(result))}));
        }
        End(30001);  // this step's one error (the trial adds none); the run's handler counts the end
    }

    const bool present = m_reader->IsCardPresent() != FALSE;
    // CI_1 records whether a card was there before the user was asked, CI_2 whether one was there
    // after the wait.
    Elem(m_xml, "CI_1", Num(present ? 1 : 0));
    if (!present) m_sink.ShowMessage(Text("DLG_PP_TEST_PCSC_INSERT_CARD"), false);
    // Returns at once when a card is already in. Running out of time does not end the step: it
    // goes on to the disconnect part below without a connection.
    if (!WaitForCard(true, kCardWaitMs)) {
        Line(kIconError, Text("DLG_PP_TEST_PCSC_NO_CARD_INSERTED"));
        Error(&m_nPcScResult);
        Elem(m_xml, "CI_2", "0");
        SCARD_READERSTATEA again{};
        m_reader->GetStatusChange(again);
        Elem(m_xml, "CS", Hex(again.dwEventState));
    } else {
        Line(kIconPassed, Text("DLG_PP_TEST_PCSC_CARD_INSERTED"));
        Elem(m_xml, "CI_2", "1");
        SaveReport();
        LONG result = 0;
        bool locked = false;
        if (m_bRemotePage) {
            LockTrialsRemote(result, locked);
        } else {
            if (registry_values::GetDword(Root::Machine, kControlCenterKey, "AvoidScardShareDirect", 0) != 0) {
                Line(kIconInfo, Text("DLG_PP_TEST_INFO_AVOID_SHARE_DIRECT"));
            } else {
                locked = (result = TestLockMode(SCARD_SHARE_DIRECT)) == 0;
            }
            // The modes are tried from direct through exclusive to shared until one works, and
            // result holds the error of the last one tried. If direct fails and exclusive works,
            // shared is never tried.
            if (!locked) locked = (result = TestLockMode(SCARD_SHARE_EXCLUSIVE)) == 0;
            if (!locked) locked = (result = TestLockMode(SCARD_SHARE_SHARED)) == 0;
        }
        if (!locked) {
            // A sharing violation had no line during the trials, so it is explained here; for
            // another error its number is shown. Either way the test cannot go on without a
            // connection.
            if (static_cast<DWORD>(result) == kSharingViolation) {
                KeyLines(kIconInfo, "DLG_PP_TEST_ERR_CTAPI_ACCESS");
            } else {
                Line(kIconError, Text("DLG_PP_TEST_CANT_LOCK"));
                Line(kIconError, FormatText(Text("DLG_PP_TEST_CANT_LOCK_OTHER"), {Hex(static_cast<unsigned long>(result))}));
            }
            Error(&m_nPcScResult);
            End(30001);
        }
        CMemBlock atr;
        if (m_reader->GetAtr(atr)) {
            const std::string text = HexBytes(atr.GetData(), atr.GetLength());
            // Two bytes 64 00 are an error status handed back in place of an ATR, so they count as
            // a fault although GetAtr succeeded. The bytes still go to the report.
            if (atr.GetLength() == 2 && atr.GetData()[0] == 0x64 && atr.GetData()[1] == 0x00) {
                Line(kIconError, Text("DLG_PP_TEST_PCSC_CARD_6400_1"));
                Line(kIconError, Text("DLG_PP_TEST_PCSC_CARD_6400_2"));
                Error(&m_nPcScResult);
            } else {
                Line(kIconPassed, "ATR: <" + text + ">");
            }
            Elem(m_xml, "ATR", text);
        } else {
            Line(kIconError, Text("DLG_PP_TEST_PCSC_ERR_ATR"));
            Error(&m_nPcScResult);
            Elem(m_xml, "ATR", "n/a");
        }
        // Has to come before the disconnect, because the control code is sent over the open
        // connection.
        if (m_bRemotePage) WriteClientInfo();
    }
    SaveReport();
    // No handle means that no connection was made, as after a wait without a card. In a local run
    // this is a line and one more error; the terminal-server page passes over it silently.
    if (m_reader->GetCardHandle() != 0) {
        const BOOL disconnected = m_reader->Disconnect(SCARD_LEAVE_CARD);
        if (!disconnected) Error(&m_nPcScResult);
        Elem(m_xml, "DISCONNECT");
        m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(m_reader->GetLastError())));
        m_xml.AddAttrib("DESC", m_bRemotePage ? m_subSystem->GetLastErrorText() : m_reader->GetLastErrorText());
        ResultLine(disconnected, Text("DLG_PP_TEST_PCSC_CARD_DISCONNECTED"));
    } else if (!m_bRemotePage) {
        Elem(m_xml, "DISCONNECT");
        m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(m_reader->GetLastError())));
        m_xml.AddAttrib("DESC", Text("DLG_PP_TEST_PCSC_INV_CARD_HANDLE"));
        Line(kIconError, Text("DLG_PP_TEST_PCSC_INV_CARD_HANDLE"));
        // Only the count goes up; after a wait without a card the result is already marked as
        // failed.
        ++m_nErrors;
    }
    m_xml.OutOfElem();
    SaveReport();
    // A context that was never established counts as not released, so its failure shows at the
    // start and again here.
    const BOOL released = m_subSystem->IsContextEstablished() ? m_subSystem->ReleaseContext() : FALSE;
    if (!released) Error(&m_nPcScResult);
    ResultLine(released, Text("DLG_PP_TEST_PCSC_DISCONNECTING_SUBSYSTEM"));
    // Comes after the release, since a failed release must still be able to make the result an
    // error.
    if (m_nPcScResult == kStateUnknown) m_nPcScResult = kStatePassed;
    SaveReport();
}

// The CT-API function test: load the library, open the reader's port, ask for the ATR and close.
// Without an open port it ends the run; a bad ATR answer is only counted, because the port still
// has to be closed.
void CReaderSystemTest::TestCtApi() {
    Line(kIconBlank, "");
    Elem(m_xml, "CTAPI_TEST");
    m_xml.IntoElem();
    const ReaderId reader = m_bRemotePage ? CReaderPortMgr::FindReaderByPcScName(m_strPcScName) : m_nReader;
    // The port is the low 16 bits of the stored value: 0x00010002 gives port 2.
    const WORD port = static_cast<WORD>(CReaderPortMgr::GetPortOfReader(reader) & 0xFFFF);
    Elem(m_xml, "PORT", Num(port));
    CCtapiDll ctapi;
    const BOOL loaded = ctapi.Load("ctcore32.dll");
    int initResult = 0;
    bool opened = false;
    if (loaded) {
        // The cast reads the returned byte as signed, which the comparisons below rely on: 0xDB
        // becomes -37 and 0xCD becomes -51.
        initResult = static_cast<signed char>(ctapi.Init(1, port));
        opened = initResult == 0;
    }
    Elem(m_xml, "LOADED", Num(loaded ? 1 : 0));
    Elem(m_xml, "OPEN", Num(opened ? 1 : 0));
    SaveReport();
    ResultLine(loaded, Text("DLG_PP_TEST_STEP_1"));
    ResultLine(opened, Text("DLG_PP_TEST_STEP_2"));
    // A library that does not load cannot open the port either, so that case counts both errors,
    // and the handler of End adds a third.
    if (!loaded) ++m_nErrors;
    if (!opened) ++m_nErrors;
    if (!opened) {
        Elem(m_xml, "OPEN_RET_CODE", Num(initResult));
        m_xml.OutOfElem();
        SaveReport();
        // Set directly and not through Error, because the failures have been counted just above.
        m_nCtApiResult = kStateError;
        if (m_bRemotePage) {
            // These three codes have an explanation of three lines each; any other is shown by its
            // number. On this page all of them end with 30002.
            if (initResult == -51) KeyLines(kIconInfo, "DLG_PP_TEST_ERR_CTAPI_ACCESS");
            else if (initResult == -50) KeyLines(kIconInfo, "DLG_PP_TEST_ERR_CTAPI_LOCK_UNSUP");
            else if (initResult == -29) KeyLines(kIconInfo, "DLG_PP_TEST_ERR_CTAPI_MKT_UNSUP");
            else Line(kIconError, FormatText(Text("DLG_PP_TEST_ERR_CTAPI_OPEN"), {Num(initResult)}));
            End(30002);
        }
        // In a local run -37 gets the access explanation and ends with 30002; any other code is
        // shown by its number and ends with 30003.
        if (initResult == -37) {
            KeyLines(kIconInfo, "DLG_PP_TEST_ERR_CTAPI_ACCESS");
            End(30002);
        }
        Line(kIconInfo, FormatText(Text("DLG_PP_TEST_ERR_CTAPI_OPEN"), {Num(initResult)}));
        End(30003);
    }
    bool passed = false;
    BYTE answer[100];
    WORD length = sizeof answer;
    WORD sw = 0;
    std::string atrText;
    // length goes in as the size of the buffer and comes back as that of the answer, so it must be
    // set again before each request. A cleared sw makes a call that sets nothing fall through to
    // the unknown status below.
    const auto request = [&] {
        length = sizeof answer;
        sw = 0;
        ctapi.GetAtr(answer, &length, &sw);
    };
    request();
    // 0x6200 is the status for no card. The user is asked to insert one and the request is
    // repeated once; a second 0x6200 is then an error. The terminal-server page does not ask.
    if (!m_bRemotePage && sw == 0x6200) {
        m_sink.ShowMessage(Text("DLG_PP_TEST_PCSC_INSERT_CARD"), false);
        request();
    }
    if ((sw >> 8) == 0x90) {
        // The last two bytes of the answer are the status and are cut off: 12 bytes give 10 bytes
        // of ATR. The check for 2 keeps a shorter answer from turning into a huge length.
        atrText = HexBytes(answer, length >= 2 ? length - 2 : 0);
        Line(kIconPassed, FormatText(Text("DLG_PP_TEST_CTAPI_ATR"), {atrText}));
        passed = true;
    } else if (sw == 0x6200) {
        atrText = "62 00 ";
        Line(kIconError, Text("DLG_PP_TEST_MSG_CARD_OUT"));
    } else if (sw == 0x6201) {
        // This status passes as well, with the status bytes shown where the ATR would be.
        atrText = "62 01 ";
        Line(kIconPassed, FormatText(Text("DLG_PP_TEST_CTAPI_ATR"), {atrText}));
        passed = true;
    } else if (sw == 0x6400) {
        atrText = "64 00 ";
        Line(kIconError, Text("DLG_PP_TEST_PCSC_CARD_6400_1"));
        Line(kIconError, Text("DLG_PP_TEST_PCSC_CARD_6400_2"));
    } else {
        char word[8];
        std::snprintf(word, sizeof word, "%04X", sw);
        Line(kIconError, FormatText(Text("DLG_PP_TEST_STEP_8_FAIL"), {word}));
    }
    char word[8];
    std::snprintf(word, sizeof word, "%04X", sw);
    Elem(m_xml, "ATR", atrText);
    Elem(m_xml, "ATR_STAT", word);
    SaveReport();
    // No End here: the port is open and Close below has to run whatever the ATR answer was.
    if (!passed) Error(&m_nCtApiResult);
    const bool closed = ctapi.Close() == 0;
    if (!closed) Error(&m_nCtApiResult);
    ResultLine(closed, Text("DLG_PP_TEST_STEP_10"));
    Elem(m_xml, "CLOSE", Num(closed ? 1 : 0));
    m_xml.OutOfElem();
    SaveReport();
    if (m_nCtApiResult == kStateUnknown) m_nCtApiResult = kStatePassed;
}

// The terminal-server lock trials: direct without a protocol (its failure not reported), direct with
// T=0 or T=1, then exclusive and shared; a reported failure warns, for shared mode it is an error.
void CReaderSystemTest::LockTrialsRemote(LONG& result, bool& locked) {
    // Reports the error of the last attempt, but not a sharing violation, which TestPcSc explains
    // once after the trials.
    const auto failed = [&](const char* mode, int icon) {
        if (static_cast<DWORD>(result) != kSharingViolation)
            Line(icon, FormatText(Text("DLG_PP_TEST_LOCKED_MODE_ERR"), {mode, Hex(static_cast<unsigned long>(result))}));
    };
    if (registry_values::GetDword(Root::Machine, kControlCenterKey, "AvoidScardShareDirect", 0) != 0) {
        Line(kIconInfo, Text("DLG_PP_TEST_INFO_AVOID_SHARE_DIRECT"));
    } else {
        if (m_reader->Connect(SCARD_SHARE_DIRECT, 0)) {
            Line(kIconInfo, "Locking DIRECT: SCARD_PROTOCOL_UNDEFINED");
            // Success is passed back through locked; result is left alone here. The connection
            // stays open for the ATR and the client query.
            m_nLockMode = SCARD_SHARE_DIRECT;
            locked = true;
            return;
        }
        if (m_reader->Connect(SCARD_SHARE_DIRECT, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) {
            Line(kIconInfo, "Locking DIRECT: SCARD_PROTOCOL_Tx");
            m_nLockMode = SCARD_SHARE_DIRECT;
            locked = true;
            return;
        }
        // Holds the error of the second attempt; that of the first, without a protocol, is not
        // kept.
        result = m_reader->GetLastError();
        failed("Direct", kIconWarning);
    }
    for (const DWORD mode : {SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_SHARED}) {
        const BOOL connected = m_reader->Connect(mode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
        // Overwrites the error of the mode before, so after the loop TestPcSc judges by the shared
        // attempt.
        result = connected ? 0 : m_reader->GetLastError();
        Elem(m_xml, mode == SCARD_SHARE_EXCLUSIVE ? "LOCK_EXCLUSIV" : "LOCK_SHARED");
        m_xml.AddAttrib("SERVICE_STATUS", Hex(static_cast<unsigned long>(result)));
        m_xml.AddAttrib("DESC", CPcScSubSystem::FormatErrorText(result));
        const char* name = mode == SCARD_SHARE_EXCLUSIVE ? "Exclusive" : "Shared";
        if (connected) {
            Line(kIconPassed, FormatText(Text("DLG_PP_TEST_LOCKED_MODE"), {name}));
            m_nLockMode = static_cast<int>(mode);
            locked = true;
            SaveReport();
            return;
        }
        failed(name, mode == SCARD_SHARE_SHARED ? kIconError : kIconWarning);
        SaveReport();
    }
}

// The client's system and driver version, as the service answers its vendor control code.
void CReaderSystemTest::WriteClientInfo() {
    // These texts stay when the control code is refused, which is not counted as an error.
    std::string os = "Unknown";
    std::string driver = "Unknown";
    const BYTE zero = 0;
    CMemBlock input(&zero, 1);
    CMemBlock output(1024);
    output.SetLength(1024);
    if (m_reader->Control(kClientInfoControl, input, output)) {
        CTlvList list;
        list.SetData(output);
        CTlvItem item;
        // An answer without tag 0x11 gives an empty text, unlike a refused call, which leaves
        // "Unknown".
        os = list.Find(0x11, item) ? item.GetText() : std::string();
        if (!list.Find(0x20, item)) {
            driver = "Unknown (null)";
        } else if (item.GetLength() != 4) {
            driver = "Unknown (inv.Len " + Num(static_cast<long>(item.GetLength())) + " bytes)";
        } else {
            driver = Num(item.GetAt(0)) + "." + Num(item.GetAt(1)) + "." + Num(item.GetAt(2)) + "." + Num(item.GetAt(3));
        }
    }
    Elem(m_xml, "CLIENT");
    m_xml.IntoElem();
    Elem(m_xml, "OS", os);
    Elem(m_xml, "DRIVER", driver);
    m_xml.OutOfElem();
    Line(kIconInfo, "Client OS: " + os);
    Line(kIconInfo, "Client Driver: V. " + driver);
}
