// Simulated readers in a fresh root's system host, through the plug-in the client API loads: the
// kernel layer's USB stack reads their descriptors and moves a block both ways, for the test
// function driver and for the reader driver's raw channel; the reader driver is bound by the
// readers' vendor id 4E2B.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/device_io.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "rdrwire/raw_channel.h"
#include "simulator/control/sim_control.h"
#include "simulator/core/bytes.h"
#include "testing/kernel_fixture.h"
#include "testing/kvusbfn_codes.h"

namespace sim::usb {
namespace {

constexpr char kFunctionInterface[] = "{6B1C0F3E-1D2A-4C55-9A11-2F7E3D405162}";
// The host's resynchronisation request and the reader's answer, as USB frames.
constexpr char kResynchFrame[] = "00 04 00 E2 C0 00 22";
constexpr char kResynchAnswer[] = "00 04 00 2E E0 00 CE";

// Waits (bounded) until the class has `count` enabled interfaces; their paths.
std::vector<std::string> WaitForInterfaces(const char* classGuid, std::size_t count) {
    std::vector<std::string> paths;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::client::ListDeviceInterfaces(classGuid, paths) != ERROR_SUCCESS) break;
        if (paths.size() == count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return paths;
}

class SimKernelTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { ASSERT_TRUE(control_.EnsureRunning()) << control_.LastError(); }
    void TearDown() override {
        std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }

    control::SimControl control_{root()};
};

TEST_F(SimKernelTest, StackReadsTheDescriptorsAndMovesABlockBothWays) {
    testing_support::RegisterDriverService("KvUsbFn", "kvusbfn");
    testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_9102", "KvUsbFn");
    auto reader = control_.Plug("lumen");
    ASSERT_TRUE(reader) << control_.LastError();
    auto paths = WaitForInterfaces(kFunctionInterface, 1);
    ASSERT_EQ(paths.size(), 1u);
    HANDLE device = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();

    Bytes descriptors(256);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_DESCRIPTORS, nullptr, 0, descriptors.data(),
                                static_cast<DWORD>(descriptors.size()), &got, nullptr))
        << GetLastError();
    descriptors.resize(got);
    // Device: USB 1.1, class at the interface, 64-byte control packets, 4E2B:9102, firmware 5.3.
    ASSERT_EQ(got, 18u + 9 + 9 + 3 * 7);
    EXPECT_EQ(HexText(std::span(descriptors).first(18)), "12 01 10 01 00 00 00 40 2B 4E 02 91 03 05 01 02 03 01");
    // One configuration, one vendor interface, the interrupt-in, bulk-in and bulk-out pipes.
    EXPECT_EQ(HexText(std::span(descriptors).subspan(18)),
              "09 02 27 00 01 01 00 80 32 "
              "09 04 00 00 03 FF 00 00 00 "
              "07 05 81 03 40 00 10 07 05 82 02 40 00 00 07 05 02 02 40 00 00");

    Bytes frame = ParseHex(kResynchFrame);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_WRITE, frame.data(), static_cast<DWORD>(frame.size()), nullptr,
                                0, &got, nullptr));
    EXPECT_EQ(got, frame.size());
    Bytes packet(64);
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_READ_INTERRUPT, nullptr, 0, packet.data(), 64, &got, nullptr));
    ASSERT_EQ(got, 64u);
    EXPECT_EQ(HexText(std::span(packet).first(4)), "01 00 04 00");  // an answer of 4 bytes waits
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_KVUSBFN_READ, nullptr, 0, packet.data(), 64, &got, nullptr));
    EXPECT_EQ(HexText(std::span(packet).first(got)), kResynchAnswer);
    CloseHandle(device);

    ASSERT_TRUE(control_.Unplug(*reader));
    EXPECT_TRUE(WaitForInterfaces(kFunctionInterface, 0).empty());
}

// The reader driver serves the readers of the vendor id 4E2B: each model in normal and in
// continuous mode shows its identity in the device information and exchanges a block.
TEST_F(SimKernelTest, ReaderDriverServesTheSimulatedReadersRawChannel) {
    testing_support::RegisterDriverService("rdrwire", "rdrwire");
    for (const char* id : {"USB\\VID_4E2B&PID_0100", "USB\\VID_4E2B&PID_9102"})
        testing_support::RegisterDeviceService(id, "rdrwire");
    struct Case {
        const char* model;
        std::uint16_t product;
        const char* text;
    };
    // Normal mode, continuous mode, and continuous mode for a reader without a product string.
    const Case cases[] = {
        {"lumen", 0x9102, "Kavira Lumen"}, {"vinta", 0x0100, "Kavira vinta USB"}, {"pinpad-notext", 0x0100, nullptr}};
    std::vector<std::uint32_t> readers;
    for (const Case& c : cases) {
        auto reader = control_.Plug(c.model);
        ASSERT_TRUE(reader) << control_.LastError();
        readers.push_back(*reader);
        // One at a time, so that the driver numbers them in this order.
        ASSERT_EQ(WaitForInterfaces(rdrwire::kReaderInterfaceClass, readers.size()).size(), readers.size());
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.model);
        std::string name = "\\\\.\\rdrwireu0" + std::to_string(i + 1) + "\\vrnx_usb";
        HANDLE raw = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(raw, INVALID_HANDLE_VALUE) << name << " " << GetLastError();

        Bytes info(1024);
        DWORD got = 0;
        ASSERT_TRUE(DeviceIoControl(raw, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, nullptr, 0, info.data(),
                                    static_cast<DWORD>(info.size()), &got, nullptr));
        auto word = [&info](std::uint32_t at) { return info[at] | info[at + 1] << 8; };
        auto text = [&info, &word](std::uint32_t offsetField) {
            return std::string(reinterpret_cast<const char*>(info.data() + word(offsetField)));
        };
        EXPECT_EQ(word(rdrwire::info::kVendor), 0x4E2B);
        EXPECT_EQ(word(rdrwire::info::kProduct), c.product);
        EXPECT_EQ(text(rdrwire::info::kManufacturerOffset), "VARNOX");
        if (c.text != nullptr) {
            EXPECT_EQ(text(rdrwire::info::kProductOffset), c.text);
        } else {
            EXPECT_EQ(word(rdrwire::info::kProductLength), 0);
            EXPECT_EQ(word(rdrwire::info::kProductOffset), 0);
        }

        Bytes write(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + 4);
        Bytes frame = ParseHex(kResynchFrame);
        write.insert(write.end(), frame.begin(), frame.end());
        ASSERT_TRUE(WriteFile(raw, write.data(), static_cast<DWORD>(write.size()), &got, nullptr)) << GetLastError();
        Bytes packet(64);
        std::memcpy(packet.data(), rdrwire::RawChannelGuard, 4);
        ASSERT_TRUE(DeviceIoControl(raw, rdrwire::IOCTL_CCID_INT, packet.data(), 64, packet.data(), 64, &got, nullptr))
            << GetLastError();
        EXPECT_EQ(HexText(std::span(packet).first(4)), "01 00 04 00");
        std::memcpy(packet.data(), rdrwire::RawChannelGuard, 4);
        ASSERT_TRUE(ReadFile(raw, packet.data(), 64, &got, nullptr)) << GetLastError();
        ASSERT_GE(got, frame.size());
        EXPECT_EQ(HexText(std::span(packet).first(7)), kResynchAnswer);
        CloseHandle(raw);
    }
    for (std::uint32_t reader : readers) EXPECT_TRUE(control_.Unplug(reader));
    EXPECT_TRUE(WaitForInterfaces(rdrwire::kReaderInterfaceClass, 0).empty());
}

// A request the host cancels is taken off the reader too: the reader's next message goes to the next
// request of the pipe, for the interrupt pipe as for the bulk pipe.
TEST_F(SimKernelTest, ACancelledRequestDoesNotTakeTheReadersNextMessage) {
    testing_support::RegisterDriverService("rdrwire", "rdrwire");
    testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_9102", "rdrwire");
    auto reader = control_.Plug("lumen");
    ASSERT_TRUE(reader) << control_.LastError();
    ASSERT_EQ(WaitForInterfaces(rdrwire::kReaderInterfaceClass, 1).size(), 1u);
    HANDLE raw = CreateFileA("\\\\.\\rdrwireu01\\vrnx_usb", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(raw, INVALID_HANDLE_VALUE) << GetLastError();
    auto guarded = [] {
        Bytes packet(64);
        std::memcpy(packet.data(), rdrwire::RawChannelGuard, 4);
        return packet;
    };
    // Each request bounded: one the reader never answers fails the test instead of hanging it.
    auto finish = [raw](OVERLAPPED& ov, DWORD& got) {
        if (WaitForSingleObject(ov.hEvent, 10000) == WAIT_TIMEOUT) CancelIoEx(raw, &ov);
        BOOL ok = GetOverlappedResult(raw, &ov, &got, TRUE);
        CloseHandle(ov.hEvent);
        return ok ? DWORD{ERROR_SUCCESS} : GetLastError();
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Bytes interrupt = guarded(), bulk = guarded();
        OVERLAPPED intOv{}, bulkOv{};
        intOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bulkOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        ASSERT_FALSE(DeviceIoControl(raw, rdrwire::IOCTL_CCID_INT, interrupt.data(), 64, interrupt.data(), 64, &got, &intOv));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_FALSE(ReadFile(raw, bulk.data(), 64, &got, &bulkOv));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(CancelIoEx(raw, &intOv));
        ASSERT_TRUE(CancelIoEx(raw, &bulkOv));
        EXPECT_EQ(finish(intOv, got), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(finish(bulkOv, got), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

        Bytes write(rdrwire::RawChannelGuard, rdrwire::RawChannelGuard + 4);
        Bytes frame = ParseHex(kResynchFrame);
        write.insert(write.end(), frame.begin(), frame.end());
        OVERLAPPED writeOv{};
        writeOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!WriteFile(raw, write.data(), static_cast<DWORD>(write.size()), &got, &writeOv)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_EQ(finish(writeOv, got), static_cast<DWORD>(ERROR_SUCCESS));

        interrupt = guarded();
        intOv = {};
        intOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!DeviceIoControl(raw, rdrwire::IOCTL_CCID_INT, interrupt.data(), 64, interrupt.data(), 64, &got, &intOv)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_EQ(finish(intOv, got), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(HexText(std::span(interrupt).first(4)), "01 00 04 00");
        bulk = guarded();
        bulkOv = {};
        bulkOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!ReadFile(raw, bulk.data(), 64, &got, &bulkOv)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
        ASSERT_EQ(finish(bulkOv, got), static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_GE(got, frame.size());
        EXPECT_EQ(HexText(std::span(bulk).first(7)), kResynchAnswer);
    }
    CloseHandle(raw);
    EXPECT_TRUE(control_.Unplug(*reader));
    EXPECT_TRUE(WaitForInterfaces(rdrwire::kReaderInterfaceClass, 0).empty());
}

// A keypad reader under the test function driver, driven by another process through the control
// socket: the faults, keys and display as the host side meets them on the pipes.
class SimFaultTest : public SimKernelTest {
protected:
    void SetUp() override {
        SimKernelTest::SetUp();
        testing_support::RegisterDriverService("KvUsbFn", "kvusbfn");
        testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0100", "KvUsbFn");
        auto reader = control_.Plug("vinta");
        ASSERT_TRUE(reader) << control_.LastError();
        reader_ = *reader;
        auto paths = WaitForInterfaces(kFunctionInterface, 1);
        ASSERT_EQ(paths.size(), 1u);
        device_ = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(device_, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Send("E2 C0 00"));
        ASSERT_EQ(Next(), "2E E0 00");
    }
    void TearDown() override {
        if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
        control_.Unplug(reader_);
        WaitForInterfaces(kFunctionInterface, 0);
        SimKernelTest::TearDown();
    }

    // One request of the function driver, its wait bounded (a reader that never answers fails the
    // test instead of hanging it); the bytes moved, or nullopt with the error in error_.
    std::optional<Bytes> Io(DWORD code, Bytes input, DWORD outLength) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Bytes output(outLength);
        DWORD got = 0;
        BOOL ok = DeviceIoControl(device_, code, input.empty() ? nullptr : input.data(),
                                  static_cast<DWORD>(input.size()), output.empty() ? nullptr : output.data(),
                                  outLength, &got, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov.hEvent, 30000) == WAIT_TIMEOUT) CancelIoEx(device_, &ov);
            ok = GetOverlappedResult(device_, &ov, &got, TRUE);
        }
        error_ = ok ? 0 : GetLastError();
        CloseHandle(ov.hEvent);
        if (!ok) return std::nullopt;
        output.resize(code == IOCTL_KVUSBFN_WRITE ? 0 : got);
        return output;
    }
    // A host block (NAD PCB LEN INF) with its check byte, as one frame on the bulk-out pipe.
    bool Send(const std::string& hex) {
        Bytes block = ParseHex(hex);
        block.push_back(XorCheck(block));
        Bytes frame{0x00, static_cast<std::uint8_t>(block.size()), 0x00};
        frame.insert(frame.end(), block.begin(), block.end());
        return Io(IOCTL_KVUSBFN_WRITE, frame, 0).has_value();
    }
    // What the reader sends next: a block announced on the interrupt pipe and read from the bulk
    // pipe, as hex without its check byte ("!" after it when the check byte is wrong), or a card
    // event ("event 2E E6"); "" when a pipe fails.
    std::string Next() {
        auto message = Io(IOCTL_KVUSBFN_READ_INTERRUPT, {}, 64);
        if (!message || message->size() < 4) return "";
        if ((*message)[0] == 0) return "event " + HexText(std::span(*message).subspan(2, 2));
        std::size_t length = (*message)[2] | (*message)[3] << 8;
        auto frame = Io(IOCTL_KVUSBFN_READ, {}, 64 * 5);
        if (!frame || frame->size() != length + 3 || length < 4) return "";
        Bytes block(frame->begin() + 3, frame->end() - 1);
        bool checkOk = XorCheck(block) == frame->back();
        return HexText(block) + (checkOk ? "" : "!");
    }
    // Waits (bounded) until the display shows the two lines.
    bool DisplayShows(const std::string& line1, const std::string& line2) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto lines = control_.Display(reader_);
            if (lines && (*lines)[0] == line1 && (*lines)[1] == line2) return true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "display: " << (lines ? (*lines)[0] + "|" + (*lines)[1] : control_.LastError());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::uint32_t reader_ = 0;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    DWORD error_ = 0;
};

// Steps: "> block" the host sends (check byte added); "< block" the reader sends next (waiting-time
// extensions that the step does not name are passed over); "! verb args" a control request for the
// reader; "= line1|line2" the display shows.
struct ScriptCase {
    const char* name;
    std::vector<std::string> steps;
};
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

class SimScriptTest : public SimFaultTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(SimScriptTest, ReaderFollowsTheScriptThroughTheStack) {
    for (const std::string& step : GetParam().steps) {
        SCOPED_TRACE(step);
        std::string rest = step.substr(2);
        switch (step[0]) {
        case '>': ASSERT_TRUE(Send(rest)) << error_; break;
        case '<': {
            std::string got = Next();
            while (got == "2E C3 01 01" && rest != got) got = Next();
            ASSERT_EQ(got, rest);
            break;
        }
        case '!': {
            std::size_t blank = rest.find(' ');
            std::string request = rest.substr(0, blank) + " " + std::to_string(reader_) +
                                  (blank == std::string::npos ? "" : rest.substr(blank));
            ASSERT_EQ(control_.Request(request).substr(0, 2), "OK") << request;
            break;
        }
        case '=': {
            std::size_t bar = rest.find('|');
            ASSERT_TRUE(DisplayShows(rest.substr(0, bar), rest.substr(bar + 1)));
            break;
        }
        default: FAIL() << "bad step";
        }
    }
}

// GET STATUS to the terminal and its answer, with N(S) 0 on both sides.
#define GET_STATUS "12 00 05 20 13 00 80 00"
#define STATUS_ANSWER "21 00 05 80 01 00 90 00"

INSTANTIATE_TEST_SUITE_P(
    Faults, SimScriptTest,
    ::testing::Values(
        ScriptCase{"dropped_answer", {"! fault drop 1", "> " GET_STATUS, "> 12 81 00", "< " STATUS_ANSWER}},
        ScriptCase{"corrupted_answer", {"! fault corrupt 1", "> " GET_STATUS, "< 21 00 05 DA 01 00 90 00"}},
        ScriptCase{"wrong_check_byte", {"! fault bad-check 1", "> " GET_STATUS, "< " STATUS_ANSWER "!"}},
        ScriptCase{"host_block_damaged", {"! fault damage-host 1", "> " GET_STATUS, "< 21 81 00", "> " GET_STATUS, "< " STATUS_ANSWER}},
        ScriptCase{"host_block_lost", {"! fault lose-host 1", "> " GET_STATUS, "> " GET_STATUS, "< " STATUS_ANSWER}},
        ScriptCase{"waiting_time_extensions", {"! fault wtx 2", "> " GET_STATUS, "< 2E C3 01 01", "< 2E C3 01 01", "< " STATUS_ANSWER}},
        ScriptCase{"resynchronisation_forced", {"! fault resync", "< 2E C0 00", "> E2 E0 00", "> " GET_STATUS, "< " STATUS_ANSWER}},
        ScriptCase{"late_resynchronisation", {"! fault resync-delay 50", "> E2 C0 00", "< 2E E0 00"}},
        ScriptCase{"late_answer", {"! fault answer-delay 50", "> " GET_STATUS, "< " STATUS_ANSWER}},
        ScriptCase{"silence_until_spoken_to", {"! fault silence", "> " GET_STATUS, "! fault speak", "> " GET_STATUS, "< " STATUS_ANSWER}},
        // A PIN typed on the keypad: REQUEST ICC, then PERFORM VERIFICATION with the prompt shown.
        ScriptCase{"pin_typed_on_the_keypad",
                   {"! insert processor", "< event 2E E6", "> 12 00 05 20 12 01 00 00", "< 21 00 02 90 01",
                    "> 12 40 17 20 18 01 00 11 52 0F 01 06 00 20 00 01 08 FF FF FF FF FF FF FF FF 00",
                    "= PIN eingeben|", "! pin 1234", "< 2E C4 00", "< 2E C4 00", "< 2E C4 00", "< 2E C4 00",
                    "< 2E F4 00", "< 20 40 02 90 00"}},
        // OK and cancel outside a dialogue are reported, a digit is not.
        ScriptCase{"keys_outside_a_dialogue", {"! keys o", "< 2E F4 00", "! keys 5c", "< 2E F4 00"}},
        // OUTPUT to the terminal and the write-display command to the card's address.
        ScriptCase{"display_written",
                   {"> 12 00 1F 20 17 40 00 1A 50 18 48 61 6C 6C 6F 20 57 65 6C 74 2C 20 7A 77 65 69 74 65 20 5A 65 69 6C 65",
                    "< 21 00 02 90 00", "= Hallo Welt, zwei|te Zeile", "> 02 40 0A FF C2 01 0F 05 48 61 6C 6C 6F",
                    "< 21 40 02 90 00", "= Hallo|"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimFaultTest, StalledPipeFailsUntilTheHostResetsIt) {
    struct Case {
        const char* pipe;
        std::uint8_t index;
    };
    for (const Case& c : {Case{"out", 2}, Case{"in", 1}, Case{"int", 0}}) {
        SCOPED_TRACE(c.pipe);
        ASSERT_TRUE(control_.ScriptFault(reader_, std::string("stall ") + c.pipe));
        if (c.index == 2) {
            EXPECT_FALSE(Send(GET_STATUS));
        } else {
            EXPECT_FALSE(Io(c.index == 1 ? IOCTL_KVUSBFN_READ : IOCTL_KVUSBFN_READ_INTERRUPT, {}, 64));
        }
        EXPECT_NE(error_, 0u);
        ASSERT_TRUE(Io(IOCTL_KVUSBFN_RESET_PIPE, {c.index}, 0));
    }
    ASSERT_TRUE(Send(GET_STATUS));
    EXPECT_EQ(Next(), STATUS_ANSWER);
}

TEST_F(SimFaultTest, UnplugInTheMiddleOfACommandTakesTheReaderAway) {
    ASSERT_TRUE(control_.ScriptFault(reader_, "unplug-during-command"));
    ASSERT_TRUE(Send(GET_STATUS));
    EXPECT_EQ(Next(), "");  // the interrupt read ends with the device
    EXPECT_TRUE(WaitForInterfaces(kFunctionInterface, 0).empty());
    EXPECT_TRUE(control_.List().empty());
    CloseHandle(device_);
    device_ = INVALID_HANDLE_VALUE;
}

}  // namespace
}  // namespace sim::usb
