// The functions libwinscard exports, for the programs and tests that link it directly. The
// system's own code binds them at run time by name (winscard_types.h has their shapes).
#pragma once

#include "platform/scard/winscard_types.h"

extern "C" {
// Protocol headers for the sendPci argument of SCardTransmit. The one passed has to fit the
// protocol the handle was connected with: the T=0 header on a T=1 handle gets
// SCARD_E_PROTO_MISMATCH.
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;

LONG SCardEstablishContext(DWORD scope, const void* reserved1, const void* reserved2, SCARDCONTEXT* context);
LONG SCardReleaseContext(SCARDCONTEXT context);
LONG SCardIsValidContext(SCARDCONTEXT context);
LONG SCardCancel(SCARDCONTEXT context);
// length goes in as the buffer's size and comes back as the list's length, both ending zeros
// included. A null readers asks for that length alone. With SCARD_AUTOALLOCATE in length, readers
// is really the address of a char*, and the block it receives goes back through SCardFreeMemory.
LONG SCardListReadersA(SCARDCONTEXT context, const char* groups, char* readers, DWORD* length);
LONG SCardListReaderGroupsA(SCARDCONTEXT context, char* groups, DWORD* length);
LONG SCardIntroduceReaderA(SCARDCONTEXT context, const char* reader, const char* device);
LONG SCardForgetReaderA(SCARDCONTEXT context, const char* reader);
LONG SCardIntroduceReaderGroupA(SCARDCONTEXT context, const char* group);
LONG SCardForgetReaderGroupA(SCARDCONTEXT context, const char* group);
LONG SCardAddReaderToGroupA(SCARDCONTEXT context, const char* reader, const char* group);
LONG SCardRemoveReaderFromGroupA(SCARDCONTEXT context, const char* reader, const char* group);
LONG SCardConnectA(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD preferredProtocols,
                   SCARDHANDLE* card, DWORD* activeProtocol);
LONG SCardReconnect(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols, DWORD initialization,
                    DWORD* activeProtocol);
// An unknown disposition is refused and leaves the handle connected, so the caller can still
// disconnect it.
LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition);
LONG SCardBeginTransaction(SCARDHANDLE card);
LONG SCardEndTransaction(SCARDHANDLE card, DWORD disposition);
LONG SCardStatusA(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state, DWORD* protocol, BYTE* atr,
                  DWORD* atrLength);
LONG SCardTransmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* send, DWORD sendLength,
                   SCARD_IO_REQUEST* receivePci, BYTE* receive, DWORD* receiveLength);
LONG SCardControl(SCARDHANDLE card, DWORD controlCode, const void* in, DWORD inLength, void* out, DWORD outLength,
                  DWORD* returned);
LONG SCardGetAttrib(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length);
LONG SCardSetAttrib(SCARDHANDLE card, DWORD attribute, const BYTE* value, DWORD length);
// Each entry carries input and output: dwCurrentState is what the caller last saw, dwEventState
// receives the state now. The caller copies one into the other, without SCARD_STATE_CHANGED,
// before it waits again.
LONG SCardGetStatusChangeA(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states, DWORD count);
LONG SCardFreeMemory(SCARDCONTEXT context, const void* memory);
HANDLE SCardAccessStartedEvent();
void SCardReleaseStartedEvent();
}
