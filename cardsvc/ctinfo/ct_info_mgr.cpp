/*
 * Carries out named control requests for smart card readers and the service's settings. Dispatch
 * looks the name up in a fixed table, checks the caller's rights and runs one handler, which
 * parses the XML text, acts on the registry, a process, a hook or the readers, and returns a Win32
 * number; handlers with an answer replace the text. Reader handlers take UseContexts() from the
 * thread manager before they look up or walk contexts, and open a ReaderAccess before talking to a
 * reader. ShowAuth alone leaves its work to background threads, which are kept in a locked list
 * and must be joined before the object goes.
 */
#include "cardsvc/ctinfo/ct_info_mgr.h"

#include <array>
#include <cstdio>
#include <exception>

#include "cardsvc/launch/firmware_update_start.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/hex_text.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/library.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"

namespace {

// The position is part of the logic: Dispatch switches on index + 1, so "GET_PNP_ID" at index 3
// runs case 4. Inserting or moving a name means renumbering the cases. The array size is fixed by
// kRequestCount, and a missing entry would be a null pointer that the name comparison in Dispatch
// must not meet.
constexpr std::array<const char*, CCtInfoMgr::kRequestCount> kRequests = {
    "FIRMWARE_UPDATE",
    "PT",
    "GET_CONNECTED_READERS",
    "GET_PNP_ID",
    "SHOW_PV_TEST_DLG",
    "RESET_USB_HUBS",
    "ENABLE_SC_PNP",
    "CT_SUSPEND",
    "CT_RESUME",
    "CT_SET_DISPLAY_CONTRAST",
    "CT_GET_DISPLAY_CONTRAST",
    "GET_SYS_CONFIG",
    "SET_PARAM_KEY_EVENT",
    "SET_PARAM_LANG_ID",
    "SET_PARAM_OPT_BLIND",
    "SET_PARAM_OPT_MAP_ATR",
    "SET_PARAM_OPT_CTX_READER_NAMES",
    "SET_PARAM_OPT_FRIENDLY_READER_NAMES",
    "SET_PARAM_DIM_DESKTOP",
    "SET_PARAM_OPT_TCOS",
    "CT_SHOW_AUTH",
    "SET_PARAM_OPT_SUPPORT_PCSC",
    "SET_PARAM_DISPLAY_TIMEOUT",
    "SET_PARAM_READER_BUZZER",
    "CT_SET_DISPLAY_BACKLIGHT",
    "CT_GET_DISPLAY_BACKLIGHT",
    "SET_PARAM_CH_RESTART",
    "VIRT_SER_PORT_RESTART",
    "VIRT_SER_PORT_CLOSE",
    "GET_WINSCARD_PROCESS_LIST",
};

// The suite's firmware updater: the device manager's firmware update run.
constexpr const char* kFirmwareUpdater = "devcenter.exe";
constexpr const char* kNoParameter = "INFO: ##Error No CARDSVC_XML_ELEM_PARAMETER Tag";
constexpr const char* kScPnpKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\ScPnP";

// The document with its PARAMETER element as the current one; FALSE when there is none.
BOOL FindParameter(CXmlFile& xml) {
    xml.ResetPos();
    return xml.FindElem("PARAMETER") ? TRUE : FALSE;
}

// A language code as every program puts it into its language file's path: letters and digits.
bool IsLanguageCode(const std::string& text) {
    // One to eight ASCII letters or digits pass, so "de" is accepted while "../de" fails on its
    // first dot. Path separators and dots can therefore not get into the file path.
    if (text.empty() || text.size() > 8) return false;
    for (unsigned char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

// The manager may be null. The reader handlers below then answer kNoReader, and ReopenReaders does
// nothing.
CCtInfoMgr::CCtInfoMgr(CPcScThreadMgr* threads) : m_pThreads(threads) {}

// The show-auth threads use this object, and destroying a std::thread that is still joinable ends
// the program, so they are joined before the members go.
CCtInfoMgr::~CCtInfoMgr() { JoinShowAuthThreads(); }

const char* CCtInfoMgr::RequestName(int index) {
    // Outside 0 to 29 the answer is nullptr, so a caller can walk the names until it gets one.
    return index >= 0 && index < kRequestCount ? kRequests[static_cast<std::size_t>(index)] : nullptr;
}

void CCtInfoMgr::Log(const std::string& line) { Debug().Write(line.c_str(), TRUE); }

// `text` is both input and output: handlers parse it first and may then overwrite it with their
// answer. The number returned is separate from that text, so a handler can fail and still leave an
// answer, as FirmwareUpdate does.
DWORD CCtInfoMgr::Dispatch(const std::string& name, std::string& text, const CtInfoCaller& caller) {
    int index = 0;
    while (index < kRequestCount && name != kRequests[static_cast<std::size_t>(index)]) ++index;
    // This return has to stay ahead of the switch. An unknown name ends with index 30, and 31
    // would land in the default branch and run GetWinscardProcessList.
    if (index == kRequestCount) return kDone;
    // Checked once for the whole table, before the switch, so a refused request reaches no handler
    // and its text stays as it came.
    if (!MayMakeRequest(name, caller)) {
        Log("INFO: ##Error <" + name + "> refused to uid " + std::to_string(caller.m_nUserId) + " (access denied)");
        return kAccessDenied;
    }
    switch (index + 1) {
        case 1:
            return FirmwareUpdate(text, caller);
        case 2:
            text = "OK";
            return kDone;
        case 3:
            return GetConnectedReaders(text);
        case 4:
            return GetPnpId(text);
        case 5:
            Log("INFO: CARDSVC_XML_REQ_SHOW_PV_TEST_DLG");
            if (m_hooks.showPinTestDialog) {
                // A prompt that could not be shown answers why (the device manager tells the user).
                const PromptNotShown notShown = m_hooks.showPinTestDialog(&Debug());
                // One filled field is enough to count as not shown. When the prompt was shown, or
                // no hook is set, the request text is left unchanged.
                if (!notShown.reason.empty() || !notShown.kind.empty()) {
                    CXmlFile answer;
                    answer.AddElem("SHOW_PV_TEST_DLG");
                    answer.AddChildElem("NOT_SHOWN", notShown.reason);
                    answer.AddChildElem("NOT_SHOWN_KIND", notShown.kind);
                    text = answer.GetDocument();
                }
            }
            return kDone;
        case 6:
            return kDone;
        case 7:
            return EnableScPnp(text);
        case 8:
            return SuspendCt(text, TRUE, caller);
        case 9:
            return SuspendCt(text, FALSE, caller);
        case 10:
            return SetDisplayLevel(text, TRUE);
        case 11:
            return GetDisplayLevel(text, TRUE);
        case 12:
            return GetSysConfig(text);
        case 13:
            return SetParam(text, "KEY_EVENT", "BeepOnSecurePin", TRUE, caller);
        case 14:
            return SetLanguage(text, caller);
        case 15:
            return SetParam(text, "OPT_BLIND", "SupportBlind", TRUE, caller);
        case 16:
            return SetParam(text, "OPT_MAP_ATR", "MapAtr", TRUE, caller);
        case 17: {
            const DWORD result = SetParam(text, "OPT_CTX_READER_NAMES", "CtxReaderNames", TRUE, caller);
            Log("INFO: SetParam (r=" + std::to_string(result) + ")");
            // Done only after the new value is in the registry; a failed write leaves the readers
            // running as they are. The friendly names setting in the next case is written without
            // a reopen.
            if (result == kDone) ReopenReaders();
            return result;
        }
        case 18: {
            const DWORD result = SetParam(text, "OPT_FRIENDLY_READER_NAMES", "FriendlyReaderNames", TRUE, caller);
            Log("INFO: SetParam (r=" + std::to_string(result) + ")");
            return result;
        }
        case 19:
            return SetParam(text, "DIM_DESKTOP", "DimDesktop", TRUE, caller);
        case 20:
            return SetParam(text, "OPT_TCOS", "Tcos", TRUE, caller);
        case 21:
            return ShowAuth(text);
        case 22:
            return SetSupportPcSc(text, caller);
        case 23:
            return SetDisplayTimeout(text);
        case 24:
            return SetReaderBuzzer(text);
        case 25:
            return SetDisplayLevel(text, FALSE);
        case 26:
            return GetDisplayLevel(text, FALSE);
        case 27:
            return SetChRestart(text);
        case 28:
            Log("INFO: CARDSVC_XML_REQ_VIRT_SER_PORT_RESTART");
            // Stopped before it is started again, with a start delay of 5000 ms handed to the
            // hook. Each hook is tested first because calling an empty std::function throws.
            if (m_hooks.stopVirtualSerialPort) m_hooks.stopVirtualSerialPort();
            if (m_hooks.startVirtualSerialPort) m_hooks.startVirtualSerialPort(5000);
            return kDone;
        case 29:
            Log("INFO: CARDSVC_XML_REQ_VIRT_SER_PORT_CLOSE");
            if (m_hooks.stopVirtualSerialPort) m_hooks.stopVirtualSerialPort();
            return kDone;
        // Only request 30, GET_WINSCARD_PROCESS_LIST, gets here: unknown names have returned above
        // and 1 to 29 have their own cases. A new request needs its own case, or it would be
        // answered with the process list.
        default:
            return GetWinscardProcessList(text, caller);
    }
}

// Reports twice: the updater's exit code goes into the answer document, while the returned number
// is the outcome of the start itself. The document is written whatever that outcome is, so a
// caller has to look at both.
DWORD CCtInfoMgr::FirmwareUpdate(std::string& text, const CtInfoCaller& caller) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    // Only the suite's own updater from the installation folder starts, signed like the service,
    // opened once and started from what was checked, on a package the caller may read.
    const std::string updater = CEditionDataMgr::GetEditionData().m_strInstallDir + "\\" + kFirmwareUpdater;
    const FirmwareUpdateOutcome outcome = StartFirmwareUpdate(
        updater, xml.GetChildText("EXE"), xml.GetChildText("PARAM"), caller.m_nUserId, Debug());
    Log("Porocess ExitCode:" + std::to_string(static_cast<int>(outcome.exitCode)));
    CXmlFile answer;
    answer.AddElem("FIRMWARE_UPDATE");
    answer.AddChildInt("PROCESS_EXIT_CODE", static_cast<int>(outcome.exitCode));
    text = answer.GetDocument();
    return outcome.result;
}

// Answers kPolicySet (1) once the policy tool has been started. A different Windows version, a
// missing PARAMETER and a failed start all answer kDone (0), so here 0 means that nothing was set.
DWORD CCtInfoMgr::EnableScPnp(std::string& text) {
    Log("INFO: CARDSVC_XML_REQ_ENABLE_SC_PNP");
    const DWORD os = COsTypeInfo::GetOsType();
    if (os != OS_WIN7 && os != OS_WIN8 && os != OS_WIN81 && os != OS_WIN10) {
        Log("INFO: ##Error wrong OS (" + COsTypeInfo::GetOsName() + ")");
        return kDone;
    }
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kDone;
    }
    const DWORD value = static_cast<DWORD>(xml.GetChildInt("WIN_ENABLE_PNP"));
    const std::string tool = CEditionDataMgr::GetEditionData().m_strInstallDir + "\\gps.dat";
    const std::string policyFile = std::string(platform::kSystemFolder) + "\\GroupPolicy\\Machine\\Registry.pol";
    // The text for the value 1 is "/DATA:D0x00000001", 17 characters and the terminator, and %08X
    // never gives more than eight digits for a DWORD, so 32 bytes are enough.
    char data[32];
    std::snprintf(data, sizeof data, "/DATA:D0x%08X", value);
    // An argument vector, never one command line: the folders may hold blanks and quotes.
    const std::vector<std::string> argv = {tool,
                                           policyFile,
                                           std::string("/KEY:") + kScPnpKey,
                                           "/VALUE:EnableScPnP",
                                           "/TYPE:REG_DWORD",
                                           data,
                                           "/SET"};
    // Built for the log line at the end only; the process is started from argv. A change to the
    // arguments has to be made in both places to keep the log true.
    const std::string commandLine = "\"" + tool + "\" " + policyFile + " /KEY:\"" + kScPnpKey +
                                    "\" /VALUE:\"EnableScPnP\" /TYPE:REG_DWORD " + data + " /SET ";
    platform::SpawnOptions options;
    options.detachStdio = true;
    DWORD pid = 0;
    HANDLE process = platform::SpawnProcess(tool, argv, &pid, options);
    DWORD result = kDone;
    if (process != nullptr) {
        // Closing the handle does not end the process. The tool is not waited for, so kPolicySet
        // says that it started, not how it ended.
        CloseHandle(process);
        CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kScPnpKey, "EnableScPnP", &value);
        Log("INFO: SetPolicy executed");
        const std::string update = std::string(platform::kSystemFolder) + "\\gpupdate.exe";
        // The policy refresh is started the same way and not waited for; if it fails to start, the
        // result stays kPolicySet.
        if (HANDLE updater = platform::SpawnProcess(update, {update}, &pid, options)) CloseHandle(updater);
        result = kPolicySet;
    } else {
        Log("INFO: # Error SetPolicy (ret=" + std::to_string(GetLastError()) + ")");
    }
    Log("INFO: CMD - [" + commandLine + "]");
    Log("INFO: Setting EnableScPnp  [" + std::to_string(result) + "]");
    return result;
}

// Handles both CT_SUSPEND and CT_RESUME for one reader. Suspending sets the flag, signals the
// reader and waits for its close; resuming only clears the flag and answers at once.
DWORD CCtInfoMgr::SuspendCt(std::string& text, BOOL suspend, const CtInfoCaller& caller) {
    CXmlFile xml(text);
    xml.ResetPos();
    // READER_TYPE is looked up directly here, not as a child of PARAMETER as in the other reader
    // requests.
    if (!xml.FindElem("READER_TYPE")) {
        Log("INFO: CT_SUSPEND Invalid Reader");
        return kInvalidParameter;
    }
    const ReaderId id = static_cast<ReaderId>(DecimalTextToInt(xml.GetData()));
    Log("INFO: CT_SUSPEND - Reader: <" + std::to_string(id) + "> Suspend: <" + std::to_string(suspend) + ">");
    if (m_pThreads == nullptr) return kNoReader;
    // Taken before the lookup and held until the return, so it also covers the wait for the close,
    // which can last 5000 ms.
    auto use = m_pThreads->UseContexts();
    CPcScReaderContext* context = m_pThreads->FindContextByReaderId(id);
    if (context == nullptr) {
        Log("INFO: CT_SUSPEND Reader Obj not found");
        return kNoReader;
    }
    DWORD result = kDone;
    if (suspend) {
        // The suspension is recorded with the caller's process id, or 0 for a call from inside the
        // service. The flag is set before SignalReopen so that the pass woken by the signal
        // already finds the reader suspended.
        context->SetSuspended(TRUE, caller.m_bInProcess ? 0 : caller.m_nProcessId);
        ReaderAccess access(*context);
        access->SignalReopen();
        // The CT-API manager closes the reader on its next pass: the answer comes with the close.
        result = access->WaitCtApiClosed(kSuspendWaitMs) ? kDone : kWaitTimeout;
    } else {
        context->SetSuspended(FALSE);
    }
    Log("INFO: CT_SUSPEND - Stop(" + std::to_string(result) + ")");
    return result;
}

// Works in two steps: the level is stored for the hardware tag, then sent to the matching readers
// that are open. Contrast and backlight share the path, and `contrast` picks the element, the
// store and the reader call.
DWORD CCtInfoMgr::SetDisplayLevel(std::string& text, BOOL contrast) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    const std::string tag = xml.GetChildText("HW_STR");
    const int level = xml.GetChildInt(contrast ? "DISPLAY_CONTRAST" : "DISPLAY_BACKLIGHT");
    // Stored before the loop because the loop does not use `level`: it asks CReaderPortMgr for the
    // value belonging to each reader's own tag.
    if (contrast)
        CReaderPortMgr::SetDisplayContrast(tag, static_cast<DWORD>(level));
    else
        CReaderPortMgr::SetDisplayBacklight(tag, static_cast<DWORD>(level));
    Log("INFO:  - HwId: <" + tag + ">");
    Log(std::string(contrast ? "INFO:  - Contrast: <" : "INFO:  - Backlight: <") + std::to_string(level) + ">");
    int count = 0;
    if (m_pThreads != nullptr) {
        auto use = m_pThreads->UseContexts();
        for (CPcScReaderContext* context : m_pThreads->GetContexts()) {
            ReaderAccess access(*context);
            const std::string readerTag = access->GetHardwareTag();
            // An empty tag selects readers of every hardware tag; otherwise the tags must be
            // equal. In both cases a reader whose CT-API is closed is skipped.
            if ((!tag.empty() && tag != readerTag) || !access->IsCtApiOpen()) {
                Log("INFO: Skip reader <" + std::to_string(context->m_nReaderId) + ", >");
                continue;
            }
            const BOOL set = contrast
                                 ? access->SetDisplayContrast(CReaderPortMgr::ContrastLevelToValue(readerTag))
                                 : access->SetDisplayBacklight(CReaderPortMgr::BacklightLevelToValue(
                                       readerTag, CReaderPortMgr::GetDisplayBacklight(readerTag)));
            if (set) {
                ++count;
                Log(std::string(contrast ? "INFO: Reader contrast set for reader <" : "INFO: Reader backlight set for reader <") +
                    std::to_string(context->m_nReaderId) + ">");
            }
        }
    }
    Log(std::string(contrast ? "INFO: Contrast set for " : "INFO: Backlight set for ") + std::to_string(count) + " readers");
    // kNoReader means that no reader took the level now. The call that stores it has already been
    // made by then.
    return count != 0 ? kDone : kNoReader;
}

// Answers from the level CReaderPortMgr holds for the tag and asks no reader, so it works with no
// reader open and without a thread manager.
DWORD CCtInfoMgr::GetDisplayLevel(std::string& text, BOOL contrast) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    const std::string tag = xml.GetChildText("HW_STR");
    Log("INFO:  - HwId: <" + tag + ">");
    CXmlFile answer;
    answer.AddElem("SYS_CONFIG");
    answer.AddAttrib("HW_STR", tag);
    if (contrast)
        answer.AddChildInt("DISPLAY_CONTRAST", CReaderPortMgr::GetDisplayContrast(tag));
    else
        answer.AddChildInt("DISPLAY_BACKLIGHT", CReaderPortMgr::GetDisplayBacklight(tag));
    text = answer.GetDocument();
    return kDone;
}

// Shared by the simple settings: copies one child of PARAMETER into one value under the product
// key, as a number or as text. The content is not checked here, so a setting with a restricted
// range of values needs its check before this call, as SetLanguage does. A missing PARAMETER and a
// failed write both answer kAccessDenied, and callers test for kDone.
DWORD CCtInfoMgr::SetParam(const std::string& text, const char* element, const char* valueName, BOOL isDword,
                           const CtInfoCaller& caller) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kAccessDenied;
    }
    const std::string value = xml.GetChildText(element);
    CRegistry registry(HKEY_LOCAL_MACHINE);
    BOOL written = FALSE;
    if (isDword) {
        const DWORD number = static_cast<DWORD>(DecimalTextToInt(value));
        written = registry.WriteDword(CReaderPortMgr::kProductKey, valueName, &number);
    } else {
        written = registry.WriteString(CReaderPortMgr::kProductKey, valueName, value.c_str());
    }
    Log(std::string("INFO: Setting Paramter[") + element + "] in Registry <" + valueName + ">=<" + value + ">  [" +
        std::to_string(written) + "]");
    // The caller serves only this log line; the right to write was decided in Dispatch.
    Log("INFO:  - by uid <" + std::to_string(caller.m_nUserId) + ">");
    return written ? kDone : kAccessDenied;
}

DWORD CCtInfoMgr::SetLanguage(const std::string& text, const CtInfoCaller& caller) {
    CXmlFile xml(text);
    // Without a PARAMETER the check is skipped, but nothing is written either: SetParam parses the
    // same text again, finds none and returns its error.
    if (FindParameter(xml)) {
        // Every program builds its language file's path from this value.
        const std::string language = xml.GetChildText("LANG_ID");
        if (!IsLanguageCode(language)) {
            Log("INFO: ##Error <" + language + "> is no language code (uid " + std::to_string(caller.m_nUserId) + ")");
            return kInvalidParameter;
        }
    }
    return SetParam(text, "LANG_ID", "LangID", FALSE, caller);
}

// Writes SupportPcSc and then brings LockMode into line with it. A request with 0 gives LockMode
// 3, any other number gives 1.
DWORD CCtInfoMgr::SetSupportPcSc(const std::string& text, const CtInfoCaller& caller) {
    const DWORD result = SetParam(text, "SUPPORT_PCSC", "SupportPcSc", TRUE, caller);
    CRegistry registry(HKEY_LOCAL_MACHINE);
    // Read back from the registry instead of taken from the request, so after a failed write
    // LockMode follows the value that is really stored. The 1 is the starting value for the read.
    DWORD support = 1;
    registry.ReadDword(CReaderPortMgr::kProductKey, "SupportPcSc", support);
    const DWORD lockMode = support != 0 ? 1 : 3;
    registry.WriteDword(CReaderPortMgr::kProductKey, "LockMode", &lockMode);
    // The reopen comes after both values are written, so readers opening again find the new pair
    // and not a mix of old and new.
    if (result == kDone)
        ReopenReaders();
    else
        Log("INFO: ##Error Set Registy failed");
    return result;
}

// Only signals the open readers and returns; unlike SuspendCt it does not wait for them to close.
// Readers that are not open are logged and left alone.
void CCtInfoMgr::ReopenReaders() {
    Log("INFO: Reopening reader now...");
    if (m_pThreads == nullptr) return;
    auto use = m_pThreads->UseContexts();
    for (CPcScReaderContext* context : m_pThreads->GetContexts()) {
        Log("INFO:  -> Found <" + context->m_sThreadName + ">");
        ReaderAccess access(*context);
        if (access->IsCtApiOpen())
            access->SignalReopen();
        else
            Log("INFO: Skip reader <" + std::to_string(context->m_nReaderId) + ", >");
    }
}

int CCtInfoMgr::ForSelectedOpenReaders(int readerType, const char* skipEnd,
                                       const std::function<bool(CPcScReaderContext&, IReaderAccess&)>& act) {
    int count = 0;
    // A count of 0 makes the callers answer kNoReader, the same as when no reader matched.
    if (m_pThreads == nullptr) return count;
    auto use = m_pThreads->UseContexts();
    for (CPcScReaderContext* context : m_pThreads->GetContexts()) {
        // The access lasts for one turn of the loop and `use` for the whole walk. `act` runs
        // inside both, so it must not keep the references it is given.
        ReaderAccess access(*context);
        // eReaderTypeNone works as the wildcard: with it each open reader is taken, with another
        // number only contexts whose m_nReaderId equals it.
        const bool selected = readerType == eReaderTypeNone || readerType == context->m_nReaderId;
        if (!selected || !access->IsCtApiOpen()) {
            Log("INFO: Skip reader <" + std::to_string(context->m_nReaderId) + skipEnd);
            continue;
        }
        if (act(*context, *access)) ++count;
    }
    return count;
}

// Sends the timeout to the selected open readers and stores nothing itself. One reader that
// accepts it is enough for kDone, even if others refuse.
DWORD CCtInfoMgr::SetDisplayTimeout(std::string& text) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    const int readerType = xml.GetChildInt("READER_TYPE");
    const int timeout = xml.GetChildInt("DISPLAY_TIMEOUT");
    Log("INFO: CARDSVC_XML_REQ_SET_DISPLAY_TIMEOUT");
    Log("INFO:  - ReaderId: <" + std::to_string(readerType) + ">");
    Log("INFO:  - Timeout:  <" + std::to_string(timeout) + "> sec");
    // Capturing by reference is fine here because the walk calls the lambda before it returns.
    const int count = ForSelectedOpenReaders(readerType, ">", [&](CPcScReaderContext& context, IReaderAccess& access) {
        if (access.SetDisplayTimeout(static_cast<DWORD>(timeout))) {
            Log("INFO: Display timeout set for reader <" + std::to_string(context.m_nReaderId) + ">");
            return true;
        }
        Log("INFO: CARDSVC_XML_REQ_SET_DISPLAY_TIMEOUT can't set display timeout for reader <" +
            std::to_string(context.m_nReaderId) + ">");
        return false;
    });
    Log("INFO: Display timeout set for " + std::to_string(count) + " readers");
    return count != 0 ? kDone : kNoReader;
}

DWORD CCtInfoMgr::SetReaderBuzzer(std::string& text) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log("INFO: ##Error No CARDSVC_XML_REQ_SET_READER_BUZZER Tag");
        return kInvalidParameter;
    }
    const int readerType = xml.GetChildInt("READER_TYPE");
    const int buzzer = xml.GetChildInt("BUZZER");
    Log("INFO: CARDSVC_XML_REQ_SET_READER_BUZZER");
    Log("INFO:  - ReaderId: <" + std::to_string(readerType) + ">");
    Log("INFO:  - Buzzer:   <" + std::to_string(buzzer) + ">");
    const int count = ForSelectedOpenReaders(readerType, ", >", [&](CPcScReaderContext& context, IReaderAccess& access) {
        // Only the low byte of the requested number is sent: 1 goes out as 0x01, and 300 as 0x2C.
        const BYTE input[] = {0x01, 0x00, 0x00, 0x01, 0x31, 0x00, static_cast<BYTE>(buzzer & 0xFF)};
        CMemBlock output;
        // A result other than 0 leaves the reader out of the count, and no line is logged for it.
        if (access.ReaderEscape(0x31307C, CMemBlock(input, sizeof input), output) != 0) return false;
        Log("INFO: buzzer set for reader <" + std::to_string(context.m_nReaderId) + ">");
        return true;
    });
    Log("INFO: buzzer set for " + std::to_string(count) + " readers");
    return count != 0 ? kDone : kNoReader;
}

// Checks the reader now and sends the command from a background thread, so the request returns
// without waiting for the reader. kDone therefore means that the thread was started; how the
// command ended is not reported to the caller.
DWORD CCtInfoMgr::ShowAuth(std::string& text) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    const ReaderId id = xml.GetChildInt("READER_TYPE");
    Log("INFO: CARDSVC_XML_REQ_SHOW_AUTH");
    Log("INFO:  - Reader: <" + std::to_string(id) + ">");
    if (m_pThreads == nullptr) return kNoReader;
    // Read before the lookup below. If a reset falls anywhere between this line and the thread's
    // own lookup, the numbers differ and the thread does nothing.
    const DWORD generation = m_pThreads->GetGeneration();
    {
        // This block ends before the thread is started, so the request does not hold the contexts
        // while the thread asks for them. The pointer found here is not passed on; the thread
        // looks the reader up again by id.
        auto use = m_pThreads->UseContexts();
        CPcScReaderContext* context = m_pThreads->FindContextByReaderId(id);
        if (context == nullptr || !ReaderAccess(*context)->IsCtApiOpen()) return kNoReader;
    }
    // Held through the clean-up and the push_back, so requests running at the same time cannot
    // change the list under each other.
    std::lock_guard lock(m_authLock);
    // Threads that ended are joined before a new one starts.
    for (auto it = m_authThreads.begin(); it != m_authThreads.end();) {
        // The flag is the last thing a thread sets, so joining here returns almost at once. A
        // thread still busy with its reader is left for a later request or for
        // JoinShowAuthThreads.
        if (it->done->load()) {
            it->thread.join();
            it = m_authThreads.erase(it);
        } else {
            ++it;
        }
    }
    // Shared between the thread and its list entry, because the thread may still be running when
    // this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, id, generation, done] {
        // An exception that leaves a thread's function ends the whole program, so it is swallowed
        // here. That also makes sure the flag is set below and the thread can be collected.
        try {
            auto use = m_pThreads->UseContexts();
            // A reset since the request destroyed the context it found.
            CPcScReaderContext* context =
                m_pThreads->GetGeneration() == generation ? m_pThreads->FindContextByReaderId(id) : nullptr;
            if (context != nullptr) ShowAuthThread(context);
        } catch (...) {
        }
        done->store(true);
    });
    // A thread must get into the list, since only listed threads are joined.
    m_authThreads.push_back({std::move(thread), done});
    return kDone;
}

// Runs on the background thread with the contexts held by its caller, so `context` stays usable
// for the length of the call.
void CCtInfoMgr::ShowAuthThread(CPcScReaderContext* context) {
    ReaderAccess access(*context);
    const BYTE command[] = {0xFF, 0x80, 0x03, 0x00, 0x00};
    BYTE dad = 1;
    BYTE sad = 2;
    CMemBlock answer;
    // Success is 0 and is logged; another result leaves no trace here, as the request was answered
    // long before.
    if (access->Data(dad, sad, CMemBlock(command, sizeof command), answer, 255) == 0)
        Log("INFO: Reader Auth shown for reader <" + std::to_string(context->m_nReaderId) + ">");
}

// Moves the list out under the lock and joins outside it, so a ShowAuth call is not blocked while
// a reader is slow. A thread added after the swap is not covered by this call. Calling it twice is
// harmless because the second call finds the list empty.
void CCtInfoMgr::JoinShowAuthThreads() {
    std::list<AuthThread> threads;
    {
        std::lock_guard lock(m_authLock);
        threads.swap(m_authThreads);
    }
    for (auto& entry : threads) entry.thread.join();
}

// Passes the number of seconds to the hook and stores nothing itself. Without a hook the request
// still answers kDone, and the text is left unchanged.
DWORD CCtInfoMgr::SetChRestart(std::string& text) {
    CXmlFile xml(text);
    if (!FindParameter(xml)) {
        Log(kNoParameter);
        return kInvalidParameter;
    }
    const int seconds = xml.GetChildInt("CH_RESTART");
    if (m_hooks.setCallingHomeInterval) m_hooks.setCallingHomeInterval(static_cast<DWORD>(seconds));
    return kDone;
}
