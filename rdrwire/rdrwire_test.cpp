// The reader driver in the I/O manager, in the test's process: fake USB readers on the root hub,
// requests sent as a process's device channel sends them, and the teardown check after each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb_hub.h"
#include "platform/registry/registry.h"
#include "rdrwire/fake_usb_reader.h"
#include "rdrwire/raw_channel.h"
#include "testing/temp_root.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kernel::PnpRequest;
using rdrwire_test::FakeUsbReader;

constexpr std::uint8_t kInterruptIn = 0x81;
constexpr std::uint8_t kBulkIn = 0x82;

void SetValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

void SetText(const std::string& path, const char* name, const std::string& value) {
    SetValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// The DWORD, or -1 when absent.
long ReadDword(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_DWORD ? static_cast<long>(value) : -1;
}

const std::string kParameters = "SYSTEM\\CurrentControlSet\\Services\\rdrwire\\Parameters";

class Answers : public kernel::ReplySink {
public:
    struct Answer {
        NTSTATUS status = 0;
        std::uint64_t information = 0;
        Bytes data;
    };
    void Send(const syshost::DeviceReplyHeader& header, const std::uint8_t* data,
              std::size_t length) override {
        std::lock_guard lock(mutex_);
        answers_[header.cookie] = {header.status, header.information, Bytes(data, data + length)};
        changed_.notify_all();
    }
    Answer Wait(std::uint64_t cookie) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_.count(cookie) != 0; }))
            return {static_cast<NTSTATUS>(0xDEADBEEF), 0, {}};
        Answer answer = answers_[cookie];
        answers_.erase(cookie);
        return answer;
    }
    bool Has(std::uint64_t cookie) {
        std::lock_guard lock(mutex_);
        return answers_.count(cookie) != 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Answer> answers_;
};

Bytes Guarded(Bytes data = {}, std::size_t size = 0) {
    Bytes buffer(std::max(size, data.size() + 4), 0);
    std::memcpy(buffer.data(), rdrwire::RawChannelGuard, 4);
    for (std::size_t i = 0; i < data.size(); ++i) buffer[4 + i] = data[i];
    return buffer;
}

Bytes Packet(std::uint8_t first, std::uint16_t frameLength, std::size_t size = 64) {
    Bytes packet(size, first);
    packet[0] = first;
    packet[1] = static_cast<std::uint8_t>(frameLength & 0xFF);
    packet[2] = static_cast<std::uint8_t>(frameLength >> 8);
    return packet;
}

class Rdrwire : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        SetText("SYSTEM\\CurrentControlSet\\Services\\rdrwire", "ImagePath",
                "System32\\drivers\\rdrwire.sys");
        SetText("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0C4B&PID_0300", "Service", "rdrwire");
        SetText("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0C4B&PID_0100", "Service", "rdrwire");
        io_ = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
    }

    void TearDown() override {
        for (auto& [port, reader] : readers_) io_->Usb().Unplug(port);
        io_->Pnp().WaitIdle();
        kernel::KernelCounts counts;
        for (int i = 0; i < 4000; ++i) {
            counts = io_->Count();
            if (counts.drivers == 0 && counts.irps == 0 && counts.threads == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(counts.irps + counts.links + counts.interfaces + counts.threads + counts.poolBlocks +
                      counts.devices + counts.files + counts.faults + counts.drivers,
                  0u)
            << counts.detail;
        io_.reset();
    }

    std::shared_ptr<FakeUsbReader> Plug(std::uint16_t product = 0x0300, std::string text = "Reader",
                                        std::uint32_t* portOut = nullptr) {
        auto reader = std::make_shared<FakeUsbReader>(product, text, "S" + std::to_string(readers_.size()));
        std::uint32_t port = io_->Usb().Plug(reader);
        EXPECT_NE(port, 0u);
        io_->Pnp().WaitIdle();
        readers_[port] = reader;
        if (portOut != nullptr) *portOut = port;
        return reader;
    }
    void Unplug(std::uint32_t port) {
        io_->Usb().Unplug(port);
        io_->Pnp().WaitIdle();
        readers_.erase(port);
    }
    static std::string Instance(std::uint32_t port, std::uint16_t product = 0x0300) {
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_0C4B&PID_%04X\\%u", product, port);
        return id;
    }

    std::uint64_t Submit(syshost::DeviceOp op, std::uint32_t handle, std::uint32_t code = 0, Bytes input = {},
                         std::uint32_t outLength = 0, Bytes output = {}) {
        kernel::DeviceRequest request;
        request.header.op = static_cast<std::uint32_t>(op);
        request.header.handle = handle;
        request.header.cookie = ++cookie_;
        request.header.code = code;
        request.header.inLength = static_cast<std::uint32_t>(input.size());
        request.header.outLength = outLength;
        request.input = std::move(input);
        request.output = std::move(output);
        io_->Submit(process_, std::move(request), answers_);
        return cookie_;
    }
    Answers::Answer Wait(std::uint64_t cookie) { return answers_->Wait(cookie); }
    NTSTATUS Open(std::uint32_t handle, const std::string& name) {
        return Wait(Submit(syshost::DeviceOp::Open, handle, 0, Bytes(name.begin(), name.end()))).status;
    }
    void Close(std::uint32_t handle) { Wait(Submit(syshost::DeviceOp::Close, handle)); }
    std::uint64_t StartRead(std::uint32_t handle, Bytes buffer, std::uint32_t length) {
        return Submit(syshost::DeviceOp::Read, handle, 0, {}, length, std::move(buffer));
    }
    Answers::Answer Read(std::uint32_t handle, std::uint32_t length, Bytes buffer) {
        return Wait(StartRead(handle, std::move(buffer), length));
    }
    Answers::Answer Read(std::uint32_t handle, std::uint32_t length) {
        return Read(handle, length, Guarded({}, length));
    }
    Answers::Answer Write(std::uint32_t handle, Bytes data) {
        return Wait(Submit(syshost::DeviceOp::Write, handle, 0, std::move(data)));
    }
    Answers::Answer Control(std::uint32_t handle, std::uint32_t code, Bytes input = {},
                            std::uint32_t outLength = 0, Bytes output = {}) {
        return Wait(
            Submit(syshost::DeviceOp::Control, handle, code, std::move(input), outLength, std::move(output)));
    }
    NTSTATUS Pnp(std::uint32_t port, PnpRequest request, std::uint16_t product = 0x0300) {
        return io_->Pnp().Request(Instance(port, product), request);
    }

    std::unique_ptr<kernel::IoManager> io_;
    std::map<std::uint32_t, std::shared_ptr<FakeUsbReader>> readers_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    kernel::ProcessIdentity process_{1, 4242, 1000, 1000};
    std::uint64_t cookie_ = 0;
};

TEST_F(Rdrwire, PlugGivesNumberLinksAndPortName) {
    Plug();
    EXPECT_EQ(ReadDword(kParameters, "Permanent"), 0);
    auto interfaces = io_->EnabledInterfaces(rdrwire::kReaderInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    // The service link exists while the raw channel is open.
    EXPECT_EQ(Open(5, "vrnx_dev_52\\devplug"), STATUS_SUCCESS);
    Close(5);
    Close(4);
    EXPECT_NE(Open(5, "vrnx_dev_52\\devplug"), STATUS_SUCCESS);
}

TEST_F(Rdrwire, OpenKindsFollowTheirRules) {
    Plug();
    // Without a raw handle, no other kind opens.
    EXPECT_EQ(Open(5, "rdrwireu01\\devplug"), rdrwire::kStatusNoRawChannel);
    EXPECT_EQ(Open(5, "rdrwireu01\\cardsvc"), rdrwire::kStatusNoRawChannel);
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    EXPECT_EQ(Open(6, "rdrwireu01\\vrnx_usb"), STATUS_INVALID_DEVICE_STATE);
    // One more character makes a smart-card client, which needs the service.
    EXPECT_EQ(Open(6, "rdrwireu01\\vrnx_usbx"), rdrwire::kStatusNoRawChannel);
    EXPECT_EQ(Open(6, "rdrwireu01\\devplug"), STATUS_SUCCESS);
    EXPECT_EQ(Open(7, "rdrwireu01\\cardsvc_more"), STATUS_SUCCESS);
    EXPECT_EQ(Open(8, "rdrwireu01\\cardsvc"), STATUS_INVALID_DEVICE_STATE);
    Close(7);
    Close(6);
    Close(4);
    EXPECT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    Close(4);
}

TEST_F(Rdrwire, NormalModeMovesFramesBothWays) {
    auto reader = Plug();
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    Bytes frame = {0x00, 0x05, 0x00, 0x12, 0x00, 0x00, 0x01, 0x02};
    auto written = Write(4, Guarded(frame));
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, frame.size());
    auto out = reader->TakeOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], frame);
    // The guard alone sends nothing.
    EXPECT_EQ(Write(4, Guarded()).status, STATUS_SUCCESS);
    EXPECT_TRUE(reader->TakeOut().empty());

    reader->QueueIn(kBulkIn, {0x12, 0x34, 0x56});
    auto read = Read(4, 64);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.information, 3u);
    EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 3), (Bytes{0x12, 0x34, 0x56}));
    reader->QueueIn(kInterruptIn, {0x50, 0x01});
    auto interrupt = Control(4, rdrwire::IOCTL_CCID_INT, {}, 64, Guarded({}, 64));
    ASSERT_EQ(interrupt.status, STATUS_SUCCESS);
    EXPECT_EQ(interrupt.information, 2u);

    // Lengths and guards.
    EXPECT_EQ(Read(4, 0, {}).status, STATUS_SUCCESS);
    EXPECT_EQ(Read(4, 3, Guarded({}, 3)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(4, 64, Bytes(64, 0x11)).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(Write(4, {1, 2, 3}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Write(4, Bytes(8, 0x11)).status, STATUS_INVALID_HANDLE);

    // A second read while one waits is refused with an error, never with success.
    auto first = StartRead(4, Guarded({}, 64), 64);
    ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
    auto second = Read(4, 64);
    EXPECT_EQ(second.status, rdrwire::kStatusContextBusy);
    EXPECT_FALSE(NT_SUCCESS(second.status));
    reader->QueueIn(kBulkIn, {0x77});
    EXPECT_EQ(Wait(first).information, 1u);

    // Device information, version, class request, unknown code.
    auto info = Control(4, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, {}, 2048);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    const Bytes& block = info.data;
    ASSERT_GE(block.size(), 32u);
    EXPECT_EQ(info.information, static_cast<std::uint64_t>(block[0] | block[1] << 8));
    EXPECT_EQ(block[rdrwire::info::kBcdUsb], 0x01);
    EXPECT_EQ(block[rdrwire::info::kBcdUsb + 1], 0x10);
    EXPECT_EQ(block[rdrwire::info::kProduct] | block[rdrwire::info::kProduct + 1] << 8, 0x0300);
    std::size_t productOffset = block[rdrwire::info::kProductOffset];
    EXPECT_EQ(block[rdrwire::info::kProductLength], 7);
    EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + productOffset), "Reader");
    EXPECT_EQ(Control(4, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, {}, 20).status, STATUS_BUFFER_TOO_SMALL);
    auto version = Control(4, rdrwire::IOCTL_RAW_GET_DRIVER_VERSION, {}, 4, Bytes(4, 0));
    ASSERT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.data, (Bytes{0x00, 0x00, 0x01, 0x06}));
    EXPECT_EQ(Control(4, rdrwire::IOCTL_RAW_CLASS_REQUEST, {0x21, 0x0A, 0x34, 0x12, 0x00, 0x00}).status,
              STATUS_SUCCESS);
    auto log = reader->ControlLog();
    EXPECT_EQ(log.back(), "21 0a 1234 0000");
    EXPECT_EQ(Control(4, rdrwire::IOCTL_RAW_CLASS_REQUEST, {0x21, 0x0A}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Control(4, 0x80722220).status, STATUS_INVALID_DEVICE_REQUEST);
    Close(4);
}

TEST_F(Rdrwire, ContinuousModeDeliversPacketsAndFramesWithoutOverwriting) {
    auto reader = Plug(0x0100, "");
    ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
    ASSERT_TRUE(reader->WaitForPendingIn(kInterruptIn, 1));
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    EXPECT_EQ(Read(4, 70).status, STATUS_INVALID_PARAMETER);

    // A read with nothing stored waits for the packet.
    auto waiting = StartRead(4, Guarded({}, 64), 64);
    reader->QueueIn(kBulkIn, Packet(0xA1, 10));
    auto first = Wait(waiting);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.information, 64u);
    EXPECT_EQ(first.data[0], 0xA1);

    // A frame of 100 bytes: its first packet and 39 continuation bytes, read as two packets.
    reader->QueueIn(kBulkIn, Packet(0xB1, 100));
    reader->QueueIn(kBulkIn, Bytes(39, 0xB2));
    ASSERT_TRUE(reader->WaitForQueued(kBulkIn, 0));
    EXPECT_EQ(Read(4, 64).data[0], 0xB1);
    auto continuation = Read(4, 64);
    EXPECT_EQ(continuation.data[0], 0xB2);
    EXPECT_EQ(continuation.data[38], 0xB2);

    // On the interrupt pipe every packet is one read, whatever its length bytes say.
    reader->QueueIn(kInterruptIn, Packet(0xC1, 100));
    reader->QueueIn(kInterruptIn, Packet(0xC2, 5));
    EXPECT_EQ(Control(4, rdrwire::IOCTL_CCID_INT, {}, 64, Guarded({}, 64)).data[0], 0xC1);
    EXPECT_EQ(Control(4, rdrwire::IOCTL_CCID_INT, {}, 64, Guarded({}, 64)).data[0], 0xC2);

    // Eight packets while nobody reads: the ring takes five, the reader keeps the rest until there
    // is room; all eight arrive in order.
    for (std::uint8_t i = 0; i < 8; ++i)
        reader->QueueIn(kBulkIn, Packet(static_cast<std::uint8_t>(0xD0 + i), 5));
    ASSERT_TRUE(reader->WaitForQueued(kBulkIn, 3));
    for (std::uint8_t i = 0; i < 8; ++i) {
        auto packet = Read(4, 64);
        ASSERT_EQ(packet.status, STATUS_SUCCESS);
        EXPECT_EQ(packet.data[0], 0xD0 + i);
    }
    // Cleanup of any handle ends a waiting read with STATUS_CANCELLED.
    auto pending = StartRead(4, Guarded({}, 64), 64);
    ASSERT_EQ(Open(5, "rdrwireu01\\devplug"), STATUS_SUCCESS);
    Close(5);
    EXPECT_EQ(Wait(pending).status, STATUS_CANCELLED);
    Close(4);
}

TEST_F(Rdrwire, ProductTextWithMarkerIsServedInNormalMode) {
    auto reader = Plug(0x0100, "Reader (a)");
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    reader->QueueIn(kBulkIn, {0x01, 0x02});
    EXPECT_EQ(Read(4, 100).information, 2u);
    Close(4);
}

TEST_F(Rdrwire, UnplugDuringReadEndsTheRead) {
    for (std::uint16_t product : {0x0300, 0x0100}) {
        std::uint32_t port = 0;
        auto reader = Plug(product, product == 0x0100 ? "" : "Reader", &port);
        ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
        auto pending = StartRead(4, Guarded({}, 64), 64);
        if (product == 0x0300) {
            ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
        }
        Unplug(port);
        auto answer = Wait(pending);
        EXPECT_FALSE(NT_SUCCESS(answer.status)) << std::hex << answer.status;
        EXPECT_EQ(Read(4, 64).status, STATUS_INVALID_HANDLE);
        Close(4);
        io_->Pnp().WaitIdle();
    }
}

TEST_F(Rdrwire, QueryRemoveHoldsTrafficAndCancelLetsItThrough) {
    std::uint32_t port = 0;
    auto reader = Plug(0x0300, "Reader", &port);
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    auto pending = StartRead(4, Guarded({}, 64), 64);
    ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
    EXPECT_EQ(Pnp(port, PnpRequest::QueryRemove), STATUS_SUCCESS);
    // The busy pipe was aborted; further traffic is held.
    EXPECT_FALSE(NT_SUCCESS(Wait(pending).status));
    EXPECT_EQ(Read(4, 64).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(Write(4, Guarded({1, 2})).status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(Pnp(port, PnpRequest::CancelRemove), STATUS_SUCCESS);
    reader->QueueIn(kBulkIn, {0x42});
    EXPECT_EQ(Read(4, 64).information, 1u);
    EXPECT_EQ(Write(4, Guarded({1, 2})).status, STATUS_SUCCESS);
    Close(4);
}

TEST_F(Rdrwire, StopAndStartKeepTheNumber) {
    std::uint32_t port = 0;
    auto reader = Plug(0x0300, "Reader", &port);
    EXPECT_EQ(Pnp(port, PnpRequest::QueryStop), STATUS_SUCCESS);
    EXPECT_EQ(Pnp(port, PnpRequest::Stop), STATUS_SUCCESS);
    EXPECT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp(port, PnpRequest::Start), STATUS_SUCCESS);
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    reader->QueueIn(kBulkIn, {0x42});
    EXPECT_EQ(Read(4, 64).information, 1u);
    Close(4);
}

TEST_F(Rdrwire, SleepParksTrafficAndWakeResetsPipesAndSendsIt) {
    auto reader = Plug();
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    ASSERT_EQ(io_->Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    auto parked = StartRead(4, Guarded({}, 64), 64);
    reader->QueueIn(kBulkIn, {0x99});
    EXPECT_EQ(reader->Queued(kBulkIn), 1u);  // nothing was sent while asleep
    auto controlsBefore = reader->ControlLog().size();
    ASSERT_EQ(io_->Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    auto answer = Wait(parked);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 1u);
    // Wake set the halt feature of the three endpoints, then reset their pipes.
    auto log = reader->ControlLog();
    std::vector<std::string> wake(log.begin() + static_cast<long>(controlsBefore), log.end());
    EXPECT_EQ(std::count(wake.begin(), wake.end(), "02 03 0000 0081"), 1);
    EXPECT_EQ(std::count(wake.begin(), wake.end(), "02 03 0000 0002"), 1);
    Close(4);
}

TEST_F(Rdrwire, FailedTransferResetsThePortOnce) {
    std::uint32_t port = 0;
    auto reader = Plug(0x0300, "Reader", &port);
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    kernel::usb::Fault fault;
    fault.kind = kernel::usb::RequestKind::BulkIn;
    fault.action = kernel::usb::FaultAction::Error;
    ASSERT_TRUE(io_->Usb().InjectFault(port, fault));
    EXPECT_EQ(Read(4, 64).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(reader->WaitForPortResets(1));
    Close(4);
}

TEST_F(Rdrwire, InstanceNumbersAcrossManyReaders) {
    std::vector<std::uint32_t> ports;
    for (int i = 0; i < 32; ++i) {
        std::uint32_t port = 0;
        Plug(0x0300, "Reader", &port);
        ports.push_back(port);
    }
    EXPECT_EQ(io_->EnabledInterfaces(rdrwire::kReaderInterfaceClass).size(), 32u);
    EXPECT_EQ(Open(4, "rdrwireu32\\vrnx_usb"), STATUS_SUCCESS);
    Close(4);
    // One too many: refused, nothing of it stays.
    std::uint32_t extra = io_->Usb().Plug(std::make_shared<FakeUsbReader>(0x0300, "Reader", "X"));
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->EnabledInterfaces(rdrwire::kReaderInterfaceClass).size(), 32u);
    if (extra != 0) io_->Usb().Unplug(extra);
    // A freed number goes to the next reader.
    Unplug(ports[4]);
    Plug();
    EXPECT_EQ(Open(4, "rdrwireu05\\vrnx_usb"), STATUS_SUCCESS);
    Close(4);
}

TEST_F(Rdrwire, PermanentNumbersComeBackAndBadStoredNumbersAreIgnored) {
    DWORD one = 1;
    SetValue(kParameters, "Permanent", REG_DWORD, &one, sizeof one);
    // The value names are the interface links without '#', '?' and '\\', up to the class.
    DWORD stored = 7;
    SetValue(kParameters, "USBVID_0C4B&PID_03001", REG_DWORD, &stored, sizeof stored);
    DWORD bad = 40;
    SetValue(kParameters, "USBVID_0C4B&PID_03002", REG_DWORD, &bad, sizeof bad);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    Plug(0x0300, "Reader", &first);
    Plug(0x0300, "Reader", &second);
    ASSERT_EQ(first, 1u);
    ASSERT_EQ(second, 2u);
    EXPECT_EQ(Open(4, "rdrwireu08\\vrnx_usb"), STATUS_SUCCESS);
    Close(4);
    // 40 is no instance number: the lowest free one is used and stored.
    EXPECT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    Close(4);
    EXPECT_EQ(ReadDword(kParameters, "USBVID_0C4B&PID_03002"), 0);
    EXPECT_EQ(ReadDword(kParameters, "USBVID_0C4B&PID_03001"), 7);
}

}  // namespace
