/*
 * Both lengths come from the third byte: LEN plus three header bytes and a check byte, so LEN 0xFF
 * announces 259 bytes, computed without 8-bit wraparound.
 */
#include "standins/kvlpt/kvlpt_framing.h"

namespace kvlpt {

std::size_t ReadyBytes(std::span<const std::uint8_t> received, bool characterTimeOver) {
    if (received.size() >= 3 && received.size() >= 4u + received[2]) return 4u + received[2];
    return characterTimeOver ? received.size() : 0;
}

std::size_t BlockInWriteInput(std::span<const std::uint8_t> input) {
    if (input.size() < 5) return 0;
    const std::size_t block = 4u + input[2];
    return input.size() >= block + 1 ? block : 0;
}

}  // namespace kvlpt
