// The test reader driver "KvCtApi": a reader of the PC/SC service as the signature API sees it, with
// the service's CT-API pass-through, its vendor attributes and, in its slot, a simulated card
// terminal. Its own control codes let tests put cards in, type keys, read the display and count
// what the reader was asked to do. Only for tests.
#pragma once

#include <cstdint>

#include "platform/scard/smartcard_ioctl.h"

// The service's pass-through: in [destination][source][CT-API command], out [CT-API result]
// [destination][source][answer with status word].
inline constexpr std::uint32_t CM_IOCTL_EXEC_CTAPI = scard::SmartcardCtlCode(3101);  // 0x313074

// The service's vendor attributes.
inline constexpr std::uint32_t SCARD_ATTR_SKIP_NEXT_POWER_DOWN = 0x7BA00;
inline constexpr std::uint32_t SCARD_ATTR_GET_ACTIVATION_ID = 0x7BA01;
inline constexpr std::uint32_t SCARD_ATTR_SET_AUTH_CODE = 0x7BA02;
inline constexpr std::uint32_t SCARD_ATTR_VERIFY_AUTH_CODE = 0x7BA03;

// Test controls. in: the card kind (KvCtApiCard) and, for the signature card, its options as words.
inline constexpr std::uint32_t IOCTL_KVCTAPI_INSERT = scard::SmartcardCtlCode(3900);
inline constexpr std::uint32_t IOCTL_KVCTAPI_REMOVE = scard::SmartcardCtlCode(3901);
// in: keys as characters ('0'-'9', 'o' OK, 'c' cancel, 'x' clear).
inline constexpr std::uint32_t IOCTL_KVCTAPI_KEYS = scard::SmartcardCtlCode(3902);
// out: the display's two lines, separated by a line feed.
inline constexpr std::uint32_t IOCTL_KVCTAPI_DISPLAY = scard::SmartcardCtlCode(3903);
// Ends the running keypad entry as timed out.
inline constexpr std::uint32_t IOCTL_KVCTAPI_TIMEOUT = scard::SmartcardCtlCode(3904);
// The next pass-through fails (STATUS_IO_DEVICE_ERROR) without reaching the terminal.
inline constexpr std::uint32_t IOCTL_KVCTAPI_FAIL_NEXT = scard::SmartcardCtlCode(3905);
// out: KvCtApiCounts.
inline constexpr std::uint32_t IOCTL_KVCTAPI_COUNTS = scard::SmartcardCtlCode(3906);
// out: one byte, 1 while a pass-through waits for keys.
inline constexpr std::uint32_t IOCTL_KVCTAPI_PENDING = scard::SmartcardCtlCode(3907);

// out: the pass-through inputs since the last call (at most 64), each as two length bytes (high first)
// and the input; the record starts afresh.
inline constexpr std::uint32_t IOCTL_KVCTAPI_TAKE_EXCHANGES = scard::SmartcardCtlCode(3908);

enum class KvCtApiCard : std::uint8_t { kProcessor = 0, kMemory = 1, kSignature = 2 };

struct KvCtApiCounts {
    std::uint32_t coldResets;
    std::uint32_t powerDowns;
    std::uint32_t powerDownsSkipped;
    std::uint32_t setProtocols;
    std::uint32_t cardCommands;      // pass-through to the card (destination 0)
    std::uint32_t terminalCommands;  // pass-through to the terminal (destination 1)
    std::uint32_t deviceInUseSets;
    std::uint32_t deviceInUse;  // the last value set
    std::uint32_t activationReads;
    std::uint32_t authCodeSets;
    std::uint32_t authCodeVerifies;
    std::uint32_t authCodeMatches;
    std::uint32_t skipPowerDownSets;
    std::uint32_t activationId;
};

// The reader's type, a DWORD "ReaderType" under the driver's Parameters key: 0 (or none) the PIN-pad
// reader with display, 1 the keyboard reader.
inline constexpr const char* kKvCtApiVendor = "VARNOX";
inline constexpr const char* kKvCtApiPinpadType = "Kavira pinpad/vinta USB";
inline constexpr const char* kKvCtApiKeyboardType = "Kavira Keyboard PC/SC";
