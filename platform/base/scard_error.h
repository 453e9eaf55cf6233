// The smart-card result codes (SCARD_S_, SCARD_E_, SCARD_F_, SCARD_W_, SCARD_P_) as the
// smart-card API returns them; their system texts come with platform::ErrorText.
#pragma once

#include "platform/base/win_types.h"

// The codes have their top bit set, so as a 32-bit LONG they are negative: 0x80100001 becomes
// -2146435071. The explicit cast says that this wrap is meant; casting back to DWORD gives the
// first number again. Being constexpr, it lets the constants below serve as case labels.
inline constexpr LONG ScardCode(DWORD value) { return static_cast<LONG>(value); }

// The one code here that is not negative, and the one without a text in ScardErrorText.
inline constexpr LONG SCARD_S_SUCCESS = 0;
// Each code from here on has its row in the table of ScardErrorText; a code added here needs one
// too.
inline constexpr LONG SCARD_F_INTERNAL_ERROR = ScardCode(0x80100001);
inline constexpr LONG SCARD_E_CANCELLED = ScardCode(0x80100002);
inline constexpr LONG SCARD_E_INVALID_HANDLE = ScardCode(0x80100003);
inline constexpr LONG SCARD_E_INVALID_PARAMETER = ScardCode(0x80100004);
inline constexpr LONG SCARD_E_INVALID_TARGET = ScardCode(0x80100005);
inline constexpr LONG SCARD_E_NO_MEMORY = ScardCode(0x80100006);
inline constexpr LONG SCARD_F_WAITED_TOO_LONG = ScardCode(0x80100007);
inline constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = ScardCode(0x80100008);
inline constexpr LONG SCARD_E_UNKNOWN_READER = ScardCode(0x80100009);
inline constexpr LONG SCARD_E_TIMEOUT = ScardCode(0x8010000A);
inline constexpr LONG SCARD_E_SHARING_VIOLATION = ScardCode(0x8010000B);
inline constexpr LONG SCARD_E_NO_SMARTCARD = ScardCode(0x8010000C);
inline constexpr LONG SCARD_E_UNKNOWN_CARD = ScardCode(0x8010000D);
inline constexpr LONG SCARD_E_CANT_DISPOSE = ScardCode(0x8010000E);
inline constexpr LONG SCARD_E_PROTO_MISMATCH = ScardCode(0x8010000F);
inline constexpr LONG SCARD_E_NOT_READY = ScardCode(0x80100010);
inline constexpr LONG SCARD_E_INVALID_VALUE = ScardCode(0x80100011);
inline constexpr LONG SCARD_E_SYSTEM_CANCELLED = ScardCode(0x80100012);
inline constexpr LONG SCARD_F_COMM_ERROR = ScardCode(0x80100013);
inline constexpr LONG SCARD_F_UNKNOWN_ERROR = ScardCode(0x80100014);
inline constexpr LONG SCARD_E_INVALID_ATR = ScardCode(0x80100015);
inline constexpr LONG SCARD_E_NOT_TRANSACTED = ScardCode(0x80100016);
inline constexpr LONG SCARD_E_READER_UNAVAILABLE = ScardCode(0x80100017);
// F, E and P codes share one run of numbers, so the kind of a code cannot be told from its range.
inline constexpr LONG SCARD_P_SHUTDOWN = ScardCode(0x80100018);
inline constexpr LONG SCARD_E_PCI_TOO_SMALL = ScardCode(0x80100019);
inline constexpr LONG SCARD_E_READER_UNSUPPORTED = ScardCode(0x8010001A);
inline constexpr LONG SCARD_E_DUPLICATE_READER = ScardCode(0x8010001B);
inline constexpr LONG SCARD_E_CARD_UNSUPPORTED = ScardCode(0x8010001C);
inline constexpr LONG SCARD_E_NO_SERVICE = ScardCode(0x8010001D);
inline constexpr LONG SCARD_E_SERVICE_STOPPED = ScardCode(0x8010001E);
inline constexpr LONG SCARD_E_UNEXPECTED = ScardCode(0x8010001F);
// The run without gaps ends at 0x8010001F; the numbers between that and 0x8010002E have no name
// here, and ScardErrorText gives null for them.
inline constexpr LONG SCARD_E_NO_READERS_AVAILABLE = ScardCode(0x8010002E);
// The W codes are negative like the errors, so a test for a value below zero catches them too.
inline constexpr LONG SCARD_W_UNSUPPORTED_CARD = ScardCode(0x80100065);
inline constexpr LONG SCARD_W_UNRESPONSIVE_CARD = ScardCode(0x80100066);
inline constexpr LONG SCARD_W_UNPOWERED_CARD = ScardCode(0x80100067);
inline constexpr LONG SCARD_W_RESET_CARD = ScardCode(0x80100068);
inline constexpr LONG SCARD_W_REMOVED_CARD = ScardCode(0x80100069);
inline constexpr LONG SCARD_W_SECURITY_VIOLATION = ScardCode(0x8010006A);

namespace platform {

// The system text of a smart-card code (without its line end); null for a number that is not a
// smart-card code.
const char* ScardErrorText(DWORD code);

}  // namespace platform
