// The simulated parallel port from the driver's end of its line: status lines on connect and on
// every switch, blocks cut by their length byte and answered, the reset pulse, and
// the clock-rate fault that corrupts blocks only above its level.
#include <gtest/gtest.h>

#include "platform/serial/parallel_port_line.h"
#include "simulator/lines/sim_parallel_port.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"

namespace sim {
namespace {

class SimParallelPortTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        port_ = std::make_unique<SimParallelPort>(*FindModel("lpt-palvio"), root() / "dev" / "LPT1");
        ASSERT_TRUE(port_->Start()) << port_->Problem();
        ASSERT_TRUE(line_.Open((root() / "dev" / "LPT1").string()));
    }
    // The next message of a kind, within a bound.
    std::optional<Bytes> Next(std::uint8_t kind) {
        std::vector<std::uint8_t> message;
        for (int i = 0; i < 100; ++i) {
            auto got = line_.Wait(100, message);
            if (got == platform::lpt::ParallelPortLine::Got::kGone) return std::nullopt;
            if (got == platform::lpt::ParallelPortLine::Got::kMessage && message[0] == kind)
                return Bytes(message.begin() + 1, message.end());
        }
        return std::nullopt;
    }
    // One block out, the reader's answer in (its pieces put together).
    Bytes Exchange(const Bytes& block) {
        EXPECT_TRUE(line_.Send(platform::lpt::kData, block));
        Bytes answer;
        while (answer.size() < 3 || answer.size() < 4u + answer[2]) {
            auto piece = Next(platform::lpt::kData);
            if (!piece) break;
            answer.insert(answer.end(), piece->begin(), piece->end());
        }
        return answer;
    }
    static bool CheckFits(const Bytes& block) {
        std::uint8_t x = 0;
        for (std::uint8_t b : block) x ^= b;
        return x == 0;
    }

    std::unique_ptr<SimParallelPort> port_;
    platform::lpt::ParallelPortLine line_;
};

TEST_F(SimParallelPortTest, StatusLinesAndTheirSwitches) {
    EXPECT_EQ(HexText(Next(platform::lpt::kStatus).value_or(Bytes{})), "03");
    ASSERT_TRUE(port_->SetPower("printer", false));
    EXPECT_EQ(HexText(Next(platform::lpt::kStatus).value_or(Bytes{})), "02");
    ASSERT_TRUE(port_->SetPower("reader", false));
    EXPECT_EQ(HexText(Next(platform::lpt::kStatus).value_or(Bytes{})), "00");
    EXPECT_FALSE(port_->SetPower("fan", false));
    EXPECT_EQ(port_->State(), "reader off printer off clock 7");
    platform::lpt::ParallelPortLine second;
    ASSERT_TRUE(second.Open((root() / "dev" / "LPT1").string()));
    std::vector<std::uint8_t> message;
    EXPECT_EQ(second.Wait(2000, message), platform::lpt::ParallelPortLine::Got::kGone) << "one driver at a time";
}

TEST_F(SimParallelPortTest, BlocksAreAnsweredAndTheClockFaultCorruptsAboveItsLevel) {
    EXPECT_EQ(HexText(Exchange({0xE2, 0xC0, 0x00, 0x22})), "2E E0 00 CE");
    ASSERT_TRUE(port_->ScriptFault("clock-errors 3 1"));
    Bytes status = {0x12, 0x00, 0x05, 0x20, 0x13, 0x00, 0x80, 0x00, 0xA4};
    const Bytes corrupted = Exchange(status);
    ASSERT_GE(corrupted.size(), 4u);
    EXPECT_EQ(corrupted.size(), 4u + corrupted[2]) << "the length byte is never the one corrupted";
    EXPECT_FALSE(CheckFits(corrupted)) << "level 7 is above 3";
    const std::uint8_t level = 3;
    ASSERT_TRUE(line_.Send(platform::lpt::kClock, std::span(&level, 1)));
    ASSERT_TRUE(testing_support::Eventually([&] { return port_->ClockLevel() == 3; }));
    // The reader repeats its last block on the host's retransmission request.
    EXPECT_TRUE(CheckFits(Exchange({0x12, 0x81, 0x00, 0x93})));
    // The reset pulse: the reader is silent again until a resynchronisation.
    ASSERT_TRUE(line_.Send(platform::lpt::kReset));
    ASSERT_TRUE(testing_support::Eventually([&] { return !port_->Reader().Synchronised(); }));
    EXPECT_FALSE(port_->ScriptFault("clock-errors 9"));
    EXPECT_FALSE(port_->ScriptFault("split-delay -1"));
}

}  // namespace
}  // namespace sim
