// What the parallel-port driver makes of the bytes the port brought: one block framed by its
// length byte (NAD, PCB, LEN, INF, check byte) for a read, a partial block once the character
// waiting time has passed, nothing while the read time runs. Pure functions, so the framing is
// tested and fuzzed apart from the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvlpt {

// How many of the bytes the next read hands over now: a whole block when one is there, all of
// them when the character waiting time has run out since the last byte, else 0 (wait on).
std::size_t ReadyBytes(std::span<const std::uint8_t> received, bool characterTimeOver);
// The bytes of the block a 95/98 write code carries (the block, its check byte and one zero byte
// after it); 0 when the input is too short for the block its length byte announces.
std::size_t BlockInWriteInput(std::span<const std::uint8_t> input);

}  // namespace kvlpt
