// The reader's CT-API binding of the service: lock, open and close, the logged exchange with the
// protection-code and activation rules, the key pipe's client and the reader commands.
#include "cardsvc/reader/pcsc_ct_api_dll.h"

#include <cstdio>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "common/cardaccess/pin_mask.h"
#include "common/data/exception_ext.h"
#include "common/data/hex_text.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/access_rights.h"
#include "platform/client/objects/synch.h"

namespace {

// Runs one card reader through its CT-API library. Open loads and initialises the library and
// connects the key pipe, Data passes commands to terminal or card, and Close ends both. These
// three do not take the lock themselves, so their caller holds it around them, while the
// protection-code methods call Lock on their own. Pipe handle, activation counter and stored code
// live in the reader context, which must be set before Open. A stored code ties the card's state
// to one user: Data drops it and resets the card before a command can use that state.
std::string HexWord(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// Data treats these two as card access although they are addressed to the terminal. Only the first
// two bytes count, so 20 18 with any parameters matches.
bool IsPinTerminalCommand(const CMemBlock& command) {
    return command.GetLength() >= 2 && command[0] == 0x20 && (command[1] == 0x18 || command[1] == 0x19);
}

// 0x13 is left out, so the query 20 13 of GetReaderIdText does not advance the activation counter.
bool IsActivationCommand(const CMemBlock& command) {
    if (command.GetLength() < 2 || command[0] != 0x20) return false;
    const BYTE ins = command[1];
    return ins == 0x10 || ins == 0x11 || ins == 0x12 || ins == 0x14 || ins == 0x15;
}

// Compares two codes in a time that depends on their lengths only.
bool SameCode(const CMemBlock& a, const CMemBlock& b) {
    if (a.GetLength() != b.GetLength()) return false;
    BYTE difference = 0;
    // Differences are gathered with OR and never cancel out: 31 against 32 leaves 03, and later
    // equal bytes keep it non-zero. Two empty blocks compare as equal, so VerifyAuthCode checks
    // first that a code is stored.
    for (DWORD i = 0; i < a.GetLength(); ++i) difference |= static_cast<BYTE>(a.GetData()[i] ^ b.GetData()[i]);
    return difference == 0;
}

}  // namespace

CPcScCtApiDll::~CPcScCtApiDll() {
    // A context that was set must outlive this object, because the wipe writes into the code
    // stored there.
    if (m_pContext != nullptr) WipeAuthCode();
}

void CPcScCtApiDll::Log(const std::string& text) const {
    if (m_pContext != nullptr) m_pContext->Log(text);
}

int CPcScCtApiDll::Reset(int unit) {
    // Counted before the call, so a reset that fails also advances the counter. The other
    // overrides below do the same.
    IncrementActivationId();
    Log("CT-IO: Reset()");
    return CCtapiDll::Reset(unit);
}

int CPcScCtApiDll::ColdReset(int unit) {
    IncrementActivationId();
    Log("CT-IO: ColdReset()");
    return CCtapiDll::ColdReset(unit);
}

int CPcScCtApiDll::RequestICC(int unit) {
    IncrementActivationId();
    Log("CT-IO: RequestICC()");
    return CCtapiDll::RequestICC(unit);
}

int CPcScCtApiDll::DeactivateICC(int unit) {
    IncrementActivationId();
    Log("CT-IO: DeactivateICC()");
    return CCtapiDll::DeactivateICC(unit);
}

BOOL CPcScCtApiDll::GetAtrLogged(int unit, BYTE* answer, WORD* length, WORD* statusWord) {
    IncrementActivationId();
    Log("CT-IO: GetAtr()");
    return GetAtr(answer, length, statusWord, unit);
}

BOOL CPcScCtApiDll::LoadDll(BOOL failHard) {
    // A library already loaded is kept without looking at the name, so a changed name in the
    // context has no effect until it is unloaded.
    if (IsLoaded()) return TRUE;
    const std::string& name = m_pContext->m_sCtApiLibrary;
    Log(" - DLL: <" + name + ">");
    if (Load(name.c_str(), TRUE)) return TRUE;
    if (failHard) ThrowExceptionExt(kErrLoad, name, static_cast<LONG>(GetLastError()));
    return FALSE;
}

BOOL CPcScCtApiDll::Lock() {
    if (m_lock.TryLock(1)) return TRUE;
    // Up to 260 seconds. Each TRUE needs one Unlock; after FALSE, Unlock must not be called.
    if (m_lock.TryLock(kLockWaitMs)) return TRUE;
    Log("CT-IO: Error - Konnte Zugriff auf CT nicht sperren");
    return FALSE;
}

void CPcScCtApiDll::Unlock() { m_lock.Unlock(); }

BOOL CPcScCtApiDll::Open() {
    const WORD ctn = m_pContext->m_nCtn, port = m_pContext->m_nCtPort;
    if (m_bOpen) {
        Log("CT-IO: ## Warnung, CTAPI schon ge\xF6"
            "ffnet ##");
        return TRUE;
    }
    if (!LoadDll(FALSE)) return FALSE;
    BOOL opened = FALSE;
    try {
        // Kept for GetLastResult: after a failed open the manager reads -40 as a reader already
        // connected and other values as an absent one.
        m_nLastResult = Init(ctn, port);
        opened = m_nLastResult == 0;
    } catch (...) {
        Log("CTMGR: ## Fehler: ... ##");
    }
    if (opened) {
        // A missing pipe does not fail the open. The reader stays usable, and ReadKeyPressed then
        // answers kNoKey.
        m_pContext->m_hKeyPipe =
            CreateFileA(m_pContext->m_sKeyPipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Key words are taken only from a pipe this service's own user serves (its reader library's).
        std::uint32_t writer = 0;
        if (m_pContext->m_hKeyPipe != INVALID_HANDLE_VALUE &&
            (!platform::GetNamedPipeServerUserId(m_pContext->m_hKeyPipe, writer) || writer != platform::CurrentUserId())) {
            CloseHandle(m_pContext->m_hKeyPipe);
            m_pContext->m_hKeyPipe = INVALID_HANDLE_VALUE;
            // Set after CloseHandle, which may change the last error, so that the log line below
            // reports the refusal.
            SetLastError(ERROR_ACCESS_DENIED);
        }
        if (m_pContext->m_hKeyPipe != INVALID_HANDLE_VALUE)
            Log("CT-IO: Named Pipe erstellt");
        else
            Log("CT-IO: ## Fehler beim Verbinden mit der Named Pipe <" + std::to_string(GetLastError()) + "> ##");
        KeyPipeChanged();
    }
    // Open only now: whoever watches the open finds the key pipe as it will stay.
    SetOpen(opened);
    // Adds to the manager's own wait: with its default of 2000 ms, a failed Init is tried again
    // after about 2.5 seconds.
    if (!opened) Sleep(500);
    return m_bOpen;
}

void CPcScCtApiDll::KeyPipeChanged() {
    if (m_pContext->m_pUiMgr) m_pContext->m_pUiMgr->KeyPipeChanged();
}

BOOL CPcScCtApiDll::Close() {
    Log("CT-IO: INFO - CTAPI wird geschlossen");
    if (!m_bOpen) return FALSE;
    // The close ends the key relay's wait on the pipe; the relay then waits for the next open.
    if (m_pContext->m_hKeyPipe != INVALID_HANDLE_VALUE) CloseHandle(m_pContext->m_hKeyPipe);
    // Cleared before the relay is told, so that it does not pick up the closed handle.
    m_pContext->m_hKeyPipe = INVALID_HANDLE_VALUE;
    KeyPipeChanged();
    CCtapiDll::Close();
    // Comes last, so a watcher that wakes finds pipe and library already closed.
    SetOpen(FALSE);
    return TRUE;
}

void CPcScCtApiDll::SetOpen(BOOL open) {
    // Only a real change wakes the watchers: a failed open of a closed reader exchanges FALSE for
    // FALSE and ends here.
    if (m_bOpen.exchange(open) == open) return;
    std::lock_guard lock(m_watchersLock);
    for (HANDLE event : m_openWatchers) SetEvent(event);
}

// The event is not set for the present state. A watcher that joins late must check IsOpen itself
// or, like the manager, create its event already set.
void CPcScCtApiDll::AddOpenWatcher(HANDLE event) {
    std::lock_guard lock(m_watchersLock);
    m_openWatchers.push_back(event);
}

// SetOpen signals under the same lock, so once this returns the event is no longer used here and
// its owner may close the handle.
void CPcScCtApiDll::RemoveOpenWatcher(HANDLE event) {
    std::lock_guard lock(m_watchersLock);
    std::erase(m_openWatchers, event);
}

// With the connection closed, `answer` stays as the caller passed it; after a failed exchange it
// is empty. TRUE speaks for the transport only, so callers check the status word themselves.
BOOL CPcScCtApiDll::Data(BYTE& dad, BYTE& sad, const CMemBlock& command, CMemBlock& answer) {
    const bool logging = m_pContext->Logging();
    if (logging) {
        Log("CT-IO: DATA (" + std::to_string(dad) + ", " + std::to_string(sad) + ") - START");
        Log("        > " + MaskedCommandHex(command.GetData(), command.GetLength()));
    }
    if (!m_bOpen) {
        Log("CT-IO:  INFO - PC/SC versucht auf CTAPI zuzugreifen, obwohl diese nicht ge\xF6"
            "ffnet ist");
        return FALSE;
    }
    // The command is still sent, but to a card that has lost its verified state. With a code
    // stored, 00 A4 to dad 0 triggers this, while 20 13 to dad 1 passes without a reset.
    if (m_pContext->m_authCode.GetLength() > 0 && (dad == 0 || (dad == 1 && IsPinTerminalCommand(command)))) {
        Log("CT-IO: Reset <1>");
        WipeAuthCode();
        ColdReset(m_pContext->m_nCtApiSlot);
    }
    if (dad == 1 && IsActivationCommand(command)) IncrementActivationId();
    // The library writes straight into this buffer, so it needs its full size first; `length` goes
    // in as the room and comes back as the bytes written.
    answer.Resize(kAnswerSize);
    WORD length = kAnswerSize;
    m_nLastResult = Exchange(dad, sad, command.GetData(), static_cast<WORD>(command.GetLength()), answer.GetBytes(),
                             &length);
    if (m_nLastResult == 0) {
        answer.SetLength(length);
        // Only ever set here, so a later harmless exchange does not hide an earlier secret one.
        // ClearSecretAnswered starts afresh.
        if (AnswersSecret(command.GetData(), command.GetLength())) m_bSecretAnswered = true;
        if (logging) Log("        < " + MaskedAnswerHex(command.GetData(), command.GetLength(), answer.GetData(), answer.GetLength()));
        // `sad` is read after the exchange, when CT-API has it name the answer's sender, 1 being
        // the terminal. The second last byte is SW1, so 90 00 and 90 01 both end the code. The
        // length test keeps that index from wrapping below zero.
        if (m_pContext->m_authCode.GetLength() > 0 && command.GetLength() >= 2 && answer.GetLength() > 1 &&
            sad == 1 && command[0] == 0x20 &&
            (command[1] == 0x10 || command[1] == 0x11 || command[1] == 0x12 || command[1] == 0x15) &&
            answer[answer.GetLength() - 2] == 0x90)
            WipeAuthCode();
    } else {
        answer.SetLength(0);
    }
    if (logging) Log("CT-IO: DATA (" + std::to_string(m_nLastResult) + ") - STOP");
    return m_nLastResult == 0;
}

// kNoKey covers a missing pipe, an empty one and a failed read alike. `extra` is changed only when
// the key word announces extra data.
DWORD CPcScCtApiDll::ReadKeyPressed(CMemBlock& extra) {
    if (m_pContext == nullptr) return kNoContext;
    HANDLE pipe = m_pContext->m_hKeyPipe;
    if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) return kNoKey;
    DWORD waiting = 0;
    // Looks first, because ReadFile on an empty pipe would block the caller.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        Log("CT-IO: #ERROR KeyPressed <" + std::to_string(GetLastError()) + ">");
        return kNoKey;
    }
    if (waiting == 0) return kNoKey;
    DWORD word = kNoKey, got = 0;
    if (!ReadFile(pipe, &word, 4, &got, nullptr) || got != 4) {
        Log("CT-IO: #ERROR KeyPressed <" + std::to_string(GetLastError()) + ">");
        return kNoKey;
    }
    Log("CT-IO: KeyPressed <" + HexWord(word) + ">");
    // Bit 15 announces extra data and the 15 bits below give its size: 0x8005 means 5 more bytes
    // follow. The word is returned with the flag still in it.
    if ((word & 0x8000) == 0) return word;
    const DWORD count = word & 0x7FFF;
    Log("CT-IO: ExtraData " + std::to_string(count) + " Bytes");
    extra.Resize(count);
    // Room is reserved but the length is zero, so a failed read leaves `extra` empty and a short
    // one reports just what arrived.
    extra.SetLength(0);
    if (count == 0) return word;
    if (ReadFile(pipe, extra.GetBytes(), count, &got, nullptr)) {
        extra.SetLength(got);
        Log("CT-IO: KeyPressed ExtraData <" + HexLine(extra) + ">");
    } else {
        Log("CT-IO: #ERROR KeyPressed ExtraData <" + std::to_string(GetLastError()) + ">");
    }
    return word;
}

BOOL CPcScCtApiDll::TerminalCommand(const char* hex, CMemBlock& out) {
    CMemBlock command(hex);
    // Terminal as destination, host as sender. They are locals because Data takes both by
    // reference.
    BYTE dad = 1, sad = 2;
    return Data(dad, sad, command, out);
}

std::string CPcScCtApiDll::GetReaderIdText(int) {
    CMemBlock answer(kAnswerSize);
    if (!TerminalCommand("20 13 00 46 00", answer)) return {};
    return answer.GetHexText();
}

// These three return the answer as received. It may end in a status word, which the manager cuts
// off after a whole record.
BOOL CPcScCtApiDll::GetModuleStoreState(CMemBlock& out) { return TerminalCommand("FF B1 00 00 00", out); }
BOOL CPcScCtApiDll::GetModuleStoreInfo(CMemBlock& out) { return TerminalCommand("FF 80 00 00 00", out); }
BOOL CPcScCtApiDll::GetReaderInfo(CMemBlock& out) { return TerminalCommand("FF 80 01 00 00", out); }

// 05 counts the data bytes 7F 20 02 vv 00, and 02 the two after it, so both change if bytes are
// added. The manager sends (6 - level) * 8: level 3 gives 24, hence 80 60 00 00 05 7F 20 02 18 00.
BOOL CPcScCtApiDll::SetDisplayContrast(BYTE value) {
    CMemBlock command("80 60 00 00 05 7F 20 02");
    command.AppendByte(value);
    command.AppendByte(0);
    CMemBlock answer(kAnswerSize);
    BYTE dad = 1, sad = 2;
    return Data(dad, sad, command, answer) && answer.GetLength() == 2 && answer[0] == 0x90 && answer[1] == 0;
}

BOOL CPcScCtApiDll::SetDisplayBacklight(BYTE value) {
    CMemBlock command("80 60 00 00 05 7F 21 02");
    command.AppendByte(value);
    command.AppendByte(0);
    CMemBlock answer(kAnswerSize);
    BYTE dad = 1, sad = 2;
    return Data(dad, sad, command, answer) && answer.GetLength() == 2 && answer[0] == 0x90 && answer[1] == 0;
}

void CPcScCtApiDll::IncrementActivationId() {
    if (m_pContext != nullptr) ++m_pContext->m_nActivationId;
}

void CPcScCtApiDll::WipeAuthCode() {
    CMemBlock& code = m_pContext->m_authCode;
    // Clears the whole capacity, not just the length, since bytes of a longer earlier code may lie
    // behind the current end.
    if (code.GetCapacity() > 0) WipeMemory(code.GetBytes(), code.GetCapacity());
    code.SetLength(0);
}

// A set while the same user's code is active stores nothing: it resets the card, drops the old
// code and returns FALSE, and the next set succeeds. `refused` tells this FALSE from another
// user's.
BOOL CPcScCtApiDll::SetAuthCode(const CMemBlock& code, DWORD user, bool* refused) {
    Log("CT-IO: SetAuthCode ()");
    const BOOL locked = Lock();
    BOOL stored = FALSE;
    // The user field outlives a wiped code, so it counts only while the code's length is above
    // zero.
    const bool othersCode = m_pContext->m_authCode.GetLength() > 0 && m_pContext->m_nAuthCodeUser != user;
    if (refused != nullptr) *refused = othersCode;
    if (othersCode) {
        Log("CT-IO: Code eines anderen Benutzers - abgewiesen");
    } else if (m_pContext->m_authCode.GetLength() > 0) {
        ColdReset(m_pContext->m_nCtApiSlot);
        WipeAuthCode();
    } else {
        m_pContext->m_authCode.Resize(code.GetLength());
        m_pContext->m_authCode.SetData(code.GetData(), code.GetLength());
        m_pContext->m_nAuthCodeUser = user;
        stored = TRUE;
    }
    if (locked) Unlock();
    return stored;
}

// A code is good for one attempt. A match uses it up and leaves the card's state alone; a wrong
// code from its owner costs both code and card state. With none stored, the result is FALSE and
// the card is untouched.
BOOL CPcScCtApiDll::VerifyAuthCode(const CMemBlock& code, DWORD user, bool* refused) {
    Log("CT-IO: VerifyAuthCode ()");
    const BOOL locked = Lock();
    BOOL matched = FALSE;
    const bool othersCode = m_pContext->m_authCode.GetLength() > 0 && m_pContext->m_nAuthCodeUser != user;
    if (refused != nullptr) *refused = othersCode;
    if (othersCode) {
        Log("CT-IO: Code eines anderen Benutzers - abgewiesen");
    } else if (m_pContext->m_authCode.GetLength() > 0 && SameCode(m_pContext->m_authCode, code)) {
        WipeAuthCode();
        m_pContext->m_bPowerDownSkipped = FALSE;
        matched = TRUE;
    } else if (m_pContext->m_authCode.GetLength() > 0) {
        ColdReset(m_pContext->m_nCtApiSlot);
        WipeAuthCode();
    }
    if (locked) Unlock();
    return matched;
}

// Drops the code without resetting the card, unlike ResetIfAuthCodeActive.
void CPcScCtApiDll::ResetAuthCode() {
    Log("CT-IO: ResetAuthCode ()");
    const BOOL locked = Lock();
    WipeAuthCode();
    if (locked) Unlock();
}

// TRUE tells the caller that a code was active and the card was therefore reset.
BOOL CPcScCtApiDll::ResetIfAuthCodeActive() {
    if (m_pContext->Logging()) Log("CT-IO: ResetIfAuthCodeActive ()");
    const BOOL locked = Lock();
    BOOL active = m_pContext->m_authCode.GetLength() > 0;
    if (active) {
        ColdReset(m_pContext->m_nCtApiSlot);
        WipeAuthCode();
    }
    if (locked) Unlock();
    return active;
}
