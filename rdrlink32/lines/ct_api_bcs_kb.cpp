/*
 * Runs a card reader behind a second CT-API library that is loaded by name. OpenDevice loads and
 * initialises that library before it starts the card monitor, and CloseDevice undoes this in
 * reverse. Requests first meet the local answers of ProcessInternalReader and otherwise go on to
 * the base class. TransmitRequest and TransmitRaw both end in DoCtIo, with the number of attempts
 * taken from AttemptsFor. FixRequest prepares a changed command that the following TransmitRequest
 * sends in place of the request's own.
 */
#include "rdrlink32/lines/ct_api_bcs_kb.h"

#include <cstring>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/data/file_version_info.h"
#include "common/system/create_debug_output.h"
#include "common/system/debug_output.h"
#include "common/system/os_type_info.h"
#include "common/system/registry_values.h"
#include "platform/base/library.h"
#include "platform/base/clock.h"
#include "rdrlink32/lines/kb_card_monitor.h"
#include "common/cardaccess/pin_mask.h"
#include "rdrlink32/terminal/rdr_log.h"

using registry_values::Root;

namespace {

std::string Num(long value) { return std::to_string(value); }

// This library's file version: major, minor, build, and the minor again, each its low byte.
void OwnVersion(std::vector<BYTE>& record) {
    CFileVersionInfo info;
    VS_FIXEDFILEINFO fixed;
    // The function's own address selects the module that contains this code, not the executable of
    // the host process. Without version data the record keeps the caller's bytes, which are zeros
    // in VersionRecord.
    if (!info.Load(platform::ModuleFileOfAddress(reinterpret_cast<const void*>(&OwnVersion))) ||
        !info.GetFixedInfo(fixed))
        return;
    // Each half of the version is cut to a byte: 0x00020005 gives 2 and 5, but a part of 300 would
    // be stored as 44.
    record[0] = static_cast<BYTE>(fixed.dwFileVersionMS >> 16);
    record[1] = static_cast<BYTE>(fixed.dwFileVersionMS);
    record[2] = static_cast<BYTE>(fixed.dwFileVersionLS >> 16);
    record[3] = static_cast<BYTE>(fixed.dwFileVersionMS);
}

}  // namespace

CCtApiBcsKb::CCtApiBcsKb() : CCtApiTcos(eReaderTypeKb) {
    try {
        channel_ = CreateDebugOutput(CReaderPortMgr::kProductKey, "CARDSVC KB");
    } catch (...) {
    }
    // A debug channel that cannot be created does not stop the construction; the dummy takes its
    // place, so the Log calls below have a target.
    if (!channel_) channel_ = std::make_unique<CDebugOutputDummy>();
    SetDebugOutput(channel_.get());
    Log(std::string(79, '-'));
    Log("Kavira Extended CTAPI (KB)");
    Log("  (RELEASE)");
    Log(std::string("Datum: ") + __DATE__ + " " + __TIME__);
    Log(PlatformLine(COsTypeInfo::GetOsType(), COsTypeInfo::GetOsType() == OS_WIN7 ? "Windows 7" : "unbekannt"));
    // The base made the three events (init-ok set) and the three mutexes with the keyboard names.
    Log("Konstruiere CTAPI Objekt: " + EventCreationText());
    // The value is kept as read, 3 if there is none; AttemptsFor applies the limits at each
    // request.
    retry_ = registry_values::GetDword(Root::Machine, kLineKey, "Retry", 3);
}

CCtApiBcsKb::~CCtApiBcsKb() {
    try {
        // The monitor's thread calls into this object, so it is stopped while the members it uses
        // still exist.
        CKbCardMonitor::Instance().Stop(this);
        if (library_.IsLoaded()) {
            library_.Close();
            library_.Unload();
        }
    } catch (...) {
    }
    // The base class part outlives channel_, so its pointer is taken away before the channel is
    // closed and destroyed.
    SetDebugOutput(nullptr);
    try {
        if (channel_) channel_->Close();
    } catch (...) {
    }
}

void CCtApiBcsKb::CardStatusChanged(int inserted) {
    std::lock_guard lock(stateMutex_);
    CCtApiTcos::CardStatusChanged(inserted);
}

bool CCtApiBcsKb::IsBareLibraryName(const std::string& name) {
    // The test for ".." applies anywhere in the name, so even "a..b.dll" is refused; "C:x.dll"
    // fails on the colon.
    return !name.empty() && name.find_first_of("/\\:") == std::string::npos && name.find("..") == std::string::npos;
}

DWORD CCtApiBcsKb::AttemptsFor(int commandId, const BYTE* command, WORD lenc, DWORD retry) {
    // A PIN entry asked again, a verification counted twice or a write done twice would change
    // something: only requests that change nothing are repeated.
    if (CarriesPinData(command, lenc)) return 1;
    switch (commandId) {
        case eCmdGetStatus:
        case eCmdPropGetAllVersions:
        case eCmdSelectFile:
        case eCmdReadBinary:
            // Zero is raised to 1 because DoCtIo with no attempts would return ERR_HTSI without
            // sending anything; 3 stays 3 and 50 becomes 10.
            return retry == 0 ? 1 : retry > kMaxAttempts ? kMaxAttempts : retry;
        default:
            return 1;
    }
}

signed char CCtApiBcsKb::DoCtIo(WORD ctn, BYTE& dad, BYTE& sad, const BYTE* command, WORD lenc, BYTE* response,
                                WORD& lenr, DWORD attempts) {
    PFN_CT_DATA data = library_.GetDataEntry();
    if (data == nullptr) {
        lenr = 0;
        return ERR_HTSI;
    }
    const WORD room = lenr;
    const BYTE firstDad = dad, firstSad = sad;
    // The second library gets a writable copy, so the caller's command cannot be altered by it.
    std::vector<BYTE> copy(command, command + lenc);
    signed char result = ERR_HTSI;
    for (DWORD i = 1; i <= attempts; ++i) {
        // The call can overwrite both addresses and the length, so every attempt starts from the
        // caller's values. Otherwise a failed call that left lenr at 0 would give the next one no
        // room for its answer.
        dad = firstDad;
        sad = firstSad;
        lenr = room;
        Log("CT_DATA - START (" + Num(static_cast<long>(GetTickCount())) + ")");
        result = data(ctn, &dad, &sad, lenc, copy.data(), &lenr, response);
        Log("CT_DATA - STOP (" + Num(static_cast<long>(GetTickCount())) + ")");
        if (result == CT_OK) {
            if (i > 1) Log("## Versuch <" + Num(static_cast<long>(i)) + ">  ist OK");
            break;
        }
        Log("## Warnung I/O gescheitert Ret: <" + Num(result) + "> Versuch: " + Num(static_cast<long>(i)));
    }
    // After a failure the length is 0, so that leftovers in the response buffer do not pass for an
    // answer.
    if (result != CT_OK) lenr = 0;
    return result;
}

void CCtApiBcsKb::TransmitRequest(CCtRequestObj& request) {
    // The changed copy counts only for the request it was made from, recognised by its address;
    // any other request sends its own command.
    const bool fixed = fixedFor_ == &request;
    const BYTE* command = fixed ? fixed_.data() : request.GetCommand();
    const WORD lenc = fixed ? static_cast<WORD>(fixed_.size()) : request.GetCommandLength();
    const DWORD attempts = AttemptsFor(request.ClassifyCommand(), command, lenc, retry_);
    request.RestoreResponseLength();
    BYTE dad = request.GetDad(), sad = request.GetSad();
    WORD length = request.GetBufferSize();
    const signed char result =
        DoCtIo(request.GetCtn(), dad, sad, command, lenc, request.GetResponse(), length, attempts);
    // The copy serves one exchange. If the pointer stayed, a later request object at the same
    // address would be sent with the old command.
    fixedFor_ = nullptr;
    fixed_.clear();
    request.CompleteExchange(result, length, dad, sad);
    Log("CCtApiBcsKb::DoCtIo (1) - Stop OK: " + Num(result == CT_OK ? 1 : 0));
}

signed char CCtApiBcsKb::TransmitRaw(BYTE dad, BYTE sad, const BYTE* command, WORD lenc, BYTE* response,
                                     WORD& lenr) {
    Log("CCtApiBcsKb::DoCtIo(0) - Start");
    std::vector<BYTE> copy(command, command + lenc), buffer(lenr);
    // The probe exists only to classify the command; the exchange below uses the caller's own
    // buffers.
    CCtRequestObj probe(GetCtn(), dad, copy, buffer);
    const DWORD attempts = AttemptsFor(probe.ClassifyCommand(), command, lenc, retry_);
    const signed char result = DoCtIo(GetCtn(), dad, sad, command, lenc, response, lenr, attempts);
    Log("CCtApiBcsKb::DoCtIo (0) - Stop OK: " + Num(result == CT_OK ? 1 : 0));
    return result;
}

BOOL CCtApiBcsKb::FixRequest(CCtRequestObj& request) {
    const CCtTLV* timeout = request.FindDataObject(0x80);
    if (timeout == nullptr || timeout->GetLength() < 1 || timeout->FirstByte(0) < 16) return FALSE;
    // The caller's command stays as it is: the keyboard reader gets a copy.
    const BYTE* command = request.GetCommand();
    // The offset carries the value's place over to the copy. In 20 18 01 00 0F 52 07 01 06 00 20
    // 00 81 00 80 01 1E F0 01 00 the value of tag 80 is at offset 16, so that byte goes from 30 to
    // 50. A value outside the command's bytes leaves the request unchanged.
    const std::ptrdiff_t at = timeout->GetValue() - command;
    if (at < 0 || at >= request.GetCommandLength()) return FALSE;
    fixed_.assign(command, command + request.GetCommandLength());
    fixed_[static_cast<std::size_t>(at)] = 50;
    fixedFor_ = &request;
    Log("Warnung: Bugfix f\xFCr Tag 0x80 bei Kavira KB");
    return TRUE;
}

void CCtApiBcsKb::LogOwnerPid() { Log(" - KVKB#PID: " + Num(static_cast<long>(GetOwnerPid()))); }

std::vector<BYTE> CCtApiBcsKb::VersionRecord() {
    std::vector<BYTE> record(12, 0);
    OwnVersion(record);
    const BYTE command[4] = {0x20, 0x13, 0x00, 0x47};
    BYTE answer[100] = {};
    WORD length = sizeof answer;
    // Only a successful answer of exactly three bytes is used; otherwise bytes 4 to 11 stay zero.
    // Each byte is split into its halves, so 0x12 in answer[1] gives 1 and 2.
    if (TransmitRaw(1, 2, command, sizeof command, answer, length) == CT_OK && length == 3) {
        record[4] = answer[1] >> 4;
        record[5] = answer[1] & 0x0F;
        record[8] = answer[2] >> 4;
        record[10] = answer[2] & 0x0F;
    }
    return record;
}

BOOL CCtApiBcsKb::ProcessInternalReader(CCtRequestObj& request) {
    const int id = request.ClassifyCommand();
    // Six bytes of room hold the four data bytes and the two status bytes; with less, the request
    // goes on to the base class.
    if (id == eCmdGetStatus && request.GetP1() == 0x00 && request.GetP2() == 0x81 && request.GetBufferSize() >= 6) {
        Log("Processing 20 13 00 81 00");
        const BYTE units[4] = {0x81, 0x02, 0x01, 0x50};
        request.SetAnswer(units, sizeof units);
        request.SetStatusOk();
    } else if (id == eCmdPropGetAllVersions) {
        const std::vector<BYTE> record = VersionRecord();
        request.SetAnswer(record.data(), static_cast<DWORD>(record.size()));
        request.SetStatus(kStatusComplete);
    } else if ((id == eCmdInternalClose || (request.GetCla() == 0xFF && request.GetIns() == 0xA1)) &&
               request.GetCommandLength() == 3 && request.GetP1() == 0x00) {
        static const char kText[] = "CRC Rate: 0.000%";
        // sizeof counts the terminating zero, so 17 bytes are answered for 16 characters.
        request.SetAnswer(reinterpret_cast<const BYTE*>(kText), sizeof kText);
        request.SetStatusOk();
    } else {
        Log("Request NOT Processed by <CCtApiBcsKb::ProcessInternalReader>");
        return FALSE;
    }
    request.SetResult(CT_OK);
    Log("Request Processed by <CCtApiBcsKb::ProcessInternalReader>");
    return TRUE;
}

BOOL CCtApiBcsKb::HandleCtRequest(CCtRequestObj& request) {
    if (ProcessInternalReader(request)) return TRUE;
    return CCtApiTcos::HandleCtRequest(request);
}

BOOL CCtApiBcsKb::OpenDevice() {
    libraryName_ = registry_values::GetText(Root::Machine, CReaderPortMgr::kProductKey, "DllKb", kDefaultLibrary);
    Log("Second DLL: <" + libraryName_ + ">");
    // A name only: the library is looked for in the suite's folders, never at a path a value names.
    if (!IsBareLibraryName(libraryName_)) {
        Log("##Fehler: KVKB: DllKb ist kein Dateiname: <" + libraryName_ + ">");
        ThrowExceptionExt(5, "DllKb");
    }
    if (!library_.Load(libraryName_.c_str())) {
        Log("Kann " + libraryName_ + " nicht finden");
        ThrowExceptionExt(5, "LoadLibrary");
    }
    if (!library_.IsLoaded()) {
        Log("##Fehler: KVKB: Second DLL is NOT Loaded!");
        ThrowExceptionExt(5, "SecondDll");
    }
    library_.SetCtn(GetCtn());
    const CtApiResultValue result = library_.Init(GetCtn(), 1);
    if (result != 0) {
        // The library is given back before the throw, so a failed initialisation does not leave it
        // loaded.
        library_.Unload();
        ThrowExceptionExt(4, "CT_init", result);
    }
    // The monitor comes last because it can ask for the card state as soon as it runs. If it does
    // not start, the reader still opens and only the log tells.
    const BOOL tracking = CKbCardMonitor::Instance().Start(GetChannel(), this);
    Log(tracking ? "CardTracking aktiv" : "CardTracking NICHT aktiv");
    return 1;
}

void CCtApiBcsKb::CloseDevice() {
    // The monitor may still ask the second library for the card state: it ends first.
    CKbCardMonitor::Instance().Stop(this);
    // Closing is harmless when nothing is loaded, as after a failed OpenDevice.
    if (!library_.IsLoaded()) return;
    // A failed close is only logged; the library is unloaded all the same.
    const CtApiResultValue result = library_.Close();
    if (result != 0)
        Log("Warnung: CT_Close () gibt <" + Num(result) + "> zur\xFC" "ck (" + libraryName_ + ")");
    try {
        library_.Unload();
    } catch (...) {
        Log("### Fehler: Ausnahme in PreClose () ###");
    }
}

// Without a loaded library the state is not asked, and any answer other than 1 counts as no card.
int CCtApiBcsKb::QueryCardState() { return library_.IsLoaded() && library_.GetCardState() == 1 ? 1 : 0; }
