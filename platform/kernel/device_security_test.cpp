// Who may open a device: the security descriptor texts the kernel reads, and the check an open makes
// against the opener's credentials, with the I/O manager in the test's process: the test driver
// KvEcho's open devices and its control device, and the test smart-card reader KvScard on a
// scripted USB device; and when a close is answered against the driver's close. Each test ends with
// the teardown check.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "platform/kernel/device_security.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb_hub.h"
#include "testing/in_process_kernel.h"
#include "testing/kernel_fixture.h"
#include "testing/scripted_usb_device.h"
#include "testing/temp_root.h"

namespace {

using testing_support::DeviceAnswers;

TEST(DeviceDescriptor, AllowEntriesNameWhoOpens) {
    using namespace kernel;
    struct Case {
        const char16_t* sddl;
        bool readable;
        std::uint8_t openers;
    };
    const Case cases[] = {
        {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, kOpenHostUser | kOpenPrivileged},
        {u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGWGX;;;RC)", true,
         kOpenHostUser | kOpenPrivileged | kOpenEveryone},
        {u"D:P(A;;GA;;;LS)(A;;GR;;;BU)", true, kOpenHostUser | kOpenEveryone},
        {u"D:P", true, 0},
        // An entry that grants nothing lets nobody in; an unknown trustee names nobody here.
        {u"D:P(A;;;;;WD)(A;;GA;;;S-1-5-32-555)", true, 0},
        // Deny entries, broken entries and other texts are refused.
        {u"D:P(D;;GA;;;WD)", false, 0},
        {u"D:P(A;;GA;;SY)", false, 0},
        {u"D:P(A;;GA;;;SY", false, 0},
        {u"O:BAG:SY", false, 0},
        {u"", false, 0},
    };
    for (const Case& c : cases) {
        std::uint8_t openers = 0xFF;
        const std::u16string wide(c.sddl);
        const std::string text(wide.begin(), wide.end());
        EXPECT_EQ(ParseDeviceDescriptor(c.sddl, openers), c.readable) << text;
        if (c.readable) {
            EXPECT_EQ(openers, c.openers) << text;
        }
    }
}

class DeviceSecurity : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::RegisterDriverService("KvEcho", "kvecho");
        testing_support::RegisterDriverService("KvScard", "kvscard");
        testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0300", "KvScard");
        io_ = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
    }
    void TearDown() override {
        if (port_ != 0) io_->Usb().Unplug(port_);
        io_->Pnp().WaitIdle();
        io_->UnloadDriver("KvEcho");
        testing_support::ExpectKernelEmpty(*io_);
        io_.reset();
    }
    NTSTATUS Open(const kernel::ProcessIdentity& process, std::uint32_t handle, const std::string& name) {
        return answers_
            ->Wait(Submit(process, syshost::DeviceOp::Open, handle, std::vector<std::uint8_t>(name.begin(), name.end())))
            .status;
    }
    void Close(const kernel::ProcessIdentity& process, std::uint32_t handle) {
        answers_->Wait(Submit(process, syshost::DeviceOp::Close, handle, {}));
    }
    std::uint64_t Submit(const kernel::ProcessIdentity& process, syshost::DeviceOp op, std::uint32_t handle,
                         std::vector<std::uint8_t> input) {
        io_->Submit(process, testing_support::MakeDeviceRequest(op, handle, ++cookie_, 0, std::move(input), 0), answers_);
        return cookie_;
    }

    std::unique_ptr<kernel::IoManager> io_;
    std::shared_ptr<DeviceAnswers> answers_ = std::make_shared<DeviceAnswers>();
    std::uint64_t cookie_ = 0;
    std::uint32_t port_ = 0;
    // The host's own user (the smart-card service runs as it), and another local user.
    kernel::ProcessIdentity host_{1, 100, static_cast<std::uint32_t>(::geteuid()),
                                  static_cast<std::uint32_t>(::getegid())};
    kernel::ProcessIdentity other_{2, 200, 61000, 61000};
};

TEST_F(DeviceSecurity, ControlDevicesAndSmartCardReadersOpenOnlyForTheHostsAndPrivilegedUsers) {
    ASSERT_EQ(io_->LoadDriver("KvEcho"), STATUS_SUCCESS);
    auto device = std::make_shared<testing_support::ScriptedUsbDevice>(0x4E2B, 0x0300, "Reader");
    port_ = io_->Usb().Plug(device);
    ASSERT_NE(port_, 0u);
    io_->Pnp().WaitIdle();
    auto readers = io_->EnabledInterfaces("{50DD5230-BA8A-11D1-BF5D-0000F805F530}");
    ASSERT_EQ(readers.size(), 1u);
    std::string reader = readers[0].substr(4);  // without "\\?\"

    struct Case {
        std::string name;
        bool everyone;
    };
    const Case cases[] = {{"KvEcho", true}, {"KvEchoDirect", true}, {"KvEchoControl", false}, {reader, false}};
    std::uint32_t handle = 10;
    for (const Case& c : cases) {
        EXPECT_EQ(Open(other_, handle, c.name), c.everyone ? STATUS_SUCCESS : STATUS_ACCESS_DENIED) << c.name;
        if (c.everyone) Close(other_, handle);
        ++handle;
        EXPECT_EQ(Open(host_, handle, c.name), STATUS_SUCCESS) << c.name;
        Close(host_, handle);
        ++handle;
    }
}

// A request another call completes (a read that a write on another handle ends) is off its file by
// the time its answer goes out: a caller that closes the handle as soon as it has the answer has the
// driver's close run before the close is answered. The close is made from inside the answer's
// delivery, the latest moment a caller could make it, so a request still on its file puts the close
// off every time.
TEST_F(DeviceSecurity, AHandleClosedOnceItsLastAnswerCameIsClosedInTheDriverWhenTheCloseIsAnswered) {
    ASSERT_EQ(io_->LoadDriver("KvEcho"), STATUS_SUCCESS);
    ASSERT_EQ(Open(host_, 20, "KvEcho"), STATUS_SUCCESS);
    ASSERT_EQ(Open(host_, 21, "KvEcho"), STATUS_SUCCESS);
    const std::uint32_t filesBefore = io_->Count().files;

    // Closes handle 20 when the read's answer arrives; the files left once that close is answered.
    struct CloseOnAnswer : kernel::ReplySink {
        kernel::IoManager* io = nullptr;
        std::shared_ptr<DeviceAnswers> answers;
        std::uint64_t readCookie = 0;
        std::uint64_t closeCookie = 0;
        kernel::ProcessIdentity process;
        std::atomic<std::int64_t> filesAfterClose{-1};
        void Send(const syshost::DeviceReplyHeader& header, const std::uint8_t* data, std::size_t length) override {
            answers->Send(header, data, length);
            if (header.cookie != readCookie) return;
            io->Submit(process, testing_support::MakeDeviceRequest(syshost::DeviceOp::Close, 20, closeCookie, 0, {}, 0),
                       answers);
            if (answers->Wait(closeCookie).status == STATUS_SUCCESS) filesAfterClose = io->Count().files;
        }
    };
    auto sink = std::make_shared<CloseOnAnswer>();
    sink->io = io_.get();
    sink->answers = answers_;
    sink->readCookie = ++cookie_;
    sink->closeCookie = ++cookie_;
    sink->process = host_;
    io_->Submit(host_,
                testing_support::MakeDeviceRequest(syshost::DeviceOp::Read, 20, sink->readCookie, 0, {}, 16,
                                                   std::vector<std::uint8_t>(16, 0)),
                sink);
    // Requests run on the host's threads: the write goes once the read waits in the driver (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (io_->Count().irps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(io_->Count().irps, 1u) << "the read waits for data";
    EXPECT_EQ(answers_->Wait(Submit(host_, syshost::DeviceOp::Write, 21, {'e', 'c', 'h', 'o'})).status,
              STATUS_SUCCESS);
    auto read = answers_->Wait(sink->readCookie);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 4u);
    EXPECT_EQ(sink->filesAfterClose.load(), static_cast<std::int64_t>(filesBefore) - 1)
        << "the close was answered before the driver's close ran";
    Close(host_, 21);
}

}  // namespace
