// The types, constants and function shapes of the smart-card API (WinSCard, ANSI names) as the
// system's code binds them at run time by name. Declarations only: the library that implements
// them is libwinscard, a client of the system host's resource manager.
#pragma once

#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/scard_error.h"
#include "platform/base/win_types.h"

using SCARDCONTEXT = std::uintptr_t;
using SCARDHANDLE = std::uintptr_t;

// These numbers cross into a library bound at run time, so no compiler or linker would notice a
// wrong one. They must stay equal to the published WinSCard values.
inline constexpr DWORD SCARD_SCOPE_USER = 0;
inline constexpr DWORD SCARD_SCOPE_SYSTEM = 2;
// As a length: the library allocates the buffer and hands back its address in place of the data.
inline constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFFu;

// Share modes are plain numbers and can't be combined: EXCLUSIVE | SHARED is 1 | 2 = 3, which is
// DIRECT.
inline constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr DWORD SCARD_SHARE_SHARED = 2;
inline constexpr DWORD SCARD_SHARE_DIRECT = 3;

// Protocols are bits. A connect may offer T0 | T1 (1 | 2 = 3) as preferredProtocols, and
// activeProtocol then reports the one chosen.
inline constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0;
inline constexpr DWORD SCARD_PROTOCOL_T0 = 1;
inline constexpr DWORD SCARD_PROTOCOL_T1 = 2;
inline constexpr DWORD SCARD_PROTOCOL_RAW = 0x10000;

// What happens to the card at a disconnect or at the end of a transaction. One value is passed,
// not a mask.
inline constexpr DWORD SCARD_LEAVE_CARD = 0;
inline constexpr DWORD SCARD_RESET_CARD = 1;
inline constexpr DWORD SCARD_UNPOWER_CARD = 2;
inline constexpr DWORD SCARD_EJECT_CARD = 3;

// Reader states are bits that arrive combined, such as PRESENT | INUSE = 0x0120, so test them with
// & and not ==. UNAWARE is 0 and can't be tested that way; as dwCurrentState it asks for the
// present state at once.
inline constexpr DWORD SCARD_STATE_UNAWARE = 0x0000;
inline constexpr DWORD SCARD_STATE_IGNORE = 0x0001;
inline constexpr DWORD SCARD_STATE_CHANGED = 0x0002;
inline constexpr DWORD SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr DWORD SCARD_STATE_EMPTY = 0x0010;
inline constexpr DWORD SCARD_STATE_PRESENT = 0x0020;
inline constexpr DWORD SCARD_STATE_ATRMATCH = 0x0040;
inline constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x0080;
inline constexpr DWORD SCARD_STATE_INUSE = 0x0100;
inline constexpr DWORD SCARD_STATE_MUTE = 0x0200;

// Attribute id for PFN_SCardGetAttrib that yields the card's answer-to-reset bytes.
inline constexpr DWORD SCARD_ATTR_ATR_STRING = 0x90303;

// Control codes of smart-card readers: the Windows device-control layout with the smart-card
// device type (0x31), buffered, any access.
inline constexpr DWORD SCARD_CTL_CODE(DWORD function) { return (0x31u << 16) | (function << 2); }

// Entry of the array given to PFN_SCardGetStatusChangeA. Order and sizes are binary layout shared
// with the library: with 8-byte pointers and 4-byte DWORDs, rgbAtr starts at 28 and the struct
// ends at 64 without tail padding.
struct SCARD_READERSTATEA {
    const char* szReader;
    void* pvUserData;
    // Set by the caller to the state it knows. Carry dwEventState over before the next call, or
    // the old difference ends that wait immediately.
    DWORD dwCurrentState;
    DWORD dwEventState;
    // Count of valid bytes in rgbAtr. An ATR has at most 33, so the 36-byte array has room to
    // spare.
    DWORD cbAtr;
    BYTE rgbAtr[36];
};

// Protocol header for PFN_SCardTransmit. cbPciLength counts the header itself, so it is 8 when
// nothing follows.
struct SCARD_IO_REQUEST {
    DWORD dwProtocol;
    DWORD cbPciLength;
};

using PFN_SCardEstablishContext = LONG (*)(DWORD scope, const void* reserved1, const void* reserved2,
                                           SCARDCONTEXT* context);
using PFN_SCardReleaseContext = LONG (*)(SCARDCONTEXT context);
using PFN_SCardListReadersA = LONG (*)(SCARDCONTEXT context, const char* groups, char* readers,
                                       DWORD* length);
using PFN_SCardConnectA = LONG (*)(SCARDCONTEXT context, const char* reader, DWORD shareMode,
                                   DWORD preferredProtocols, SCARDHANDLE* card, DWORD* activeProtocol);
using PFN_SCardReconnect = LONG (*)(SCARDHANDLE card, DWORD shareMode, DWORD preferredProtocols,
                                    DWORD initialization, DWORD* activeProtocol);
using PFN_SCardDisconnect = LONG (*)(SCARDHANDLE card, DWORD disposition);
using PFN_SCardGetAttrib = LONG (*)(SCARDHANDLE card, DWORD attribute, BYTE* value, DWORD* length);
using PFN_SCardSetAttrib = LONG (*)(SCARDHANDLE card, DWORD attribute, const BYTE* value, DWORD length);
using PFN_SCardTransmit = LONG (*)(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* send,
                                   DWORD sendLength, SCARD_IO_REQUEST* receivePci, BYTE* receive,
                                   DWORD* receiveLength);
using PFN_SCardStatusA = LONG (*)(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state,
                                  DWORD* protocol, BYTE* atr, DWORD* atrLength);
using PFN_SCardGetStatusChangeA = LONG (*)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATEA* states,
                                           DWORD count);
using PFN_SCardControl = LONG (*)(SCARDHANDLE card, DWORD controlCode, const void* in, DWORD inLength,
                                  void* out, DWORD outLength, DWORD* returned);
using PFN_SCardListReaderGroupsA = LONG (*)(SCARDCONTEXT context, char* groups, DWORD* length);
using PFN_SCardFreeMemory = LONG (*)(SCARDCONTEXT context, const void* memory);
using PFN_SCardBeginTransaction = LONG (*)(SCARDHANDLE card);
using PFN_SCardEndTransaction = LONG (*)(SCARDHANDLE card, DWORD disposition);
using PFN_SCardAccessStartedEvent = HANDLE (*)();
using PFN_SCardReleaseStartedEvent = void (*)();
