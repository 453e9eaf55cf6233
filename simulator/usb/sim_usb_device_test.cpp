// The USB device of a simulated reader, driven directly: descriptors, control requests, the
// frames in 64-byte packets on the bulk pipes, the interrupt announcements and card events, and
// the bus faults.
#include <gtest/gtest.h>

#include <optional>

#include "simulator/core/processor_card.h"
#include "simulator/usb/sim_usb_device.h"
#include "testing/fake_clock.h"

namespace sim::usb {
namespace {

class SimUsbDeviceTest : public ::testing::Test {
protected:
    explicit SimUsbDeviceTest(const char* model = "vinta") : device_(*FindModel(model), 7) {}

    // Writes a block as the host does: a frame (00, length low first, block) in pieces of 64.
    void WriteBlock(Bytes block) {
        block.push_back(XorCheck(block));
        Bytes frame{0x00, static_cast<std::uint8_t>(block.size()), static_cast<std::uint8_t>(block.size() >> 8)};
        frame.insert(frame.end(), block.begin(), block.end());
        for (std::size_t at = 0; at < frame.size(); at += 64) {
            std::size_t n = std::min<std::size_t>(64, frame.size() - at);
            std::optional<TransferResult> done;
            device_.SubmitOut(SimUsbDevice::kPipeBulkOut, std::span(frame).subspan(at, n),
                              [&done](TransferResult r) { done = std::move(r); });
            ASSERT_TRUE(done);
            ASSERT_EQ(done->status, TransferStatus::kOk);
            ASSERT_EQ(done->length, n);
        }
    }
    // Submits a read and returns its result when it completed at once.
    std::optional<TransferResult> Read(int pipe, std::size_t length) {
        std::optional<TransferResult> done;
        device_.SubmitIn(pipe, length, [&done](TransferResult r) { done = std::move(r); });
        return done;
    }
    // Reads one announced answer the way the host library does: the interrupt, then 64-byte pieces.
    Bytes ReadAnswer() {
        auto message = Read(SimUsbDevice::kPipeInterrupt, 64);
        if (!message || message->data.size() != 64 || message->data[0] != 1) return {};
        std::size_t length = message->data[2] | static_cast<std::size_t>(message->data[3]) << 8;
        Bytes frame;
        while (frame.size() < length + 3) {
            auto piece = Read(SimUsbDevice::kPipeBulkIn, 64);
            if (!piece || piece->status != TransferStatus::kOk) return {};
            frame.insert(frame.end(), piece->data.begin(), piece->data.end());
        }
        EXPECT_EQ(frame.size(), length + 3);
        EXPECT_EQ(frame[1] | frame[2] << 8, static_cast<int>(length));
        return Bytes(frame.begin() + 3, frame.end());
    }
    TransferResult ControlIn(std::uint8_t request, std::uint16_t value, std::uint16_t length) {
        return device_.Control({0x80, request, value, 0, length});
    }

    testing_support::FakeClock clock_;
    SimUsbDevice device_;
};

TEST_F(SimUsbDeviceTest, DescriptorsNameTheModelAndItsThreePipes) {
    EXPECT_EQ(HexText(ControlIn(0x06, 0x0100, 18).data),
              "12 01 10 01 00 00 00 40 2B 4E 00 01 04 03 01 02 03 01");
    Bytes config = ControlIn(0x06, 0x0200, 255).data;
    EXPECT_EQ(HexText(config),
              "09 02 27 00 01 01 00 80 32 09 04 00 00 03 FF 00 00 00 "
              "07 05 81 03 40 00 10 07 05 82 02 40 00 00 07 05 02 02 40 00 00");
    EXPECT_EQ(ControlIn(0x06, 0x0200, 9).data.size(), 9u);  // the head first, as the stack asks
    Bytes product = ControlIn(0x06, 0x0302, 255).data;
    std::string text;
    for (std::size_t i = 2; i < product.size(); i += 2) text += static_cast<char>(product[i]);
    EXPECT_EQ(text, "Kavira vinta USB");
    Bytes serial = ControlIn(0x06, 0x0303, 255).data;
    EXPECT_EQ(serial.size(), 2u + 16u);  // "00000007"
    EXPECT_EQ(HexText(ControlIn(0x06, 0x0300, 255).data), "04 03 09 04");
    EXPECT_EQ(ControlIn(0x06, 0x0304, 255).status, TransferStatus::kStalled);
    EXPECT_EQ(device_.Control({0x00, 0x09, 1, 0, 0}).status, TransferStatus::kOk);
    EXPECT_EQ(HexText(ControlIn(0x08, 0, 1).data), "01");
    EXPECT_EQ(device_.Control({0x21, 0x01, 0, 0, 0}).status, TransferStatus::kOk);  // a class request
}

TEST_F(SimUsbDeviceTest, AnswersAreAnnouncedOnTheInterruptPipeThenReadInPackets) {
    WriteBlock(ParseHex("E2 C0 00"));
    EXPECT_EQ(HexText(ReadAnswer()), "2E E0 00 CE");
    // A chained command block of 255 bytes goes out in pieces of 64, 64, 64, 64 and 6.
    Bytes block{0x12, 0x20, 0xFF};
    block.resize(3 + 255, 0x41);
    WriteBlock(block);
    EXPECT_EQ(HexText(ReadAnswer()), "21 A0 00 81");
    WriteBlock(ParseHex("12 40 00"));  // the chain ends: 255 bytes of nonsense
    EXPECT_EQ(HexText(ReadAnswer()), "21 00 02 67 00 44");
    WriteBlock(ParseHex("12 00 05 FF 80 01 00 00"));  // reader information: a chained answer
    Bytes first = ReadAnswer();
    ASSERT_EQ(first.size(), 258u);  // 254 INF bytes
    EXPECT_EQ(HexText(std::span(first).first(3)), "21 60 FE");  // the reader's N(S) is 1 now
    EXPECT_FALSE(Read(SimUsbDevice::kPipeInterrupt, 64));  // nothing more before the acknowledgement
}

TEST_F(SimUsbDeviceTest, AFrameCanBeReadAsTheDriverReadsContinuously) {
    WriteBlock(ParseHex("E2 C0 00"));
    ReadAnswer();
    WriteBlock(ParseHex("12 00 05 FF 80 01 00 00"));
    ASSERT_TRUE(Read(SimUsbDevice::kPipeInterrupt, 64));
    // The first packet's bytes 1 and 2 give the frame length L; one transfer of L - 61 the rest.
    auto head = Read(SimUsbDevice::kPipeBulkIn, 64);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->data.size(), 64u);
    std::size_t length = head->data[1] | static_cast<std::size_t>(head->data[2]) << 8;
    ASSERT_EQ(length, 258u);
    auto rest = Read(SimUsbDevice::kPipeBulkIn, length - 61);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data.size(), length - 61);
    // A transfer never reaches into the next frame: a short read ends at the frame's end.
    WriteBlock(ParseHex("12 80 00"));
    ASSERT_TRUE(Read(SimUsbDevice::kPipeInterrupt, 64));
    auto next = Read(SimUsbDevice::kPipeBulkIn, 4096);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data.size(), 3u + 258u);
}

TEST_F(SimUsbDeviceTest, CardEventsComeOnTheInterruptPipeAndAReadWaitsForData) {
    std::optional<TransferResult> waiting;
    device_.SubmitIn(SimUsbDevice::kPipeInterrupt, 64, [&waiting](TransferResult r) { waiting = std::move(r); });
    EXPECT_FALSE(waiting);
    device_.Reader().InsertCard(std::make_unique<ProcessorCard>());
    ASSERT_TRUE(waiting);
    EXPECT_EQ(HexText(std::span(waiting->data).first(4)), "00 00 2E E6");
    device_.Reader().RemoveCard();
    EXPECT_EQ(HexText(std::span(Read(SimUsbDevice::kPipeInterrupt, 64)->data).first(4)), "00 00 2E F6");
}

TEST_F(SimUsbDeviceTest, StalledPipeFailsUntilItsHaltIsCleared) {
    WriteBlock(ParseHex("E2 C0 00"));
    ASSERT_TRUE(Read(SimUsbDevice::kPipeInterrupt, 64));
    ASSERT_TRUE(device_.ScriptFault("stall in"));
    EXPECT_EQ(Read(SimUsbDevice::kPipeBulkIn, 64)->status, TransferStatus::kStalled);
    EXPECT_EQ(device_.Control({0x02, 0x01, 0, 0x82, 0}).status, TransferStatus::kOk);  // CLEAR_FEATURE halt
    EXPECT_EQ(HexText(Read(SimUsbDevice::kPipeBulkIn, 64)->data), "00 04 00 2E E0 00 CE");
    ASSERT_TRUE(device_.ScriptFault("stall out"));
    std::optional<TransferResult> out;
    Bytes piece = ParseHex("00 04 00 E2 C0 00 22");
    device_.SubmitOut(SimUsbDevice::kPipeBulkOut, piece, [&out](TransferResult r) { out = std::move(r); });
    EXPECT_EQ(out->status, TransferStatus::kStalled);
    EXPECT_FALSE(device_.ScriptFault("stall sideways"));
}

TEST_F(SimUsbDeviceTest, UnplugInTheMiddleOfACommand) {
    int unplugged = 0;
    device_.SetUnplugHandler([&unplugged] { ++unplugged; });
    WriteBlock(ParseHex("E2 C0 00"));
    ReadAnswer();
    ASSERT_TRUE(device_.ScriptFault("unplug-during-command"));
    std::optional<TransferResult> waiting;
    device_.SubmitIn(SimUsbDevice::kPipeInterrupt, 64, [&waiting](TransferResult r) { waiting = std::move(r); });
    WriteBlock(ParseHex("12 00 05 20 13 00 46 00"));
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, TransferStatus::kNoDevice);
    EXPECT_EQ(unplugged, 1);
    EXPECT_TRUE(device_.Unplugged());
    EXPECT_EQ(Read(SimUsbDevice::kPipeBulkIn, 64)->status, TransferStatus::kNoDevice);
    EXPECT_EQ(device_.Control({0x80, 0x06, 0x0100, 0, 18}).status, TransferStatus::kNoDevice);
    EXPECT_FALSE(device_.Reader().Synchronised());
}

class NoProductTextTest : public SimUsbDeviceTest {
protected:
    NoProductTextTest() : SimUsbDeviceTest("pinpad-notext") {}
};

TEST_F(NoProductTextTest, DeviceWithoutProductString) {
    Bytes device = ControlIn(0x06, 0x0100, 18).data;
    EXPECT_EQ(device[15], 0);  // iProduct
    EXPECT_EQ(ControlIn(0x06, 0x0302, 255).status, TransferStatus::kStalled);
    EXPECT_TRUE(device_.Model().ContinuousMode());
}

}  // namespace
}  // namespace sim::usb
