/*
 * Converts between the keyboard line's raw messages and their structures. Byte 0 is the kind, byte
 * 1 the unit or value, and the rest the payload; the parsers check the length before reading and
 * refuse a bad message whole. ExchangeMessage checks no size, so ParseRequest takes its result
 * back only for commands of 4 to 2046 bytes.
 */
#include "simulator/lines/keyboard_line_protocol.h"

#include <algorithm>

namespace sim::kbline {

std::optional<Request> ParseRequest(std::span<const std::uint8_t> message) {
    if (message.empty() || message.size() > kMaxMessage) return std::nullopt;
    Request request;
    request.kind = message[0];
    if (request.kind == kWatchCards) return message.size() == 1 ? std::optional(request) : std::nullopt;
    // Kind, unit and a command of at least four bytes: 5 bytes are refused, 6 are the shortest
    // accepted.
    if (request.kind != kExchange || message.size() < 2 + 4) return std::nullopt;
    request.dad = message[1];
    request.command.assign(message.begin() + 2, message.end());
    return request;
}

std::optional<Reply> ParseReply(std::span<const std::uint8_t> message) {
    if (message.size() < 2 || message.size() > kMaxMessage) return std::nullopt;
    Reply reply;
    reply.kind = message[0];
    reply.value = message[1];
    switch (reply.kind) {
        case kAnswer:
            // An answer carries at least its status word.
            if (message.size() < 4) return std::nullopt;
            reply.answer.assign(message.begin() + 2, message.end());
            return reply;
        case kCardState:
        case kCardChange:
            // The state is strictly 0 or 1, with nothing after it.
            if (message.size() != 2 || reply.value > 1) return std::nullopt;
            return reply;
        case kRefused:
            return message.size() == 2 ? std::optional(reply) : std::nullopt;
        default:
            return std::nullopt;
    }
}

std::vector<std::uint8_t> ExchangeMessage(std::uint8_t dad, std::span<const std::uint8_t> command) {
    std::vector<std::uint8_t> message(2 + command.size());
    message[0] = kExchange;
    message[1] = dad;
    std::copy(command.begin(), command.end(), message.begin() + 2);
    return message;
}

}  // namespace sim::kbline
