// The libwinscard calls the bridge slot makes, answered from the fuzz script: each call takes one
// byte for its result (0: success; else one of the results the slot tells apart) and, on success,
// the lengths and bytes it reports. As libwinscard does, a call whose answer does not fit the room
// given fails with SCARD_E_INSUFFICIENT_BUFFER, and reader lists are whole multi-strings.
#include "pcscbridge/fuzz/scripted_resource_manager.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/scard/winscard.h"

namespace pcscbridge_fuzz {

Script& CurrentScript() {
    static Script script;
    return script;
}

}  // namespace pcscbridge_fuzz

namespace {

using pcscbridge_fuzz::CurrentScript;

LONG Result() {
    static const LONG kResults[] = {SCARD_E_NO_SERVICE,        SCARD_E_SERVICE_STOPPED, SCARD_E_INVALID_HANDLE,
                                    SCARD_W_REMOVED_CARD,      SCARD_W_RESET_CARD,      SCARD_E_NO_SMARTCARD,
                                    SCARD_E_READER_UNAVAILABLE, SCARD_E_TIMEOUT,         SCARD_E_CANCELLED,
                                    SCARD_E_INSUFFICIENT_BUFFER, SCARD_E_SHARING_VIOLATION, SCARD_F_COMM_ERROR};
    const std::uint8_t pick = CurrentScript().Byte();
    return pick == 0 ? SCARD_S_SUCCESS : kResults[(pick - 1) % std::size(kResults)];
}

// libwinscard's answer into a caller's buffer: SCARD_E_INSUFFICIENT_BUFFER when it does not fit.
LONG Fill(void* out, DWORD* length, std::size_t tail = 0) {
    return CurrentScript().Answer(out, length, tail) ? SCARD_S_SUCCESS : SCARD_E_INSUFFICIENT_BUFFER;
}

SCARDHANDLE g_nextHandle = 1;

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD, const void*, const void*, SCARDCONTEXT* context) {
    const LONG rc = Result();
    *context = rc == SCARD_S_SUCCESS ? g_nextHandle++ : 0;
    return rc;
}

LONG SCardReleaseContext(SCARDCONTEXT) { return SCARD_S_SUCCESS; }
LONG SCardCancel(SCARDCONTEXT) { return SCARD_S_SUCCESS; }

// Reader names: the script's bytes, as a multi-string or not.
LONG SCardListReadersA(SCARDCONTEXT, const char*, char* readers, DWORD* length) {
    const LONG rc = Result();
    return rc == SCARD_S_SUCCESS ? Fill(readers, length, 2) : rc;
}

LONG SCardConnectA(SCARDCONTEXT, const char*, DWORD, DWORD, SCARDHANDLE* card, DWORD* protocol) {
    const LONG rc = Result();
    *card = rc == SCARD_S_SUCCESS ? g_nextHandle++ : 0;
    *protocol = CurrentScript().Byte();
    return rc;
}

LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, DWORD* protocol) {
    const LONG rc = Result();
    *protocol = CurrentScript().Byte();
    return rc;
}

LONG SCardDisconnect(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }

LONG SCardStatusA(SCARDHANDLE, char*, DWORD*, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* atrLength) {
    const LONG rc = Result();
    if (rc != SCARD_S_SUCCESS) return rc;
    *state = CurrentScript().Byte();
    *protocol = CurrentScript().Byte();
    return Fill(atr, atrLength);
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const BYTE*, DWORD, SCARD_IO_REQUEST*, BYTE* receive,
                   DWORD* receiveLength) {
    const LONG rc = Result();
    return rc == SCARD_S_SUCCESS ? Fill(receive, receiveLength) : rc;
}

LONG SCardControl(SCARDHANDLE, DWORD, const void*, DWORD, void* out, DWORD outLength, DWORD* returned) {
    const LONG rc = Result();
    if (rc != SCARD_S_SUCCESS) return rc;
    *returned = outLength;
    return Fill(out, returned);
}

LONG SCardGetAttrib(SCARDHANDLE, DWORD, BYTE* value, DWORD* length) {
    const LONG rc = Result();
    return rc == SCARD_S_SUCCESS ? Fill(value, length) : rc;
}

LONG SCardGetStatusChangeA(SCARDCONTEXT, DWORD, SCARD_READERSTATEA* states, DWORD count) {
    const LONG rc = Result();
    if (rc == SCARD_S_SUCCESS)
        for (DWORD i = 0; i < count; ++i) states[i].dwEventState = CurrentScript().Word();
    return rc;
}

}  // extern "C"
