// Fuzz target for the parallel-port driver's framing: the bytes the port brought, taken as a
// stream and handed over read by read (the first byte says when the character time is over), and
// the 95/98 write code's input. Every read stays within what came; a whole block is exactly
// 3 + LEN + 1 bytes; a write never reaches past its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "standins/kvlpt/kvlpt_framing.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t timing = data[0];
    std::vector<std::uint8_t> received(data + 1, data + size);
    for (int round = 0; !received.empty() && round < 64; ++round) {
        const bool over = (timing >> (round % 8)) & 1;
        const std::size_t ready = kvlpt::ReadyBytes(received, over);
        FUZZ_CHECK(ready <= received.size());
        if (ready == 0) {
            FUZZ_CHECK(!over);
            break;
        }
        if (!over) FUZZ_CHECK(ready == 4u + received[2]);
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(ready));
    }
    const std::size_t block = kvlpt::BlockInWriteInput(std::span(data, size));
    FUZZ_CHECK(block == 0 || (block + 1 <= size && block == 4u + data[2]));
    return 0;
}
