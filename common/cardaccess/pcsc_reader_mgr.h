// CPcScReaderMgr: the client of the PC/SC service's control requests. Static functions send the
// single requests through CT_info of the outside CT-API library (one shared binding and one lock
// per process); a manager object fills a table of CPcScReaderObj from the service's reader list
// and can store the readers' identification in the registry. It never serves requests itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/pcsc_reader_obj.h"
#include "common/cardaccess/pcsc_sys_config.h"
#include "common/cardaccess/reader_ids.h"
#include "platform/base/local_time.h"
#include "platform/base/win_types.h"

class CPcScReaderMgr {
public:
    static constexpr DWORD kMaxReaders = 200;
    // The text buffer handed to CT_info: the request body in, the answer out.
    static constexpr size_t kInfoBufferSize = 64000;
    // CT_SUSPEND is sent this often, this far apart, until the service accepts it. The service
    // itself waits up to 5 s for the reader to close before it refuses.
    static constexpr int kSuspendAttempts = 5;
    static constexpr DWORD kSuspendPauseMs = 1000;
    // Rounds of window messages (each followed by a short sleep) run when a manager goes.
    static constexpr int kPumpRounds = 10;
    static constexpr DWORD kPumpSleepMs = 5;

    CPcScReaderMgr() = default;
    virtual ~CPcScReaderMgr();
    CPcScReaderMgr(const CPcScReaderMgr&) = delete;
    CPcScReaderMgr& operator=(const CPcScReaderMgr&) = delete;

    // --- Single requests ---
    // One control request: binds the library anew, hands CT_info the name and a 64000-byte
    // buffer holding `text`, and replaces `text` by what the buffer holds afterwards. TRUE when
    // CT_info returned 0; FALSE when the library cannot be bound, the body does not fit the
    // buffer, or CT_info raised an exception (the text then stays as it was).
    static BOOL InfoRequest(const char* request, std::string& text);
    static BOOL SendParamText(const char* request, const char* element, const std::string& text);
    static BOOL SendParamInt(const char* request, const char* element, int value);

    // The stored level of a hardware id; 0 when the request fails.
    static int GetDisplayBacklight(const std::string& hardwareId);
    static int GetDisplayContrast(const std::string& hardwareId);
    static BOOL SetDisplayBacklight(const std::string& hardwareId, int level);
    static BOOL SetDisplayContrast(const std::string& hardwareId, int level);
    static BOOL SetReaderBuzzer(ReaderId id, int value);
    static BOOL SetDisplayTimeout(ReaderId id, int seconds);
    static BOOL ShowAuth(ReaderId id);
    static BOOL SetKeyEvent(int value);
    static BOOL SetLangId(const std::string& langId);
    static BOOL SetOptBlind(int value);
    static BOOL SetOptCtxReaderNames(int value);
    static BOOL SetDimDesktop(int value);
    static BOOL SetOptFriendlyReaderNames(int value);
    static BOOL SetSupportPcSc(int value);
    static BOOL EnableScPnp(int value);
    // Suspend: CT_SUSPEND until accepted (bounded); resume: CT_RESUME once.
    static BOOL SuspendCt(ReaderId id, BOOL suspend);
    // The PIN test on the console user's screen; with `notShown`, why the service could not show
    // it (empty when it was shown), in the service's words; with `notShownKind`, the kind of that
    // reason (NO_CONSOLE_USER, NO_DISPLAY, CONSOLE_USER_ROOT, NOT_STARTED, NO_SCREEN,
    // ENDED_AT_ONCE), which a window says in its own language.
    static BOOL ShowPvTestDialog(std::string* notShown = nullptr, std::string* notShownKind = nullptr);
    static BOOL RestartVirtualSerialPort();
    // The PNP attribute of GET_PNP_ID; empty when the service does not answer.
    static std::string GetPnpId();
    static BOOL IsPnpIdAvailable();
    // Fills the record from SYS_CONFIG (TRUE). With a file path the raw answer is also written
    // there, and a written file makes the result TRUE; with `answer` the raw answer comes back there
    // (empty when none came).
    static BOOL GetSysConfig(CPcScSysConfig& config, const char* filePath = nullptr, std::string* answer = nullptr);
    // `count` is the capacity in and the entries read out (unchanged when the answer has no
    // process list). TRUE whenever the request succeeded.
    static BOOL GetWinscardProcessList(std::vector<CPcScProcessEntry>& entries, DWORD& count);

    // --- The reader table ---
    // Empties the table, asks for the reader list, then for each listed reader its full record;
    // keeps the readers whose CONNECTED value has a bit of the mask. Returns the PnP id.
    std::string Setup(BOOL dropLowModules, BOOL saveStatusFiles, LONG connectedMask);
    void Clear();
    DWORD GetCount() const { return static_cast<DWORD>(m_readers.size()); }
    // Null for an index at or beyond the count.
    CPcScReaderObj* GetAt(DWORD index) const;
    CPcScReaderObj* GetReader(DWORD index) const { return GetAt(index); }
    CPcScReaderObj* FindReader(ReaderId id) const;
    // The version, ID and hardware bytes of every reader into the reader configuration; 1.
    BOOL StoreReaderInfo();
    const std::string& GetPnpIdText() const { return m_strPnpId; }
    const std::string& GetListAnswer() const { return m_strListAnswer; }
    const std::string& GetReaderAnswer() const { return m_strReaderAnswer; }

    // Each on a temporary manager with Setup(1, 0, 2).
    static BOOL RefreshReaderRegistry();
    static int CountReadersOfClass(int modelClass);
    static std::string GetReaderName(ReaderId id);

    // dd.mm.yyyy at 00:00:00; 1990-01-01 for a shorter text, one with other characters than
    // digits and ".", or one that names no calendar day.
    static SYSTEMTIME ParseDate(const std::string& text);

    // The library the requests go through, "ctcore32.dll" unless set otherwise (tests bind a
    // scripted library). Returns the former name.
    static std::string SetLibraryName(const std::string& name);
    // What runs the calling thread's window messages while a manager goes (none until a user
    // interface installs one). Returns the former one.
    using MessagePump = void (*)();
    static MessagePump SetMessagePump(MessagePump pump);

private:
    void ReadReaderAnswer(const std::string& answer, BOOL dropLowModules, BOOL saveStatusFiles,
                          LONG connectedMask);

    std::vector<std::unique_ptr<CPcScReaderObj>> m_readers;
    std::string m_strPnpId;
    std::string m_strListAnswer;
    std::string m_strReaderAnswer;
};
