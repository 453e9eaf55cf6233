// Fuzz target for the simulated reader's side of the block protocol and the card terminal behind it:
// the host's blocks as they come off the wire. The first byte picks the model and the card in the slot;
// then records of a length byte, a flag byte and that many bytes: with flag bit 0 the record is sent
// as it is, otherwise LEN and the check byte are filled in so that most blocks pass the checks and
// reach the terminal. Every block the reader sends is whole: LEN matches and the check byte is right.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "simulator/core/block_protocol_reader.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/sim_reader.h"
#include "testing/fake_clock.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

std::uint8_t Xor(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

// Takes everything the reader has to send, moving the clock on to what falls due (bounded).
void Drain(sim::SimReader& reader, testing_support::FakeClock& clock) {
    for (int round = 0; round < 64; ++round) {
        while (auto out = reader.TakeOutput()) {
            const sim::Bytes& b = out->bytes;
            if (out->kind != sim::ReaderOutput::Kind::kBlock) continue;
            FUZZ_CHECK(b.size() >= 4);
            FUZZ_CHECK(b[2] + 4u == b.size());
            FUZZ_CHECK(Xor(std::span(b).first(b.size() - 1)) == b.back());
        }
        auto due = reader.NextDueMs();
        if (!due) return;
        std::uint64_t now = clock.SteadyMs();
        clock.Advance(*due > now ? *due - now : 1);
        reader.Poll();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    testing_support::FakeClock clock;
    const auto& models = sim::AllModels();
    sim::SimReader reader(models[(data[0] & 0x1F) % models.size()], (data[0] & 0x80) != 0);
    switch ((data[0] >> 5) & 3) {
        case 1:
            reader.InsertCard(std::make_unique<sim::ProcessorCard>());
            break;
        case 2:
            reader.InsertCard(std::make_unique<sim::MemoryCard>());
            break;
        default:
            break;
    }
    const std::uint8_t resync[] = {0xE2, 0xC0, 0x00, 0x22};
    reader.ReceiveBlock(resync);
    Drain(reader, clock);

    std::size_t pos = 1;
    while (pos + 2 <= size) {
        const std::size_t length = data[pos];
        const bool raw = (data[pos + 1] & 1) != 0;
        pos += 2;
        const std::size_t take = length < size - pos ? length : size - pos;
        sim::Bytes block(data + pos, data + pos + take);
        pos += take;
        if (!raw) {
            block.resize(block.size() < 2 ? 2 : block.size());
            const std::size_t inf = block.size() - 2 > 255 ? 255 : block.size() - 2;
            block.resize(2 + inf);
            block.insert(block.begin() + 2, static_cast<std::uint8_t>(inf));
            block.push_back(Xor(block));
        }
        reader.ReceiveBlock(block);
        Drain(reader, clock);
    }
    return 0;
}
