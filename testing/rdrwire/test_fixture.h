// The reader driver's tests in the I/O manager, in the test's process: fake USB readers on the root
// hub, requests sent as a process's device channel sends them, and the teardown check after each
// test.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "rdrwire/raw_channel.h"
#include "testing/in_process_kernel.h"
#include "testing/kernel_fixture.h"
#include "testing/rdrwire/fake_usb_reader.h"
#include "testing/temp_root.h"

namespace rdrwire_test {

using Bytes = std::vector<std::uint8_t>;
using kernel::PnpRequest;

constexpr std::uint8_t kInterruptIn = 0x81;
constexpr std::uint8_t kBulkIn = 0x82;

// Creates the key when it is missing. ASSERT_EQ leaves only this function, so after a failure the
// calling test runs on with the value unset.
inline void SetValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

// The size includes the closing zero, as REG_SZ data does: "abc" is stored with 4 bytes.
inline void SetText(const std::string& path, const char* name, const std::string& value) {
    SetValue(path, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// The DWORD, or -1 when absent.
inline long ReadDword(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return -1;
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // A value of another type, or one longer than 4 bytes, also counts as absent. Where long has
    // 64 bits, a stored FFFFFFFF comes back as 4294967295 and stays distinct from -1.
    return result == ERROR_SUCCESS && type == REG_DWORD ? static_cast<long>(value) : -1;
}

// The REG_SZ value, or "" when absent.
inline std::string ReadText(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    char value[256] = {};
    // One byte is held back so that the text ends in a zero even if it was stored without one. A
    // value of more than 255 bytes fails the query and reads as "".
    DWORD size = sizeof value - 1;
    DWORD type = 0;
    LONG result = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : std::string();
}

inline const std::string kParameters = "SYSTEM\\CurrentControlSet\\Services\\rdrwire\\Parameters";

using Answers = testing_support::DeviceAnswers;

// Builds a channel buffer: the 4 guard bytes, the data from offset 4, then zeros. The size counts
// the guard too and is raised when the data needs more: two data bytes with size 64 give 64 bytes,
// with size 0 they give 6.
inline Bytes Guarded(Bytes data = {}, std::size_t size = 0) {
    Bytes buffer(std::max(size, data.size() + 4), 0);
    std::memcpy(buffer.data(), rdrwire::RawChannelGuard, 4);
    for (std::size_t i = 0; i < data.size(); ++i) buffer[4 + i] = data[i];
    return buffer;
}

// The frame length goes into bytes 1 and 2, low byte first, and the rest repeats the first byte:
// Packet(0x80, 300) is 80 2C 01 and then 61 times 80. The size must be at least 3.
inline Bytes Packet(std::uint8_t first, std::uint16_t frameLength, std::size_t size = 64) {
    Bytes packet(size, first);
    packet[0] = first;
    packet[1] = static_cast<std::uint8_t>(frameLength & 0xFF);
    packet[2] = static_cast<std::uint8_t>(frameLength >> 8);
    return packet;
}

// Runs the I/O manager inside the test. Submit and StartRead only send a request and return its
// cookie, and Wait blocks until the answer with that cookie is there; the other request helpers do
// both in one call. Handle numbers are chosen by the test, not handed out by the manager.
class Rdrwire : public testing_support::TempRootTest {
protected:
    // The driver is bound to products 0300 and 0100 before a reader can be plugged; a test that
    // plugs another product must register it first.
    void SetUp() override {
        testing_support::RegisterDriverService("rdrwire", "rdrwire");
        testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0300", "rdrwire");
        testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0100", "rdrwire");
        io_ = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
    }

    // The order matters: readers are unplugged and the removals have to finish before the kernel
    // is checked, or devices still on their way out would be found in it. The check needs the
    // manager, so that goes last.
    void TearDown() override {
        for (auto& [port, reader] : readers_) io_->Usb().Unplug(port);
        io_->Pnp().WaitIdle();
        testing_support::ExpectKernelEmpty(*io_);
        io_.reset();
    }

    // Returns once the plug-and-play work has settled, so the test can open the reader or look at
    // its state right away. The serial number is taken from the count of plugged readers: S0 for
    // the first, S1 for the second.
    std::shared_ptr<ScriptedUsbDevice> Plug(std::uint16_t product = 0x0300, std::string text = "Reader",
                                        std::uint32_t* portOut = nullptr) {
        auto reader = MakeFakeUsbReader(product, text, "S" + std::to_string(readers_.size()));
        std::uint32_t port = io_->Usb().Plug(reader);
        // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT.
        EXPECT_NE(port, 0u);
        io_->Pnp().WaitIdle();
        readers_[port] = reader;
        if (portOut != nullptr) *portOut = port;
        return reader;
    }
    // Also drops the reader from the map, so that TearDown does not unplug the port a second time.
    void Unplug(std::uint32_t port) {
        io_->Usb().Unplug(port);
        io_->Pnp().WaitIdle();
        readers_.erase(port);
    }
    // The last part is the port, not the serial number: port 3 gives USB\VID_4E2B&PID_0300\3. The
    // product must be the one given to Plug, or the name fits no device.
    static std::string Instance(std::uint32_t port, std::uint16_t product = 0x0300) {
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_4E2B&PID_%04X\\%u", product, port);
        return id;
    }

    // The cookie pairs the request with its answer, as all answers arrive in the one collection.
    // The counter is atomic, so threads of a test can submit at the same time without sharing a
    // cookie.
    std::uint64_t SubmitAs(const kernel::ProcessIdentity& process, syshost::DeviceOp op, std::uint32_t handle,
                           std::uint32_t code = 0, Bytes input = {}, std::uint32_t outLength = 0,
                           Bytes output = {}, std::uint64_t target = 0) {
        std::uint64_t cookie = ++cookie_;
        io_->Submit(process,
                    testing_support::MakeDeviceRequest(op, handle, cookie, code, std::move(input), outLength,
                                                       std::move(output), target),
                    answers_);
        return cookie;
    }
    std::uint64_t Submit(syshost::DeviceOp op, std::uint32_t handle, std::uint32_t code = 0, Bytes input = {},
                         std::uint32_t outLength = 0, Bytes output = {}) {
        return SubmitAs(process_, op, handle, code, std::move(input), outLength, std::move(output));
    }
    Answers::Answer Wait(std::uint64_t cookie) { return answers_->Wait(cookie); }
    // The name travels as the request's input bytes, without a closing zero.
    NTSTATUS Open(std::uint32_t handle, const std::string& name) {
        return Wait(Submit(syshost::DeviceOp::Open, handle, 0, Bytes(name.begin(), name.end()))).status;
    }
    void Close(std::uint32_t handle) { Wait(Submit(syshost::DeviceOp::Close, handle)); }
    NTSTATUS OpenAs(const kernel::ProcessIdentity& process, std::uint32_t handle, const std::string& name) {
        return Wait(SubmitAs(process, syshost::DeviceOp::Open, handle, 0, Bytes(name.begin(), name.end())))
            .status;
    }
    void CloseAs(const kernel::ProcessIdentity& process, std::uint32_t handle) {
        Wait(SubmitAs(process, syshost::DeviceOp::Close, handle));
    }
    // Does not wait, so a test can act while the read is pending, such as unplug the reader, and
    // collect the answer with Wait afterwards.
    std::uint64_t StartRead(std::uint32_t handle, Bytes buffer, std::uint32_t length) {
        return Submit(syshost::DeviceOp::Read, handle, 0, {}, length, std::move(buffer));
    }
    Answers::Answer Read(std::uint32_t handle, std::uint32_t length, Bytes buffer) {
        return Wait(StartRead(handle, std::move(buffer), length));
    }
    // Supplies a buffer that starts with the guard and has the length asked for, but never less
    // than the guard's 4 bytes.
    Answers::Answer Read(std::uint32_t handle, std::uint32_t length) {
        return Read(handle, length, Guarded({}, length));
    }
    // Sends the data as it stands; a caller that wants the guard in front wraps it in Guarded
    // first.
    Answers::Answer Write(std::uint32_t handle, Bytes data) {
        return Wait(Submit(syshost::DeviceOp::Write, handle, 0, std::move(data)));
    }
    Answers::Answer Control(std::uint32_t handle, std::uint32_t code, Bytes input = {},
                            std::uint32_t outLength = 0, Bytes output = {}) {
        return Wait(
            Submit(syshost::DeviceOp::Control, handle, code, std::move(input), outLength, std::move(output)));
    }
    // Goes straight to the plug-and-play manager, without a handle or cookie, and returns the
    // status itself.
    NTSTATUS Pnp(std::uint32_t port, PnpRequest request, std::uint16_t product = 0x0300) {
        return io_->Pnp().Request(Instance(port, product), request);
    }

    std::unique_ptr<kernel::IoManager> io_;
    // The readers still plugged, by port; TearDown unplugs what is left here.
    std::map<std::uint32_t, std::shared_ptr<ScriptedUsbDevice>> readers_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    // A client process of an ordinary user, and the service's process of the host's own user.
    kernel::ProcessIdentity process_{1, 4242, 54321, 54321};
    kernel::ProcessIdentity service_{2, 5000, static_cast<std::uint32_t>(::geteuid()),
                                     static_cast<std::uint32_t>(::getegid())};
    std::atomic<std::uint64_t> cookie_{0};
};

}  // namespace rdrwire_test
