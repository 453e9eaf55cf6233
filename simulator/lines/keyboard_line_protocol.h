// The keyboard reader's line as its own CT-API library talks to it: one message per CT-API
// exchange each way on a SEQPACKET socket in the root ("dev/KBRDR"), and a watch connection that
// hears the card slot's state and every change. Message layouts and their checked parsing only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim::kbline {

inline constexpr const char* kDeviceName = "KBRDR";  // in the root's dev folder
inline constexpr std::size_t kMaxMessage = 2048;

// Host to reader.
inline constexpr std::uint8_t kExchange = 0x01;    // dad, command
inline constexpr std::uint8_t kWatchCards = 0x02;  // nothing more
// Reader to host.
inline constexpr std::uint8_t kAnswer = 0x81;      // answering unit, answer (status word included)
inline constexpr std::uint8_t kCardState = 0x82;   // 1 card in, 0 none: the state when the watch begins
inline constexpr std::uint8_t kCardChange = 0x83;  // 1 inserted, 0 removed
inline constexpr std::uint8_t kRefused = 0x8F;     // reason
inline constexpr std::uint8_t kRefusedBusy = 1;    // another exchange is running
inline constexpr std::uint8_t kRefusedMalformed = 2;

struct Request {
    std::uint8_t kind = 0;
    std::uint8_t dad = 0;
    std::vector<std::uint8_t> command;
};

struct Reply {
    std::uint8_t kind = 0;
    std::uint8_t value = 0;  // the answering unit, the card state or the reason
    std::vector<std::uint8_t> answer;
};

// nullopt for a message that is none of the host's (an exchange needs a command of 4 bytes or more).
std::optional<Request> ParseRequest(std::span<const std::uint8_t> message);
// nullopt for a message that is none of the reader's.
std::optional<Reply> ParseReply(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> ExchangeMessage(std::uint8_t dad, std::span<const std::uint8_t> command);

}  // namespace sim::kbline
