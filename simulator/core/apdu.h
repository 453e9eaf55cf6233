// Command APDUs (ISO 7816-4 short form) and the data objects of card-terminal commands, as the
// simulated reader and cards read them. Parsing only; what a command does is the terminal's or
// the card's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "simulator/core/bytes.h"

namespace sim {

// Status words the simulated units answer with.
namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kOkProcessorCard = 0x9001;  // a reset answered by an asynchronous card
inline constexpr std::uint16_t kEndOfFile = 0x6282;
inline constexpr std::uint16_t kNoCardInTime = 0x6200;     // REQUEST ICC: no card within the time
inline constexpr std::uint16_t kCardAlreadyActive = 0x6201;
inline constexpr std::uint16_t kTimeout = 0x6400;          // reset failed, or no input in time
inline constexpr std::uint16_t kCancelled = 0x6401;
inline constexpr std::uint16_t kPinMismatch = 0x6402;
inline constexpr std::uint16_t kNoCard = 0x64A1;
inline constexpr std::uint16_t kCardNotActive = 0x64A2;
inline constexpr std::uint16_t kVerificationFailed = 0x6300;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSmNotSupported = 0x6882;
inline constexpr std::uint16_t kChainingNotSupported = 0x6884;
inline constexpr std::uint16_t kWrongFileType = 0x6981;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kBlocked = 0x6983;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kSmObjectsIncorrect = 0x6988;
inline constexpr std::uint16_t kNoCurrentEf = 0x6986;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFuncNotSupported = 0x6A81;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kRecordNotFound = 0x6A83;
inline constexpr std::uint16_t kNotEnoughMemory = 0x6A84;
inline constexpr std::uint16_t kTagUnknown = 0x6A85;
inline constexpr std::uint16_t kWrongP1P2 = 0x6A86;
inline constexpr std::uint16_t kRefNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongParams = 0x6A00;
inline constexpr std::uint16_t kOffsetOutside = 0x6B00;
inline constexpr std::uint16_t kWrongLe = 0x6C00;  // with the right length in SW2
inline constexpr std::uint16_t kInsNotSupported = 0x6D00;
inline constexpr std::uint16_t kClaNotSupported = 0x6E00;
inline constexpr std::uint16_t kNoPreciseDiagnosis = 0x6F00;
}  // namespace sw

struct CommandApdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    std::optional<std::uint32_t> le;  // 256 for a coded 00

    // Short APDUs of cases 1 to 4; nullopt for fewer than 4 bytes or an Lc that does not fit.
    static std::optional<CommandApdu> Parse(std::span<const std::uint8_t> bytes);
    // Short or extended APDUs (00 and two length bytes; an extended Le of 00 00 is 65536).
    static std::optional<CommandApdu> ParseAnyLength(std::span<const std::uint8_t> bytes);
    Bytes Encode() const;
};

Bytes WithStatus(Bytes data, std::uint16_t status);
inline Bytes StatusOnly(std::uint16_t status) { return WithStatus({}, status); }

// A data object of a card-terminal command: one-byte tags, or two-byte tags where the first byte's
// low five bits are all set (7F 20); length 0 to 254 in one byte, or FF and two bytes high first.
struct DataObject {
    std::uint16_t tag = 0;
    Bytes value;
};

// The objects of the bytes; nullopt when an object runs past the end.
std::optional<std::vector<DataObject>> ParseDataObjects(std::span<const std::uint8_t> bytes);
const DataObject* FindObject(const std::vector<DataObject>& objects, std::uint16_t tag);
void AppendObject(Bytes& out, std::uint16_t tag, std::span<const std::uint8_t> value);

}  // namespace sim
