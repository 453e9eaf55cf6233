// The test smart-card reader driver "KvScard": its vendor control codes, by which tests put a card
// in and take it out, and the code its SCardControl echo answers. The standard smart-card requests
// it serves are those of platform/scard/smartcard_ioctl.h.
#pragma once

#include <cstdint>

#include "platform/scard/smartcard_ioctl.h"

// in: the card's answer to reset (none: a card that does not answer).
inline constexpr std::uint32_t IOCTL_KVSCARD_INSERT = scard::SmartcardCtlCode(2048);
inline constexpr std::uint32_t IOCTL_KVSCARD_REMOVE = scard::SmartcardCtlCode(2049);
// Answers its input bytes in reverse order (a vendor request through SCardControl).
inline constexpr std::uint32_t IOCTL_KVSCARD_REVERSE = scard::SmartcardCtlCode(2050);
// out: KvScardCounts.
inline constexpr std::uint32_t IOCTL_KVSCARD_COUNTS = scard::SmartcardCtlCode(2051);
// in: the new card's answer to reset. The card is taken out and another put in at once: a waiting
// absence request is answered, and the state read after it already says "present".
inline constexpr std::uint32_t IOCTL_KVSCARD_SWAP = scard::SmartcardCtlCode(2052);
// in: a count. So many of the next power-ups find the reader busy (STATUS_DEVICE_BUSY).
inline constexpr std::uint32_t IOCTL_KVSCARD_BUSY_POWERS = scard::SmartcardCtlCode(2053);
// in: the new card's answer to reset. As IOCTL_KVSCARD_SWAP, but so fast that the reader's slot
// watch misses it: no waiting presence or absence request is answered; the new card is unpowered.
inline constexpr std::uint32_t IOCTL_KVSCARD_SWAP_UNSEEN = scard::SmartcardCtlCode(2054);
// in: milliseconds (at most 30000). Answers after that long, as a request that waits for the
// user at the reader (a PIN entered on its keys) does.
inline constexpr std::uint32_t IOCTL_KVSCARD_TAKE_TIME = scard::SmartcardCtlCode(2055);

struct KvScardCounts {
    std::uint32_t coldResets;
    std::uint32_t warmResets;
    std::uint32_t powerDowns;
    std::uint32_t transmits;
    std::uint32_t ejects;
};

// What the driver tells of itself: the reader name "KAVIRA Test Reader <unit>".
inline constexpr const char* kKvScardVendor = "KAVIRA";
inline constexpr const char* kKvScardType = "Test Reader";
// A vendor attribute it keeps for SCardSetAttrib / SCardGetAttrib.
inline constexpr std::uint32_t kKvScardUserAttribute = 0x00FF0001;
