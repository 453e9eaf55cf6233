// The single control requests of CPcScReaderMgr: the shared CT-API binding under its lock, the
// request bodies, and the reading of the small answers.
#include "common/cardaccess/pcsc_reader_mgr.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/cardaccess/ctapi_dll.h"
#include "common/data/file_access.h"
#include "common/data/hex_text.h"
#include "common/data/xml_file.h"
#include "platform/base/clock.h"

namespace {

// The process's one binding and its lock: made on first use and kept until the process ends
// (never destroyed, so no request can meet a binding that static destruction already took).
struct SharedBinding {
    // Guards the three members below. It is not recursive, so code holding it must not call a
    // function that sends a request.
    std::mutex mutex;
    CCtapiDll dll;
    std::string libraryName = "ctcore32.dll";
    CPcScReaderMgr::MessagePump pump = nullptr;
};

SharedBinding& Shared() {
    static SharedBinding shared;
    return shared;
}

// A request body: PARAMETER with one child per argument.
std::string ParamBody(std::initializer_list<std::pair<const char*, std::string>> children) {
    // The pair HW_STR and "TRXK" gives a PARAMETER element with one child HW_STR holding TRXK.
    // Children keep the order of the list.
    CXmlFile xml;
    xml.AddElem("PARAMETER");
    for (const auto& [name, value] : children) xml.AddChildElem(name, value);
    return xml.GetDocument();
}

std::string Number(int value) { return std::to_string(value); }

// Runs a request function and turns anything it raises into the fallback: none of the client's
// functions throws.
template <typename Result, typename Fn>
Result Guarded(Result fallback, Fn&& fn) {
    try {
        // The function's result is converted to Result here, inside the try block, so an exception
        // from that conversion is caught as well.
        return fn();
    } catch (...) {
        return fallback;
    }
}

// Sends the hardware id and reads one number from the SYS_CONFIG answer. A result of 0 may be a
// stored level or a failure; callers cannot tell which.
int GetLevel(const char* request, const char* element, const std::string& hardwareId) {
    return Guarded(0, [&] {
        std::string text = ParamBody({{"HW_STR", hardwareId}});
        // The same string carries the body out and the answer back, so after this call the request
        // text is gone.
        if (!CPcScReaderMgr::InfoRequest(request, text)) return 0;
        CXmlFile xml(text);
        return xml.FindElem("SYS_CONFIG") ? xml.GetChildInt(element) : 0;
    });
}

// Takes the body by value because InfoRequest overwrites it with the answer, which is dropped
// here. The caller's text stays fit for sending again.
BOOL SendBody(const char* request, std::string body) {
    return Guarded<BOOL>(FALSE, [&] { return CPcScReaderMgr::InfoRequest(request, body); });
}

}  // namespace

std::string CPcScReaderMgr::SetLibraryName(const std::string& name) {
    // Waits for a running request to end; the next one passes the new name to Load.
    std::lock_guard lock(Shared().mutex);
    return std::exchange(Shared().libraryName, name);
}

CPcScReaderMgr::MessagePump CPcScReaderMgr::SetMessagePump(MessagePump pump) {
    std::lock_guard lock(Shared().mutex);
    return std::exchange(Shared().pump, pump);
}

CPcScReaderMgr::~CPcScReaderMgr() {
    MessagePump pump;
    {
        std::lock_guard lock(Shared().mutex);
        // Only the pointer is copied under the lock. The pump runs arbitrary window handlers, and
        // one that sends a request would block forever on a mutex this thread already held.
        pump = Shared().pump;
    }
    // Lets the user interface breathe while the service finishes what it was doing.
    for (int i = 0; i < kPumpRounds; ++i) {
        if (pump != nullptr) pump();
        Sleep(kPumpSleepMs);
    }
    // Taking the lock again keeps the unloading from falling into another thread's request. The
    // binding is shared by all managers, and a later request simply loads it again.
    std::lock_guard lock(Shared().mutex);
    Shared().dll.Unload();
}

BOOL CPcScReaderMgr::InfoRequest(const char* request, std::string& text) {
    if (request == nullptr) return FALSE;
    // The body and its terminating zero must fit; a cut body would be a different request.
    if (text.size() >= kInfoBufferSize) return FALSE;
    try {
        // Held through the whole call into the library, so requests from all threads run one after
        // another and a slow answer delays the others.
        std::lock_guard lock(Shared().mutex);
        SharedBinding& shared = Shared();
        if (!shared.dll.Load(shared.libraryName.c_str(), FALSE)) return FALSE;
        // The zero fill terminates the body: at most 63999 bytes are copied, which leaves at least
        // one zero behind them.
        std::vector<char> buffer(kInfoBufferSize, '\0');
        std::memcpy(buffer.data(), text.data(), text.size());
        // Info takes a writable name, so the constant request text is copied first.
        std::string name(request);
        BOOL result = shared.dll.Info(name.data(), buffer.data());
        // The answer ends at its zero; a library that fills the whole buffer gets no further.
        text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        return result;
    } catch (...) {
        return FALSE;
    }
}

BOOL CPcScReaderMgr::SendParamText(const char* request, const char* element, const std::string& text) {
    // The outer guard is needed although SendBody has its own: ParamBody runs before SendBody is
    // entered, and its exceptions would otherwise escape. The setters below are built the same
    // way.
    return Guarded<BOOL>(FALSE, [&] { return SendBody(request, ParamBody({{element, text}})); });
}

BOOL CPcScReaderMgr::SendParamInt(const char* request, const char* element, int value) {
    return SendParamText(request, element, Number(value));
}

int CPcScReaderMgr::GetDisplayBacklight(const std::string& hardwareId) {
    return GetLevel("CT_GET_DISPLAY_BACKLIGHT", "DISPLAY_BACKLIGHT", hardwareId);
}

int CPcScReaderMgr::GetDisplayContrast(const std::string& hardwareId) {
    return GetLevel("CT_GET_DISPLAY_CONTRAST", "DISPLAY_CONTRAST", hardwareId);
}

BOOL CPcScReaderMgr::SetDisplayBacklight(const std::string& hardwareId, int level) {
    return Guarded<BOOL>(FALSE, [&] {
        return SendBody("CT_SET_DISPLAY_BACKLIGHT",
                        ParamBody({{"HW_STR", hardwareId}, {"DISPLAY_BACKLIGHT", Number(level)}}));
    });
}

BOOL CPcScReaderMgr::SetDisplayContrast(const std::string& hardwareId, int level) {
    return Guarded<BOOL>(FALSE, [&] {
        return SendBody("CT_SET_DISPLAY_CONTRAST",
                        ParamBody({{"HW_STR", hardwareId}, {"DISPLAY_CONTRAST", Number(level)}}));
    });
}

BOOL CPcScReaderMgr::SetReaderBuzzer(ReaderId id, int value) {
    return Guarded<BOOL>(FALSE, [&] {
        return SendBody("SET_PARAM_READER_BUZZER",
                        ParamBody({{"READER_TYPE", Number(id)}, {"BUZZER", Number(value)}}));
    });
}

BOOL CPcScReaderMgr::SetDisplayTimeout(ReaderId id, int seconds) {
    return Guarded<BOOL>(FALSE, [&] {
        return SendBody("SET_PARAM_DISPLAY_TIMEOUT",
                        ParamBody({{"READER_TYPE", Number(id)}, {"DISPLAY_TIMEOUT", Number(seconds)}}));
    });
}

BOOL CPcScReaderMgr::ShowAuth(ReaderId id) { return SendParamInt("CT_SHOW_AUTH", "READER_TYPE", id); }

BOOL CPcScReaderMgr::SetKeyEvent(int value) {
    return SendParamInt("SET_PARAM_KEY_EVENT", "KEY_EVENT", value);
}

BOOL CPcScReaderMgr::SetLangId(const std::string& langId) {
    return SendParamText("SET_PARAM_LANG_ID", "LANG_ID", langId);
}

BOOL CPcScReaderMgr::SetOptBlind(int value) {
    return SendParamInt("SET_PARAM_OPT_BLIND", "OPT_BLIND", value);
}

BOOL CPcScReaderMgr::SetOptCtxReaderNames(int value) {
    return SendParamInt("SET_PARAM_OPT_CTX_READER_NAMES", "OPT_CTX_READER_NAMES", value);
}

BOOL CPcScReaderMgr::SetDimDesktop(int value) {
    return SendParamInt("SET_PARAM_DIM_DESKTOP", "DIM_DESKTOP", value);
}

BOOL CPcScReaderMgr::SetOptFriendlyReaderNames(int value) {
    return SendParamInt("SET_PARAM_OPT_FRIENDLY_READER_NAMES", "OPT_FRIENDLY_READER_NAMES", value);
}

BOOL CPcScReaderMgr::SetSupportPcSc(int value) {
    return SendParamInt("SET_PARAM_OPT_SUPPORT_PCSC", "SUPPORT_PCSC", value);
}

BOOL CPcScReaderMgr::EnableScPnp(int value) { return SendParamInt("ENABLE_SC_PNP", "WIN_ENABLE_PNP", value); }

BOOL CPcScReaderMgr::SuspendCt(ReaderId id, BOOL suspend) {
    return Guarded<BOOL>(FALSE, [&] {
        CXmlFile xml;
        // Here READER_TYPE is the root element and holds the id itself, without the PARAMETER
        // wrapper of the other requests.
        xml.AddElem("READER_TYPE", Number(id));
        const std::string body = xml.GetDocument();
        if (!suspend) return SendBody("CT_RESUME", body);
        // Five attempts have four pauses between them, so a refusal throughout costs 4 s of sleep
        // plus the time the service takes for each answer. The caller is blocked meanwhile, but
        // the lock is free during the pauses.
        for (int attempt = 1; attempt <= kSuspendAttempts; ++attempt) {
            if (SendBody("CT_SUSPEND", body)) return TRUE;
            if (attempt < kSuspendAttempts) Sleep(kSuspendPauseMs);
        }
        return FALSE;
    });
}

BOOL CPcScReaderMgr::ShowPvTestDialog(std::string* notShown, std::string* notShownKind) {
    return Guarded<BOOL>(FALSE, [&] {
        std::string text;
        // Cleared before the request, so a reason from an earlier call cannot be taken for this
        // one's when the request fails.
        if (notShown != nullptr) notShown->clear();
        if (notShownKind != nullptr) notShownKind->clear();
        if (!InfoRequest("SHOW_PV_TEST_DLG", text)) return FALSE;
        CXmlFile answer(text);
        // An answer without this element carries no reason; the request still counts as successful
        // and both texts stay empty.
        if (!answer.FindElem("SHOW_PV_TEST_DLG")) return TRUE;
        if (notShown != nullptr) *notShown = answer.GetChildText("NOT_SHOWN");
        if (notShownKind != nullptr) *notShownKind = answer.GetChildText("NOT_SHOWN_KIND");
        return TRUE;
    });
}

BOOL CPcScReaderMgr::RestartVirtualSerialPort() { return SendBody("VIRT_SER_PORT_RESTART", {}); }

std::string CPcScReaderMgr::GetPnpId() {
    return Guarded<std::string>({}, [] {
        std::string text;
        // A failed request and an answer without CONNECTED_READERS both give the empty text.
        if (!InfoRequest("GET_PNP_ID", text)) return std::string();
        CXmlFile xml(text);
        return xml.FindElem("CONNECTED_READERS") ? xml.GetAttrib("PNP") : std::string();
    });
}

// Sends a full GET_PNP_ID request on each call, as nothing is cached; a caller that also needs the
// id should call GetPnpId once and test the text.
BOOL CPcScReaderMgr::IsPnpIdAvailable() { return GetPnpId().empty() ? FALSE : TRUE; }

BOOL CPcScReaderMgr::GetSysConfig(CPcScSysConfig& config, const char* filePath, std::string* answer) {
    if (answer != nullptr) answer->clear();
    return Guarded<BOOL>(FALSE, [&] {
        std::string text;
        if (!InfoRequest("GET_SYS_CONFIG", text)) return FALSE;
        // Handed over before the parsing, so the caller sees the raw answer even if it has no
        // SYS_CONFIG; the record then keeps its former values.
        if (answer != nullptr) *answer = text;
        BOOL result = FALSE;
        CXmlFile xml(text);
        if (xml.FindElem("SYS_CONFIG")) {
            config.m_nDimDesktop = xml.GetChildInt("DIM_DESKTOP");
            config.m_strLangId = xml.GetChildText("LANG_ID");
            config.m_nKeyEvent = xml.GetChildInt("KEY_EVENT");
            config.m_nOptBlind = xml.GetChildInt("OPT_BLIND");
            config.m_nFlagVinta = xml.GetChildInt("FLAG_VINTA");
            config.m_nOptTcos = xml.GetChildInt("OPT_TCOS");
            config.m_nOptCtxReaderNames = xml.GetChildInt("OPT_CTX_READER_NAMES");
            // The doubled C belongs to the element name being looked up, as in PROCCESS below; a
            // corrected spelling would no longer match it.
            config.m_nOptNoProcessList = xml.GetChildInt("OPT_NO_PROCCESS_LIST");
            config.m_nOptMapAtr = xml.GetChildInt("OPT_MAP_ATR");
            config.m_nWtsComPort = xml.GetChildInt("WTS_COM_PORT");
            config.m_nWtsComPortActive = xml.GetChildInt("WTS_COM_PORT_ACTIVE");
            config.m_nSupportPcSc = xml.GetChildInt("SUPPORT_PCSC");
            config.m_nWinEnableScPnp = xml.GetChildInt("WIN_ENABLE_SC_PNP");
            config.m_strClientOs = xml.GetChildText("CLIENT_OS");
            config.m_strClientName = xml.GetChildText("CLIENT_NAME");
            config.m_clientSuVersion.Parse(xml.GetChildText("CLIENT_SU_VERSION"));
            result = TRUE;
        }
        if (filePath != nullptr) {
            DWORD error = 0;
            // A written file turns the result TRUE even without SYS_CONFIG, so with a path given
            // TRUE does not prove that the record was filled. A failed write leaves the result as
            // the parsing set it.
            if (data_files::Write(filePath, 0, text.data(), text.size(), true, error)) result = TRUE;
        }
        return result;
    });
}

BOOL CPcScReaderMgr::GetWinscardProcessList(std::vector<CPcScProcessEntry>& entries, DWORD& count) {
    return Guarded<BOOL>(FALSE, [&] {
        std::string text;
        if (!InfoRequest("GET_WINSCARD_PROCESS_LIST", text)) return FALSE;
        CXmlFile xml(text);
        // Without a process list neither the entries nor the count are touched, though the result
        // is TRUE. Callers should start with an empty vector to notice this.
        if (!xml.FindElem("SYS_CONFIG") || !xml.FindChildElem("WINSCARD_LOADED")) return TRUE;
        // Makes WINSCARD_LOADED the current element, so that the search below runs over its
        // PROCCESS children.
        xml.IntoElem();
        entries.clear();
        // The capacity is tested before the next element is sought: with a count of 3 and five
        // processes listed, three entries are kept and the count stays 3; with one listed it
        // becomes 1.
        while (entries.size() < count && xml.FindChildElem("PROCCESS")) {
            CPcScProcessEntry entry;
            entry.m_strExe = xml.GetChildAttrib("EXE");
            entry.m_nPid = static_cast<DWORD>(DecimalTextToInt(xml.GetChildAttrib("PID")));
            entries.push_back(std::move(entry));
        }
        count = static_cast<DWORD>(entries.size());
        return TRUE;
    });
}

SYSTEMTIME CPcScReaderMgr::ParseDate(const std::string& text) {
    using namespace std::chrono;
    // Zeroed, so the time fields stay at midnight.
    SYSTEMTIME date{};
    year_month_day day{year{1990}, month{1}, std::chrono::day{1}};
    // Eight characters keep substr(6) within the text; on a shorter one it could throw.
    if (text.size() >= 8 && text.find_first_not_of("0123456789.") == std::string::npos) {
        // Fields sit at fixed offsets: in "24.12.2023" the year is read from "2023", the month
        // from "12.2023" and the day from the whole text. This relies on the number reading
        // stopping at the dot, and on two digits each for day and month.
        year_month_day parsed{year{DecimalTextToInt(text.substr(6))},
                              month{static_cast<unsigned>(DecimalTextToInt(text.substr(3)))},
                              std::chrono::day{static_cast<unsigned>(DecimalTextToInt(text))}};
        // "31.02.2024" passes the character test but is no calendar day, so the default of 1
        // January 1990 stays.
        if (parsed.ok()) day = parsed;
    }
    date.wYear = static_cast<WORD>(static_cast<int>(day.year()));
    date.wMonth = static_cast<WORD>(static_cast<unsigned>(day.month()));
    date.wDay = static_cast<WORD>(static_cast<unsigned>(day.day()));
    // c_encoding counts from Sunday as 0, just as SYSTEMTIME does: 24.12.2023 gives 0, and the
    // default date, a Monday, gives 1.
    date.wDayOfWeek = static_cast<WORD>(weekday{sys_days{day}}.c_encoding());
    return date;
}
