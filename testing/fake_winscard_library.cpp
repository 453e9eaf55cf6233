// A scripted smart-card library for tests: readers with their states and ATRs, reader groups,
// control-code answers, forced results per function and a log of the calls. Built twice: with all
// 18 functions the suite binds, and without the started-event functions. Tests script it through
// the FakeScard* exports, normally via testing/fake_winscard.h.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/scard/winscard_types.h"
#include "testing/fake_call_log.h"

// C linkage keeps the names unmangled so that they can be looked up as written, and default
// visibility exports them even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<BYTE>;

struct Reader {
    std::string name;
    DWORD state = SCARD_STATE_EMPTY;
    Bytes atr;
};

// The output is handed over whatever the result is, so a scripted error can carry data too.
struct ControlAnswer {
    LONG result = 0;
    Bytes output;
};

// Everything the exports share. Each export takes the mutex once at its start; it is not
// recursive, so the helpers that run under it must not lock it again.
struct State {
    std::mutex mutex;
    std::vector<Reader> readers;
    std::vector<std::string> groups;
    // Keyed by control code and exact input bytes; the entry with empty input is the fallback for
    // its code.
    std::map<std::pair<DWORD, Bytes>, ControlAnswer> control;
    std::map<std::string, LONG> forced;
    std::set<SCARDCONTEXT> contexts;
    // Open card handles, each 0x100 plus the reader's index in readers. Readers are only appended,
    // or cleared together with the handles, so an open handle gives a valid index.
    std::set<SCARDHANDLE> cards;
    // Blocks handed out by GiveBytes and not yet freed; SCardFreeMemory accepts no others.
    std::set<void*> allocations;
    SCARDCONTEXT nextContext = 0x1000;
    std::uintptr_t startedEvent = 0;
    std::vector<std::string> log;
    // Lists handed out byte for byte, as a broken library might (not set: built from the names).
    std::optional<std::string> rawReaders;
    std::optional<std::string> rawGroups;
};

// Built at the first call, whichever export makes it, so no export depends on the order in which
// static objects are set up.
State& S() {
    static State state;
    return state;
}

// Logs the call and gives its forced result, or -1 (none forced). Lock held by the caller.
LONG Enter(const std::string& function, const std::string& detail = std::string()) {
    // The entry is written before the forced result is looked up, so forced calls show in the log
    // as well. Without detail the line is the bare function name, with no trailing space.
    S().log.push_back(detail.empty() ? function : function + " " + detail);
    auto it = S().forced.find(function);
    return it != S().forced.end() ? it->second : -1;
}

// Matches the exact name and gives the first of duplicates. The pointer goes into the readers
// vector, so it holds only while the lock is held.
const Reader* FindReader(const char* name) {
    if (name == nullptr) return nullptr;
    for (const auto& reader : S().readers)
        if (reader.name == name) return &reader;
    return nullptr;
}

// Hands a multi-string out as the API does: into the caller's buffer, or allocated when the
// length is SCARD_AUTOALLOCATE.
LONG GiveBytes(const std::string& multi, char* buffer, DWORD* length) {
    DWORD needed = static_cast<DWORD>(multi.size());
    // In this mode the caller passes the address of a char pointer, cast to char*, and the new
    // block's address is stored there.
    if (*length == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        // malloc(0) may return null, so an empty list still gets one byte and with it a real block
        // to hand out and free.
        char* memory = static_cast<char*>(std::malloc(needed > 0 ? needed : 1));
        std::memcpy(memory, multi.data(), needed);
        S().allocations.insert(memory);
        *reinterpret_cast<char**>(buffer) = memory;
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    // A null buffer asks for the size: the length is filled in and the call succeeds.
    if (buffer == nullptr) {
        *length = needed;
        return SCARD_S_SUCCESS;
    }
    // The needed size is reported along with the error, so the caller can retry with a larger
    // buffer.
    if (*length < needed) {
        *length = needed;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, multi.data(), needed);
    *length = needed;
    return SCARD_S_SUCCESS;
}

// Each name ends in a NUL and one more NUL ends the list: "A" and "BC" give A, 0, B, C, 0, 0, six
// bytes. With no names the caller's error code is returned instead of a list holding just the
// final NUL.
LONG GiveMultiString(const std::vector<std::string>& names, char* buffer, DWORD* length, LONG empty) {
    if (names.empty()) return empty;
    std::string multi;
    for (const auto& name : names) multi += name + '\0';
    multi += '\0';
    return GiveBytes(multi, buffer, length);
}

// A call of the registration kind: logged with its names, answered by whether the context is open.
LONG Registered(const char* function, SCARDCONTEXT context, const char* name, const char* second = nullptr) {
    std::lock_guard lock(S().mutex);
    std::string detail = name ? name : "";
    // A null second name adds nothing, while an empty one still adds the space. The wrappers turn
    // a null device or group into an empty string, so such a log line ends in a space.
    if (second != nullptr) detail += std::string(" ") + second;
    if (LONG forced = Enter(function, detail); forced != -1) return forced;
    return S().contexts.contains(context) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

}  // namespace

// --- The smart-card functions ---

FAKE_EXPORT LONG SCardEstablishContext(DWORD scope, const void*, const void*, SCARDCONTEXT* context) {
    // A forced result returns before a context is made, and leaves the caller's variable as it
    // was.
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardEstablishContext", std::to_string(scope)); forced != -1) return forced;
    *context = S().nextContext++;
    S().contexts.insert(*context);
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardReleaseContext(SCARDCONTEXT context) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardReleaseContext"); forced != -1) return forced;
    // erase gives the number removed, so releasing a context twice reports an invalid handle the
    // second time.
    return S().contexts.erase(context) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// Introducing a group, and the reader registration's names and group entries, only show in the call log.
FAKE_EXPORT LONG SCardIntroduceReaderGroupA(SCARDCONTEXT context, const char* group) {
    // The lock is taken inside Registered, so neither this function nor its siblings below may
    // take it first.
    return Registered("SCardIntroduceReaderGroupA", context, group);
}

FAKE_EXPORT LONG SCardIntroduceReaderA(SCARDCONTEXT context, const char* reader, const char* device) {
    return Registered("SCardIntroduceReaderA", context, reader, device ? device : "");
}

FAKE_EXPORT LONG SCardForgetReaderA(SCARDCONTEXT context, const char* reader) {
    return Registered("SCardForgetReaderA", context, reader);
}

FAKE_EXPORT LONG SCardAddReaderToGroupA(SCARDCONTEXT context, const char* reader, const char* group) {
    return Registered("SCardAddReaderToGroupA", context, reader, group ? group : "");
}

FAKE_EXPORT LONG SCardRemoveReaderFromGroupA(SCARDCONTEXT context, const char* reader, const char* group) {
    return Registered("SCardRemoveReaderFromGroupA", context, reader, group ? group : "");
}

// The requested groups go into the log but do not filter the result: the whole list of readers
// comes back.
FAKE_EXPORT LONG SCardListReadersA(SCARDCONTEXT context, const char* groups, char* readers, DWORD* length) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardListReadersA", groups ? groups : ""); forced != -1) return forced;
    if (!S().contexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    // A raw list wins over the added readers as soon as it is set, even with zero bytes.
    if (S().rawReaders) return GiveBytes(*S().rawReaders, readers, length);
    std::vector<std::string> names;
    for (const auto& reader : S().readers) names.push_back(reader.name);
    return GiveMultiString(names, readers, length, SCARD_E_NO_READERS_AVAILABLE);
}

FAKE_EXPORT LONG SCardListReaderGroupsA(SCARDCONTEXT context, char* groups, DWORD* length) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardListReaderGroupsA"); forced != -1) return forced;
    if (!S().contexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    if (S().rawGroups) return GiveBytes(*S().rawGroups, groups, length);
    return GiveMultiString(S().groups, groups, length, SCARD_E_NO_READERS_AVAILABLE);
}

FAKE_EXPORT LONG SCardFreeMemory(SCARDCONTEXT, const void* memory) {
    std::lock_guard lock(S().mutex);
    Enter("SCardFreeMemory");
    void* block = const_cast<void*>(memory);
    // The erase both checks that the block came from this library and takes it off the books, so
    // an unknown or already freed pointer gets an error and does not reach std::free.
    if (S().allocations.erase(block) != 1) return SCARD_E_INVALID_PARAMETER;
    std::free(block);
    return SCARD_S_SUCCESS;
}

// The handle follows from the reader's position: the third reader added gets 0x102. Connecting to
// the same reader again gives the same handle, held once in the set, so a single disconnect ends
// it.
FAKE_EXPORT LONG SCardConnectA(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                               SCARDHANDLE* card, DWORD* activeProtocol) {
    std::lock_guard lock(S().mutex);
    std::string detail =
        std::string(reader ? reader : "") + " " + std::to_string(shareMode) + " " + std::to_string(protocols);
    if (LONG forced = Enter("SCardConnectA", detail); forced != -1) return forced;
    if (!S().contexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    const Reader* found = FindReader(reader);
    if (found == nullptr) return SCARD_E_UNKNOWN_READER;
    // Direct mode talks to the reader itself and so works with no card in it; the other modes need
    // the present bit in the scripted state.
    if (shareMode != SCARD_SHARE_DIRECT && (found->state & SCARD_STATE_PRESENT) == 0)
        return SCARD_E_NO_SMARTCARD;
    *card = 0x100 + static_cast<SCARDHANDLE>(found - S().readers.data());
    S().cards.insert(*card);
    *activeProtocol = shareMode == SCARD_SHARE_DIRECT ? SCARD_PROTOCOL_UNDEFINED : SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardReconnect(SCARDHANDLE card, DWORD, DWORD, DWORD, DWORD* activeProtocol) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardReconnect"); forced != -1) return forced;
    if (!S().cards.contains(card)) return SCARD_E_INVALID_HANDLE;
    *activeProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardDisconnect", std::to_string(disposition)); forced != -1) return forced;
    return S().cards.erase(card) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// The log line ends in the caller's buffer size, as in "/32", so a test can see which sizes were
// tried. The length is read for this before any check and must not be null.
FAKE_EXPORT LONG SCardGetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardGetAttrib", std::to_string(attribute) + " /" + std::to_string(*length));
        forced != -1)
        return forced;
    if (!S().cards.contains(card)) return SCARD_E_INVALID_HANDLE;
    if (attribute != SCARD_ATTR_ATR_STRING) return SCARD_E_INVALID_PARAMETER;
    // The handle was found open above, so taking off 0x100 gives back the reader's index.
    const Bytes& atr = S().readers[card - 0x100].atr;
    if (*length < atr.size()) {
        *length = static_cast<DWORD>(atr.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(atr.begin(), atr.end(), value);
    *length = static_cast<DWORD>(atr.size());
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardSetAttrib(SCARDHANDLE card, DWORD attribute, const BYTE*, DWORD) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardSetAttrib", std::to_string(attribute)); forced != -1) return forced;
    return S().cards.contains(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// The command is neither read nor logged; each open card answers with the two status bytes 90 00,
// the usual mark of success.
FAKE_EXPORT LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST*, const BYTE*, DWORD,
                               SCARD_IO_REQUEST*, BYTE* receive, DWORD* receiveLength) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardTransmit"); forced != -1) return forced;
    if (!S().cards.contains(card)) return SCARD_E_INVALID_HANDLE;
    if (*receiveLength < 2) return SCARD_E_INSUFFICIENT_BUFFER;
    receive[0] = 0x90;
    receive[1] = 0x00;
    *receiveLength = 2;
    return SCARD_S_SUCCESS;
}

// Only the state comes from the script. The name and ATR lengths are reported as 0 and their
// buffers are left alone; any of the four output pointers may be null.
FAKE_EXPORT LONG SCardStatusA(SCARDHANDLE card, char*, DWORD* readerLength, DWORD* state, DWORD* protocol,
                              BYTE*, DWORD* atrLength) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardStatusA"); forced != -1) return forced;
    if (!S().cards.contains(card)) return SCARD_E_INVALID_HANDLE;
    if (readerLength) *readerLength = 0;
    if (state) *state = S().readers[card - 0x100].state;
    if (protocol) *protocol = SCARD_PROTOCOL_T1;
    if (atrLength) *atrLength = 0;
    return SCARD_S_SUCCESS;
}

// Answers at once with the scripted state: the timeout is logged but not waited for. For one
// reader "R" with current state 0 and timeout 500, the logged detail is "500 1 R:0".
FAKE_EXPORT LONG SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states,
                                       DWORD count) {
    std::lock_guard lock(S().mutex);
    std::string detail = std::to_string(timeout) + " " + std::to_string(count);
    for (DWORD i = 0; i < count; ++i)
        detail += std::string(" ") + (states[i].szReader ? states[i].szReader : "(null)") + ":" +
                  std::to_string(states[i].dwCurrentState);
    if (LONG forced = Enter("SCardGetStatusChangeA", detail); forced != -1) return forced;
    if (!S().contexts.contains(context)) return SCARD_E_INVALID_HANDLE;
    for (DWORD i = 0; i < count; ++i) {
        const Reader* reader = FindReader(states[i].szReader);
        // Entries before the unknown reader have already been filled in when this returns.
        if (reader == nullptr) return SCARD_E_UNKNOWN_READER;
        // The changed bit is set whether or not the state differs from the one the caller passed
        // in.
        states[i].dwEventState = reader->state | SCARD_STATE_CHANGED;
        // An ATR longer than the field is cut to fit, and cbAtr gives the cut length.
        states[i].cbAtr = static_cast<DWORD>(std::min<size_t>(reader->atr.size(), sizeof states[i].rgbAtr));
        std::copy_n(reader->atr.begin(), states[i].cbAtr, states[i].rgbAtr);
    }
    return SCARD_S_SUCCESS;
}

FAKE_EXPORT LONG SCardControl(SCARDHANDLE card, DWORD code, const void* in, DWORD inLength, void* out,
                              DWORD outLength, DWORD* returned) {
    std::lock_guard lock(S().mutex);
    const BYTE* input = static_cast<const BYTE*>(in);
    Bytes inBytes(input, input + inLength);
    // Two sizes and a hex code of 32 bits take at most 33 characters, so the buffer does not cut
    // the line.
    char head[64];
    std::snprintf(head, sizeof head, "0x%X %u /%u", code, inLength, outLength);
    if (LONG forced = Enter("SCardControl", head); forced != -1) return forced;
    if (!S().cards.contains(card)) return SCARD_E_INVALID_HANDLE;
    // An answer for this exact input comes first, then the code's answer for empty input. A code
    // with neither is refused as an invalid value.
    auto it = S().control.find({code, inBytes});
    if (it == S().control.end()) it = S().control.find({code, Bytes()});
    if (it == S().control.end()) return SCARD_E_INVALID_VALUE;
    const Bytes& output = it->second.output;
    if (outLength < output.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(output.begin(), output.end(), static_cast<BYTE*>(out));
    *returned = static_cast<DWORD>(output.size());
    return it->second.result;
}

// Transactions are not tracked: beginning and ending one check the handle and nothing more, so an
// end without a begin succeeds.
FAKE_EXPORT LONG SCardBeginTransaction(SCARDHANDLE card) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardBeginTransaction"); forced != -1) return forced;
    return S().cards.contains(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

FAKE_EXPORT LONG SCardEndTransaction(SCARDHANDLE card, DWORD) {
    std::lock_guard lock(S().mutex);
    if (LONG forced = Enter("SCardEndTransaction"); forced != -1) return forced;
    return S().cards.contains(card) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

// The started event is whatever the test handed in (an event of its own process), null by default.
FAKE_EXPORT HANDLE SCardAccessStartedEvent() {
    std::lock_guard lock(S().mutex);
    Enter("SCardAccessStartedEvent");
    return reinterpret_cast<HANDLE>(S().startedEvent);
}

FAKE_EXPORT void SCardReleaseStartedEvent() {
    std::lock_guard lock(S().mutex);
    Enter("SCardReleaseStartedEvent");
}

// --- Scripting ---

FAKE_EXPORT void FakeScardReset() {
    std::lock_guard lock(S().mutex);
    // The blocks are freed while the set still knows them, as clearing it first would lose their
    // addresses. Pointers a caller still holds are dead after this.
    for (void* block : S().allocations) std::free(block);
    // Context numbers go on across a reset, so a context kept from before it cannot equal a new
    // one and is refused as invalid.
    auto nextContext = S().nextContext;
    S().readers.clear();
    S().groups.clear();
    S().control.clear();
    S().forced.clear();
    S().contexts.clear();
    S().cards.clear();
    S().allocations.clear();
    S().startedEvent = 0;
    S().log.clear();
    S().rawReaders.reset();
    S().rawGroups.reset();
    S().nextContext = nextContext;
}

// The order of the calls sets both the order in the list and the handle numbers. A name added
// twice is listed twice, but lookups find the first.
FAKE_EXPORT void FakeScardAddReader(const char* name, DWORD state, const BYTE* atr, DWORD atrLength) {
    std::lock_guard lock(S().mutex);
    S().readers.push_back(Reader{name, state, Bytes(atr, atr + atrLength)});
}

FAKE_EXPORT void FakeScardAddGroup(const char* name) {
    std::lock_guard lock(S().mutex);
    S().groups.emplace_back(name);
}

// The reader and group lists as exactly these bytes and lengths, terminated or not.
FAKE_EXPORT void FakeScardSetRawLists(const char* readers, DWORD readersLength, const char* groups,
                                      DWORD groupsLength) {
    std::lock_guard lock(S().mutex);
    // Built with explicit lengths, so NULs inside the lists are kept and a missing terminator
    // stays missing.
    S().rawReaders = std::string(readers, readersLength);
    S().rawGroups = std::string(groups, groupsLength);
}

// The answer to a control code; an empty input answers every input without an answer of its own.
FAKE_EXPORT void FakeScardScriptControl(DWORD code, const BYTE* input, DWORD inputLength, LONG result,
                                        const BYTE* output, DWORD outputLength) {
    std::lock_guard lock(S().mutex);
    // Scripting the same code and input again replaces the earlier answer.
    S().control[{code, Bytes(input, input + inputLength)}] =
        ControlAnswer{result, Bytes(output, output + outputLength)};
}

// Forces a function's result ("SCardConnectA", ...); the function does nothing else.
FAKE_EXPORT void FakeScardForceResult(const char* function, LONG result) {
    std::lock_guard lock(S().mutex);
    // Stays in force for each later call until the reset. A result of -1 has no effect, since
    // Enter uses that value for "none forced".
    S().forced[function] = result;
}

// What SCardAccessStartedEvent hands out (0: no event).
FAKE_EXPORT void FakeScardSetStartedEvent(std::uintptr_t token) {
    std::lock_guard lock(S().mutex);
    S().startedEvent = token;
}

// Memory handed out with SCARD_AUTOALLOCATE and not given back yet.
FAKE_EXPORT DWORD FakeScardOutstandingMemory() {
    std::lock_guard lock(S().mutex);
    // Counts blocks, not bytes.
    return static_cast<DWORD>(S().allocations.size());
}

FAKE_EXPORT DWORD FakeScardGetLog(char* buffer, DWORD size) {
    std::lock_guard lock(S().mutex);
    return static_cast<DWORD>(testing_support::CopyCallLog(S().log, buffer, size));
}
