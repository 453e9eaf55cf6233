// Fuzz target for what reaches the signature API from outside its process on the PC/SC road: the
// service's pass-through answer, and the shared info block that every process of the user may write.
// The first byte chooses which; nothing may read past the bytes given or trust a value out of range.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quillet/pcsc/kt_pcsc_transport.h"
#include "quillet/pcsc/zka_info_block.h"
#include "testing/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t restSize = size - 1;
    if (data[0] % 2 == 0) {
        ByteString answer;
        std::uint16_t statusWord = 0;
        if (ParseCtApiAnswer(rest, restSize, answer, statusWord)) {
            FUZZ_CHECK(answer.size() + 3 == restSize);
            FUZZ_CHECK(answer.size() >= 2 || rest[2] == 3);
        }
        return 0;
    }
    // The block as another process left it: the input, zero-filled to the mapped size.
    std::vector<std::uint8_t> view(C_ZkaInfoBlock::kUsedSize, 0);
    std::memcpy(view.data(), rest, std::min(restSize, view.size()));
    C_ZkaInfoBlock block(view.data());
    if (auto cached = block.CachedAnswer()) {
        FUZZ_CHECK(block.CacheValid());
        FUZZ_CHECK(cached->size() >= C_ZkaInfoBlock::kMinCachedLength);
        FUZZ_CHECK(cached->size() <= C_ZkaInfoBlock::kCachedAnswerSize);
    }
    FUZZ_CHECK(block.SignaturesAllowed() <= C_ZkaInfoBlock::kMaxSignaturesPerEntry);
    FUZZ_CHECK(block.SignaturesLeft() <= block.SignaturesAllowed());
    FUZZ_CHECK(block.MinPinLength() <= C_ZkaInfoBlock::kMaxPinLength);
    (void)block.PinLengthClass();
    (void)block.ActivationId();
    // Whatever was there, storing an answer leaves the counters and the view's end untouched.
    const ByteString answer(restSize % 5000, '\x11');
    const std::uint8_t tail = view.back();
    const bool stored = block.StoreAnswer(answer, 5, 6);
    FUZZ_CHECK(stored == (answer.size() >= C_ZkaInfoBlock::kMinCachedLength &&
                          answer.size() <= C_ZkaInfoBlock::kCachedAnswerSize));
    FUZZ_CHECK(stored == block.CacheValid());
    FUZZ_CHECK(view.back() == tail);
    if (stored) FUZZ_CHECK(block.CachedAnswer() == answer && block.SignaturesAllowed() == 5);
    return 0;
}
