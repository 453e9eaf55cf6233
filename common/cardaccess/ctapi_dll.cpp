/*
 * Binds a CT-API library at run time and turns its raw calls into card-terminal commands with
 * simple results. Load resolves the entry points, Init stores the terminal number that Close and
 * each exchange then use, and Unload drops everything again. Commands are built as byte arrays and
 * go through Exchange, the one place that calls the library's data function; most pass through
 * SendBasicCommand, which reduces the answer to a status word. Without a bound library the calls
 * return an error or zero rather than reach a null pointer.
 */
#include "common/cardaccess/ctapi_dll.h"

#include <cstring>
#include <vector>

namespace {

// CT-API result of a call that cannot be made (no library bound): the host error.
constexpr CtApiResultValue kHostError = -128;
constexpr CtApiResultValue kLocked = -21;

// Fresh addresses for each call: CT_data writes the answer's addresses back into them.
struct Addresses {
    BYTE dad;
    BYTE sad = 2;  // the host
};
Addresses ToTerminal() { return Addresses{1}; }
Addresses ToCardTracking() { return Addresses{0x65}; }

// Callers count units from 0, the command byte from 1: unit 0 is sent as 0x01.
BYTE UnitByte(int unit) { return static_cast<BYTE>(unit + 1); }

}  // namespace

CCtapiDll::~CCtapiDll() { Unload(); }

BOOL CCtapiDll::Load(const char* libraryName, BOOL readerNames) {
    // Loaded before the old library is let go, so rebinding the same one does not unload it in
    // between. If this load fails, the old binding is gone as well.
    platform::Library library(libraryName);
    // The new reference replaces the old one, so a rebinding never strands a reference.
    ClearEntryPoints();
    m_library = std::move(library);
    if (!m_library.IsLoaded()) return FALSE;
    m_pInit = m_library.Symbol<PFN_CT_INIT>(readerNames ? "reader_init" : "CT_init");
    m_pData = m_library.Symbol<PFN_CT_DATA>(readerNames ? "reader_data" : "CT_data");
    m_pClose = m_library.Symbol<PFN_CT_CLOSE>(readerNames ? "reader_close" : "CT_close");
    m_pInfo = m_library.Symbol<PFN_CT_INFO>("CT_info");
    m_pGetPid = m_library.Symbol<PFN_GET_PID>("GetPid");
    m_pGetReaderDataObj = m_library.Symbol<PFN_GET_READER_DATA_OBJ>("GetReaderDataObj");
    m_pFwTPx = m_library.Symbol<PFN_FW_TPX>("FwTPx");
    m_pConfigurePorts = m_library.Symbol<PFN_CONFIGURE_PORTS>("ConfigurePorts");
    // Only these three are required. The other entry points may stay null, and the methods that
    // call them check for that.
    if (m_pInit != nullptr && m_pData != nullptr && m_pClose != nullptr) return TRUE;
    Unload();
    return FALSE;
}

// Does not call the library's close function, and afterwards Close can only return kHostError, so
// an open terminal has to be closed first. FALSE also when nothing was loaded.
BOOL CCtapiDll::Unload() {
    BOOL result = FALSE;
    // Release gives up the handle, so the Reset in ClearEntryPoints does not free it a second
    // time.
    if (m_library.IsLoaded()) result = FreeLibrary(m_library.Release());
    ClearEntryPoints();
    return result;
}

void CCtapiDll::ClearEntryPoints() {
    m_pInit = nullptr;
    m_pData = nullptr;
    m_pClose = nullptr;
    m_pInfo = nullptr;
    m_pConfigurePorts = nullptr;
    m_pGetPid = nullptr;
    m_pGetReaderDataObj = nullptr;
    m_pFwTPx = nullptr;
    m_library.Reset();
}

CtApiResultValue CCtapiDll::Init(WORD ctn, WORD pn) {
    // Kept even when the library refuses the call: Close and Exchange take their terminal number
    // from here.
    m_nCtn = ctn;
    m_nPn = pn;
    return m_pInit != nullptr ? m_pInit(ctn, pn) : kHostError;
}

CtApiResultValue CCtapiDll::Close() { return m_pClose != nullptr ? m_pClose(m_nCtn) : kHostError; }

BOOL CCtapiDll::Info(char* request, char* text) {
    return m_pInfo != nullptr && m_pInfo(request, text) == 0 ? TRUE : FALSE;
}

LONG CCtapiDll::GetPid(LONG readerId) { return m_pGetPid != nullptr ? m_pGetPid(readerId) : 0; }

LONG CCtapiDll::ConfigurePorts() { return m_pConfigurePorts != nullptr ? m_pConfigurePorts() : 0; }

// `length` goes in as the room in `answer` and comes back as the number of bytes written, status
// bytes included.
CtApiResultValue CCtapiDll::Exchange(BYTE& dad, BYTE& sad, const BYTE* command, WORD commandLength,
                                     BYTE* answer, WORD* length) {
    if (m_pData == nullptr) {
        *length = 0;
        return kHostError;
    }
    // CT_data takes the command through a non-const pointer; give it a copy it may touch.
    std::vector<BYTE> copy(command, command + commandLength);
    return m_pData(m_nCtn, &dad, &sad, commandLength, copy.data(), length, answer);
}

// Returns the two status bytes as one number, 0x90 0x00 giving 0x9000 (36864), or the library's
// own result when that is not 0.
int CCtapiDll::SendBasicCommand(const BYTE* command, WORD commandLength, WORD answerSize) {
    std::vector<BYTE> answer(answerSize);
    WORD length = answerSize;
    Addresses a = ToTerminal();
    CtApiResultValue result = Exchange(a.dad, a.sad, command, commandLength, answer.data(), &length);
    // Only 0 is success; any other result (a misbehaving library may answer a positive one) is
    // passed on rather than read as an answer.
    if (result != 0) return result;
    if (length != 2) return kMalformedAnswer;
    return answer[0] * 256 + answer[1];
}

int CCtapiDll::Reset(int unit) {
    const BYTE command[] = {0x20, 0x11, UnitByte(unit), 0x00, 0x00};
    return SendBasicCommand(command, sizeof command);
}

int CCtapiDll::ColdReset(int unit) {
    const BYTE command[] = {0x20, 0x10, UnitByte(unit), 0x00, 0x00};
    return SendBasicCommand(command, sizeof command);
}

int CCtapiDll::RequestICC(int unit) {
    // Answer to reset requested, waiting time 0.
    const BYTE command[] = {0x20, 0x12, UnitByte(unit), 0x01, 0x03, 0x80, 0x01, 0x00};
    return SendBasicCommand(command, sizeof command);
}

int CCtapiDll::DeactivateICC(int unit) {
    const BYTE command[] = {0x20, 0x15, UnitByte(unit), 0xF4};
    return SendBasicCommand(command, sizeof command);
}

int CCtapiDll::GetCtManufacturerData(int unit) {
    const BYTE command[] = {0x20, 0x13, UnitByte(unit), 0x46, 0x00};
    int result = SendBasicCommand(command, sizeof command, 20);
    // An answer that is not exactly a two-byte status gets its own code here; a bare status word
    // or a library error passes unchanged.
    return result == kMalformedAnswer ? kWrongAnswerLength : result;
}

// 0 means no card, 1 to 3 a card in the state ParseIccStatus reads from the status bits, 4 an
// error or unreadable answer, 5 the status 69 85, and 6 the library's kLocked result.
int CCtapiDll::GetIccStatus(int unit) {
    const BYTE command[] = {0x20, 0x13, UnitByte(unit), 0x80, 0x00};
    BYTE answer[100];
    WORD length = sizeof answer;
    Addresses a = ToTerminal();
    CtApiResultValue result = Exchange(a.dad, a.sad, command, sizeof command, answer, &length);
    if (result == kLocked) return 6;
    if (result != 0) return 4;
    return ParseIccStatus(answer, length);
}

// Folds GetIccStatus into fewer values: the three card-present states become 1, an error 2, status
// 69 85 becomes 3, and kLocked (6) falls to the default, 4.
int CCtapiDll::GetCardState(int unit) {
    switch (GetIccStatus(unit)) {
        case 0:
            return 0;
        case 1:
        case 2:
        case 3:
            return 1;
        case 4:
            return 2;
        case 5:
            return 3;
        default:
            return 4;
    }
}

// Takes the status byte bare or behind a tag 0x80 with its length, followed by 90 00. For example
// 05 90 00 gives 2, and 80 01 03 90 00 gives 3.
int CCtapiDll::ParseIccStatus(const BYTE* answer, size_t length) {
    // Too short for a status byte plus status word, so only the bare 69 85 has a meaning; even a
    // bare 90 00 is an error.
    if (length < 3) return length == 2 && answer[0] == 0x69 && answer[1] == 0x85 ? 5 : 4;
    if (answer[length - 2] != 0x90 || answer[length - 1] != 0x00) return 4;
    BYTE status;
    if (length == 3 || length == 4) {
        status = answer[0];
    } else if (length == 5 && answer[0] == 0x80 && answer[1] == 0x01) {
        status = answer[2];
    } else if (length == 6 && answer[0] == 0x80 && answer[1] == 0x02) {
        status = answer[2];
    } else {
        return 4;
    }
    // Bit 0 tells whether a card is present; bits 1 and 2 count only when it is set. 0x05 has bit
    // 0 set and 2 in the upper bits.
    if ((status & 0x01) == 0) return 0;
    switch ((status >> 1) & 0x03) {
        case 1:
            return 3;
        case 2:
            return 2;
        default:
            return 1;
    }
}

// The caller sets `length` to the room in `answer`. On return it still counts the two status bytes
// behind the ATR, so the ATR itself is two bytes shorter.
BOOL CCtapiDll::GetAtr(BYTE* answer, WORD* length, WORD* statusWord, int unit) {
    const BYTE command[] = {0x20, 0x12, UnitByte(unit), 0x01, 0x00};
    Addresses a = ToTerminal();
    CtApiResultValue result = Exchange(a.dad, a.sad, command, sizeof command, answer, length);
    if (result == 0 && *length >= 2) {
        if (statusWord != nullptr)
            *statusWord = static_cast<WORD>(answer[*length - 2] * 256 + answer[*length - 1]);
        // Only the first status byte decides, so 90 01 succeeds as 90 00 does; `statusWord`, which
        // may be null, tells them apart.
        return answer[*length - 2] == 0x90 ? TRUE : FALSE;
    }
    if (statusWord != nullptr) *statusWord = 0;
    return FALSE;
}

BOOL CCtapiDll::OutputText(const char* text) {
    size_t textLength = text != nullptr ? std::strlen(text) : 0;
    // The command buffer holds 93 text bytes; a longer text is refused rather than cut or
    // written past the buffer.
    if (textLength > kMaxOutputText) return FALSE;
    // The fifth byte counts the data that follows: tag 0x50, text length and text. "HI" is sent as
    // 20 17 40 00 04 50 02 48 49, nine bytes; a null text goes out as an empty one.
    BYTE command[7 + kMaxOutputText] = {
        0x20, 0x17, 0x40, 0x00, static_cast<BYTE>(textLength + 2), 0x50, static_cast<BYTE>(textLength)};
    if (textLength > 0) std::memcpy(command + 7, text, textLength);
    BYTE answer[100];
    WORD length = sizeof answer;
    Addresses a = ToTerminal();
    CtApiResultValue result =
        Exchange(a.dad, a.sad, command, static_cast<WORD>(textLength + 7), answer, &length);
    return result == 0 && length > 0 && answer[0] == 0 ? TRUE : FALSE;
}

BOOL CCtapiDll::SendCommandToDad65(DWORD first, DWORD second) {
    BYTE command[8];
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, whatever the host's byte order: 0x04030201 is sent as 01 02 03 04.
        command[i] = static_cast<BYTE>(first >> (8 * i));
        command[4 + i] = static_cast<BYTE>(second >> (8 * i));
    }
    BYTE answer[2];
    WORD length = sizeof answer;
    // A zero `second` means a four-byte command, so four trailing zero bytes cannot be sent this
    // way.
    WORD commandLength = second != 0 ? 8 : 4;
    Addresses a = ToCardTracking();
    CtApiResultValue result = Exchange(a.dad, a.sad, command, commandLength, answer, &length);
    return result == 0 && length == 2 && answer[0] == 0x90 ? TRUE : FALSE;
}
