// The parallel-port driver from a user process, against a simulated parallel-port reader in the
// root's system host: the open code's answers by power state, blocks written in pieces and read
// whole, a partial block after the character waiting time, an idle read empty after the read time,
// cancel, the clock-rate limits, the 95/98 codes with their buffer checks, and the port going in
// the middle of a command. Each test ends with the kernel's teardown check. The framing as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/bytes.h"
#include "standins/kvlpt/kvlpt_codes.h"
#include "standins/kvlpt/kvlpt_framing.h"
#include "testing/eventually.h"
#include "testing/kernel_fixture.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test a loaded driver, a plugged reader and no open device: a test stores its handle
// in `device_`, which the helpers use and TearDown closes. The helpers share `event_`, so they run
// one request at a time.
class KvlptTest : public testing_support::TempRootTest {
protected:
    // The driver looks for "ReadTime" and opens the port's line at each device open, so the value
    // and the reader are both set up before a test calls Open.
    void SetUp() override {
        testing_support::RegisterDriverService("kvlpt", "kvlpt");
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kvlpt\\Parameters", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // Short enough that an idle read ends soon, where the driver's default would take 5000 ms.
        // It must stay a 4-byte REG_DWORD, or the driver falls back to that default.
        const DWORD readTime = 300;
        RegSetValueExA(key, "ReadTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&readTime), sizeof readTime);
        RegCloseKey(key);
        ASSERT_TRUE(sim_.EnsureRunning()) << sim_.LastError();
        ASSERT_EQ(platform::client::LoadKernelDriver("kvlpt"), ERROR_SUCCESS);
        auto reader = sim_.Plug("lpt-vinta");
        ASSERT_TRUE(reader) << sim_.LastError();
        reader_ = *reader;
        // A manual-reset event stays signalled once a request completes, so the helpers reset it
        // before each new one.
        event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    // The handle goes first: its cleanup stops the port's thread, cancels waiting reads and closes
    // the line. Only then can the driver be unloaded and the kernel checked for leftovers.
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        CloseHandle(event_);
        sim_.Unplug(reader_);
        platform::client::UnloadKernelDriver("kvlpt");
        const std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    // Overlapped, so a request may return as pending; the helpers then wait for it, and the cancel
    // test can act while its read is still waiting.
    HANDLE Open() {
        return CreateFileA("\\\\.\\KVRDEV", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }
    // A control code, waited for; the byte count, or the failure's NTSTATUS in `status`.
    bool Control(DWORD code, Bytes in, DWORD outSize, DWORD& returned, DWORD* status = nullptr,
                 Bytes* out = nullptr) {
        Bytes output(outSize);
        OVERLAPPED request{};
        request.hEvent = event_;
        ResetEvent(event_);
        returned = 0;
        BOOL ok = DeviceIoControl(device_, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                  output.empty() ? nullptr : output.data(), outSize, &returned, &request);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &request, &returned, TRUE);
        // The NTSTATUS itself is needed for the clock-rate limit, a code of the driver's own that
        // GetLastError would show only after translation.
        if (status != nullptr) *status = static_cast<DWORD>(request.Internal);
        // After a failure the output is left empty, so a caller can't take the buffer's zero bytes
        // for an answer.
        if (out != nullptr) *out = Bytes(output.begin(), output.begin() + (ok ? returned : 0));
        return ok;
    }
    DWORD OpenCode() {
        DWORD returned = 0;
        // Four 16-bit words, low byte first. The third, Cwt, is 0 here, which makes the driver use
        // its default of 20 ms. The returned count is the power state and not a number of bytes.
        EXPECT_TRUE(Control(kvlpt::kOpenReader, {1, 0, 51, 0, 0, 0, 0, 0}, 8, returned));
        return returned;
    }
    bool Write(const Bytes& bytes) {
        OVERLAPPED request{};
        request.hEvent = event_;
        ResetEvent(event_);
        DWORD written = 0;
        BOOL ok = WriteFile(device_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &request);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &request, &written, TRUE);
        // A write that succeeds but reports fewer bytes than it was given counts as failed too.
        return ok && written == bytes.size();
    }
    // One read of up to 273 bytes, waited for; nullopt with the error when it fails.
    std::optional<Bytes> Read(DWORD* error = nullptr) {
        // The largest framed block is 3 + 255 + 1 = 259 bytes, so this buffer holds any block and
        // the driver has no cause to refuse it as too small.
        Bytes buffer(kvlpt::kReadBlockSize);
        OVERLAPPED request{};
        request.hEvent = event_;
        ResetEvent(event_);
        DWORD count = 0;
        BOOL ok = ReadFile(device_, buffer.data(), static_cast<DWORD>(buffer.size()), &count, &request);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device_, &request, &count, TRUE);
        if (!ok) {
            if (error != nullptr) *error = GetLastError();
            return std::nullopt;
        }
        // A read that timed out ends here as an empty vector, a success, and stays distinct from
        // the nullopt of a failed one.
        buffer.resize(count);
        return buffer;
    }
    // The word "failed" keeps a failed read from comparing equal to the empty text of an idle one.
    std::string Hex(const std::optional<Bytes>& bytes) { return bytes ? sim::HexText(*bytes) : "failed"; }

    sim::control::SimControl sim_{root()};
    std::uint32_t reader_ = 0;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
};

TEST_F(KvlptTest, OneOpenAtATimeAndTheOpenCodeTellsThePowerState) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE) << GetLastError();
    // The device is created exclusive, so the system refuses the second open with access denied
    // before the driver's own owner check, which would give a sharing violation.
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE) << "an exclusive device";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The rows build on each other, so their order matters. In the second both parts are off and
    // the printer is still the one reported, since the driver tests it first; the third turns the
    // printer on and so uncovers the reader.
    struct Case {
        const char* part;
        bool on;
        DWORD count;
    } cases[] = {{"printer", false, kvlpt::kOpenPrinterOff}, {"reader", false, kvlpt::kOpenPrinterOff},
                 {"printer", true, kvlpt::kOpenReaderOff},   {"reader", true, kvlpt::kOpenReady}};
    EXPECT_EQ(OpenCode(), kvlpt::kOpenReady);
    for (const Case& c : cases) {
        ASSERT_TRUE(sim_.SetPower(reader_, c.part, c.on)) << sim_.LastError();
        // The status lines cross the port on their own: the next open code sees them.
        EXPECT_TRUE(testing_support::Eventually([&] { return OpenCode() == c.count; }))
            << c.part << (c.on ? " on" : " off");
    }
    DWORD returned = 0;
    // Three bytes where eight are needed: the driver checks the length before it reads Cwt from
    // bytes 4 and 5.
    EXPECT_FALSE(Control(kvlpt::kOpenReader, {1, 0, 51}, 8, returned)) << "short input";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_FALSE(Control(0x80822F00, {}, 0, returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(device_);
    // Kept in `device_` so that TearDown closes this second handle; the first one's cleanup has
    // cleared the owner.
    device_ = Open();
    EXPECT_NE(device_, INVALID_HANDLE_VALUE) << "free again once closed";
}

TEST_F(KvlptTest, BlocksCrossInPiecesAndAreReadWhole) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    ASSERT_EQ(OpenCode(), kvlpt::kOpenReady);
    // The resynchronisation request in two writes; its answer comes in two pieces, read as one.
    ASSERT_TRUE(Write({0xE2, 0xC0}));
    // The check byte is the XOR of the bytes before it: E2 ^ C0 ^ 00 = 22. The driver passes both
    // writes on as they are and leaves it to the reader to join them.
    ASSERT_TRUE(Write({0x00, 0x22}));
    EXPECT_EQ(Hex(Read()), "2E E0 00 CE");
    // A partial block goes up once the character waiting time has passed (Cwt 30 ms here).
    DWORD returned = 0;
    // The new Cwt holds until the next open code or device open; calling OpenCode here instead
    // would set it back to 20 ms.
    ASSERT_TRUE(Control(kvlpt::kOpenReader, {1, 0, 51, 0, 30, 0, 0, 0}, 8, returned));
    // The gap must be longer than the character waiting time, or one read would take both pieces,
    // and shorter than the second read's 300 ms, or that read would come back empty.
    ASSERT_TRUE(sim_.ScriptFault(reader_, "split-delay 150"));
    ASSERT_TRUE(Write({0xE2, 0xC0, 0x00, 0x22}));
    auto first = Read();
    // The rest is at most 3 bytes, less than the shortest block of 4, so this read also ends by
    // the character waiting time and not by framing.
    auto rest = Read();
    ASSERT_TRUE(first && rest);
    EXPECT_LT(first->size(), 4u);
    Bytes whole = *first;
    whole.insert(whole.end(), rest->begin(), rest->end());
    EXPECT_EQ(sim::HexText(whole), "2E E0 00 CE");
    ASSERT_TRUE(sim_.ScriptFault(reader_, "clear"));
    // Nothing to read: the read comes back empty after the driver's read time (300 ms here).
    EXPECT_EQ(Hex(Read()), "");
}

TEST_F(KvlptTest, APendingReadIsCancelled) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    Bytes buffer(kvlpt::kReadBlockSize);
    OVERLAPPED request{};
    request.hEvent = event_;
    DWORD count = 0;
    // Calls ReadFile directly because the Read helper would wait for the end. Nothing was sent to
    // the reader, so the read stays queued in the driver.
    ASSERT_FALSE(ReadFile(device_, buffer.data(), static_cast<DWORD>(buffer.size()), &count, &request));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // This has to come within the 300 ms read time, or the read would complete empty and
    // successful. The driver's cancel routine takes it off the queue and completes it as
    // cancelled.
    ASSERT_TRUE(CancelIo(device_));
    // Waits until the request has really ended, since `buffer` and `request` must outlive it.
    EXPECT_FALSE(GetOverlappedResult(device_, &request, &count, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST_F(KvlptTest, TheClockRateStopsAtItsLimits) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    DWORD returned = 0, status = 0;
    // Each device open sets the top level, so the first raise is refused and leaves the level as
    // it was.
    EXPECT_FALSE(Control(kvlpt::kClockRate, {1, 0, 0, 0}, 8, returned, &status)) << "the fastest rate at first";
    EXPECT_EQ(status, kvlpt::kClockRateLimit);
    // Eight levels, 7 down to 0: seven steps succeed and the eighth is refused.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(Control(kvlpt::kClockRate, {0, 0, 0, 0}, 8, returned)) << i;
    EXPECT_FALSE(Control(kvlpt::kClockRate, {0, 0, 0, 0}, 8, returned, &status)) << "the slowest rate";
    EXPECT_EQ(status, kvlpt::kClockRateLimit);
    // One step up from 0 gives level 1, the "clock 1" looked for below.
    EXPECT_TRUE(Control(kvlpt::kClockRate, {1, 0, 0, 0}, 8, returned));
    // The level crosses the port on its own.
    EXPECT_TRUE(testing_support::Eventually([&] {
        auto list = sim_.List();
        return list.size() == 1 && list[0].find("clock 1") != std::string::npos;
    }));
    EXPECT_FALSE(Control(kvlpt::kClockRate, {1, 0}, 8, returned)) << "short input";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The reset asks for eight input bytes but doesn't look at their values; it also drops
    // whatever the driver had received.
    EXPECT_TRUE(Control(kvlpt::kHardwareReset, Bytes(8), 8, returned));
}

TEST_F(KvlptTest, TheOlderSystemsBlockCodes) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    // The block, its check byte and one zero byte.
    ASSERT_TRUE(Control(kvlpt::kWriteBlock, {0xE2, 0xC0, 0x00, 0x22, 0x00}, 5, returned));
    Bytes answer;
    // Only the output size is checked for this code, and it then queues like an ordinary read. The
    // count that comes back is the block's 4 bytes, not 273.
    ASSERT_TRUE(Control(kvlpt::kReadBlock, Bytes(kvlpt::kReadBlockSize), kvlpt::kReadBlockSize, returned, nullptr,
                        &answer));
    EXPECT_EQ(sim::HexText(answer), "2E E0 00 CE");
    // LEN 5 announces a block of 4 + 5 = 9 bytes, so 10 are needed with the zero byte, and only 5
    // are given.
    EXPECT_FALSE(Control(kvlpt::kWriteBlock, {0xE2, 0xC0, 0x05, 0x22, 0x00}, 5, returned))
        << "LEN reaches past the input";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Refused on size alone before it is queued, even though a 4-byte answer would fit.
    EXPECT_FALSE(Control(kvlpt::kReadBlock, Bytes(16), 16, returned)) << "a read buffer short of 273 bytes";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(KvlptTest, ThePortGoneFailsEveryRequest) {
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write({0xE2, 0xC0, 0x00, 0x22}));
    // A full exchange first shows that the port works, so the failures below come from its going.
    ASSERT_EQ(Hex(Read()), "2E E0 00 CE");
    ASSERT_TRUE(sim_.ScriptFault(reader_, "unplug-during-command"));
    // GET STATUS 46 as the first I-block: the port goes when it has arrived.
    Bytes block = {0x12, 0x00, 0x05, 0x20, 0x13, 0x00, 0x46, 0x00};
    std::uint8_t check = 0;
    // XOR over the eight bytes gives 62, which makes the block 3 + 5 + 1 = 9 bytes.
    for (std::uint8_t b : block) check ^= b;
    block.push_back(check);
    ASSERT_TRUE(Write(block));
    DWORD error = 0;
    // The driver may notice the loss before the read is queued or while it waits; both ways end in
    // the same error.
    EXPECT_FALSE(Read(&error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD returned = 0;
    // The driver looks whether the port is gone before it looks at the code, and only a new open
    // clears that mark.
    EXPECT_FALSE(Control(kvlpt::kOpenReader, {1, 0, 51, 0, 0, 0, 0, 0}, 8, returned));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(Write({0xE2, 0xC0, 0x00, 0x22}));
}

TEST(KvlptFramingTest, AReadHandsOverOneBlockOrWhatCameAfterTheCharacterTime) {
    // The character time is passed in as a flag, so no row depends on a clock. In the row with the
    // next block's start, LEN 1 gives 5 of the 6 bytes and the sixth is left for a later read; LEN
    // FF would need 259.
    struct Case {
        const char* name;
        Bytes received;
        bool characterTimeOver;
        std::size_t ready;
    } cases[] = {
        {"nothing", {}, false, 0},
        {"nothing, time over", {}, true, 0},
        {"header only", {0x2E, 0xE0}, false, 0},
        {"header only, time over", {0x2E, 0xE0}, true, 2},
        {"whole block", {0x2E, 0xE0, 0x00, 0xCE}, false, 4},
        {"block and the next one's start", {0x20, 0x00, 0x01, 0x90, 0xB1, 0x2E}, false, 5},
        {"LEN beyond what came", {0x20, 0x00, 0xFF, 0x90}, false, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(kvlpt::ReadyBytes(c.received, c.characterTimeOver), c.ready) << c.name;
    EXPECT_EQ(kvlpt::BlockInWriteInput(Bytes{0xE2, 0xC0, 0x00, 0x22, 0x00}), 4u);
    EXPECT_EQ(kvlpt::BlockInWriteInput(Bytes{0xE2, 0xC0, 0x00, 0x22}), 0u) << "no zero byte after it";
    // LEN 0x80 is 128, so the block would be 132 bytes and the input at least 133.
    EXPECT_EQ(kvlpt::BlockInWriteInput(Bytes{0x12, 0x00, 0x80, 0x00, 0x00}), 0u) << "LEN past the input";
}

}  // namespace
