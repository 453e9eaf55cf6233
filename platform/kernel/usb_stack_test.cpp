// The USB stack, the PnP manager and power, with the I/O manager in the test's process: a scripted
// USB device on a port, the test function driver KvUsbFn loaded for it, requests sent as a process's
// channel would send them. Each test ends with the teardown check.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/usb_hub.h"
#include "platform/registry/registry.h"
#include "testing/eventually.h"
#include "testing/in_process_kernel.h"
#include "testing/kernel_fixture.h"
#include "testing/kvusbfn_codes.h"
#include "testing/scripted_usb_device.h"
#include "testing/temp_root.h"

namespace {

using kernel::usb::FaultAction;
using testing_support::Eventually;
using kernel::usb::RequestKind;

constexpr char kInstance[] = "USB\\VID_4E2B&PID_0300\\1";
constexpr char kInterfaceClass[] = "{6b1c0f3e-1d2a-4c55-9a11-2f7e3d405162}";

using Answers = testing_support::DeviceAnswers;

class UsbStack : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        testing_support::RegisterDriverService("KvUsbFn", "kvusbfn");
        testing_support::RegisterDeviceService("USB\\VID_4E2B&PID_0300", "KvUsbFn");
        kernel::IoManager::Options options;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            logLines_.push_back(line);
        };
        io_ = std::make_unique<kernel::IoManager>(options);
        device_ = std::make_shared<testing_support::ScriptedUsbDevice>(0x4E2B, 0x0300, "Reader");
        port_ = io_->Usb().Plug(device_);
        ASSERT_NE(port_, 0u);
        io_->Pnp().WaitIdle();
    }

    void TearDown() override {
        if (!io_) return;  // the test ended the manager itself
        if (port_ != 0) io_->Usb().Unplug(port_);
        io_->Pnp().WaitIdle();
        testing_support::ExpectKernelEmpty(*io_);
        io_.reset();
    }

    std::uint64_t Submit(syshost::DeviceOp op, std::uint32_t handle, std::uint32_t code = 0,
                         std::vector<std::uint8_t> input = {}, std::uint32_t outLength = 0) {
        ++cookie_;
        io_->Submit(process_, testing_support::MakeDeviceRequest(op, handle, cookie_, code, std::move(input), outLength),
                    answers_);
        return cookie_;
    }
    Answers::Answer Call(syshost::DeviceOp op, std::uint32_t handle, std::uint32_t code = 0,
                         std::vector<std::uint8_t> input = {}, std::uint32_t outLength = 0) {
        return answers_->Wait(Submit(op, handle, code, std::move(input), outLength));
    }
    NTSTATUS Open(std::uint32_t handle, const std::string& name = "KvUsbFn") {
        return Call(syshost::DeviceOp::Open, handle, 0, std::vector<std::uint8_t>(name.begin(), name.end())).status;
    }
    Answers::Answer Control(std::uint32_t code, std::vector<std::uint8_t> input = {}, std::uint32_t outLength = 0) {
        return Call(syshost::DeviceOp::Control, 4, code, std::move(input), outLength);
    }
    void Close(std::uint32_t handle = 4) { Call(syshost::DeviceOp::Close, handle); }
    std::vector<std::uint8_t> Log() { return Control(IOCTL_KVUSBFN_LOG, {}, 256).data; }
    static bool Contains(const std::vector<std::uint8_t>& log, UCHAR major, UCHAR minor) {
        for (std::size_t i = 0; i + 1 < log.size(); i += 2)
            if (log[i] == major && log[i + 1] == minor) return true;
        return false;
    }

    // Whether the manager logged a line that contains `text`.
    bool Logged(const std::string& text) {
        std::lock_guard lock(logMutex_);
        return std::any_of(logLines_.begin(), logLines_.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::mutex logMutex_;
    std::vector<std::string> logLines_;
    std::unique_ptr<kernel::IoManager> io_;
    std::shared_ptr<testing_support::ScriptedUsbDevice> device_;
    std::uint32_t port_ = 0;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    kernel::ProcessIdentity process_{1, 4242, 1000, 1000};
    std::uint64_t cookie_ = 0;
};

TEST_F(UsbStack, ArrivalLoadsAddsAndStartsTheDriverWhichConfiguresAndPublishes) {
    EXPECT_EQ(device_->Configuration(), 1);
    auto interfaces = io_->EnabledInterfaces(kInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0], std::string("\\\\?\\USB#VID_4E2B&PID_0300#1#") + kInterfaceClass);
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    auto log = Log();
    EXPECT_TRUE(Contains(log, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES));
    EXPECT_TRUE(Contains(log, IRP_MJ_PNP, IRP_MN_START_DEVICE));
    // The interface path opens the same device.
    std::string path = interfaces[0].substr(4);
    EXPECT_EQ(Open(8, path), STATUS_SUCCESS);
    Close(8);
    Close();
}

TEST_F(UsbStack, TransfersAndRequestsReachTheDevice) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {1, 2, 3}).status, STATUS_SUCCESS);
    auto out = device_->TakeOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (std::vector<std::uint8_t>{1, 2, 3}));

    device_->QueueIn(0x82, {9, 8, 7});
    auto read = Control(IOCTL_KVUSBFN_READ, {}, 64);  // a short transfer
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.data, (std::vector<std::uint8_t>{9, 8, 7}));
    device_->QueueIn(0x81, {0x50, 2});
    EXPECT_EQ(Control(IOCTL_KVUSBFN_READ_INTERRUPT, {}, 8).data, (std::vector<std::uint8_t>{0x50, 2}));

    EXPECT_EQ(Control(IOCTL_KVUSBFN_CLASS, {0, 0x11, 0x34, 0x12, 0, 0}).status, STATUS_SUCCESS);
    auto vendor = Control(IOCTL_KVUSBFN_VENDOR_IN, {}, 4);
    EXPECT_EQ(vendor.data, (std::vector<std::uint8_t>{0x42, 0x42, 0x42, 0x42}));
    auto log = device_->ControlLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "21 11 1234 0000"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "c0 42 0000 0000"), log.end());

    auto status = Control(IOCTL_KVUSBFN_PORT_STATUS, {}, 4);
    ASSERT_EQ(status.data.size(), 4u);
    EXPECT_EQ(status.data[0], 3);  // enabled and connected

    EXPECT_EQ(Control(IOCTL_KVUSBFN_RESET_PORT).status, STATUS_SUCCESS);
    EXPECT_EQ(device_->PortResets(), 1);
    EXPECT_EQ(device_->Configuration(), 1) << "the configuration is restored after the reset";
    Close();
}

TEST_F(UsbStack, AbortingThePipesEndsAReadInFlightWithCancelled) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    std::uint64_t read = Submit(syshost::DeviceOp::Control, 4, IOCTL_KVUSBFN_READ, {}, 64);
    ASSERT_TRUE(device_->WaitForPendingIn(0x82, 1));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_ABORT).status, STATUS_SUCCESS);
    EXPECT_EQ(answers_->Wait(read).status, STATUS_CANCELLED);
    EXPECT_GE(device_->Aborts(0x82), 1);
    Close();
}

TEST_F(UsbStack, FaultsAreInjectedPerKindOfRequest) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    // An error on a bulk IN transfer.
    ASSERT_TRUE(io_->Usb().InjectFault(port_, {RequestKind::BulkIn, FaultAction::Error, 0, 1}));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_READ, {}, 64).status, STATUS_UNSUCCESSFUL);
    // A stall halts the bulk OUT pipe until it is reset; the first write passes (skip 1).
    ASSERT_TRUE(io_->Usb().InjectFault(port_, {RequestKind::BulkOut, FaultAction::Stall, 1, 1}));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {1}).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {2}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {3}).status, STATUS_UNSUCCESSFUL) << "halted";
    EXPECT_EQ(Control(IOCTL_KVUSBFN_RESET_PIPE, {2}).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {4}).status, STATUS_SUCCESS);
    // A halt set by the driver and cleared by a reset of the pipe.
    EXPECT_EQ(Control(IOCTL_KVUSBFN_HALT, {2}).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_RESET_PIPE, {2}).status, STATUS_SUCCESS);
    // Silence: the transfer stays in flight until the pipe is aborted. (Requests run on workers side
    // by side: the abort goes once the read is with the stack.)
    ASSERT_TRUE(io_->Usb().InjectFault(port_, {RequestKind::BulkIn, FaultAction::Silence, 0, 1}));
    device_->QueueIn(0x82, {1});
    std::uint64_t silent = Submit(syshost::DeviceOp::Control, 4, IOCTL_KVUSBFN_READ, {}, 64);
    ASSERT_TRUE(Eventually([&] { return io_->Usb().TransfersInFlight(port_) == 1; }));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_VENDOR_IN, {}, 1).status, STATUS_SUCCESS) << "other requests go on";
    EXPECT_EQ(Control(IOCTL_KVUSBFN_ABORT).status, STATUS_SUCCESS);
    EXPECT_EQ(answers_->Wait(silent).status, STATUS_CANCELLED);
    // A control request that fails.
    ASSERT_TRUE(io_->Usb().InjectFault(port_, {RequestKind::ClassVendor, FaultAction::Stall, 0, 1}));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_CLASS, {0, 1, 0, 0, 0, 0}).status, STATUS_UNSUCCESSFUL);
    Close();
}

TEST_F(UsbStack, UnplugDuringATransferRemovesTheDeviceOnceItsLastHandleCloses) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    ASSERT_TRUE(io_->Usb().InjectFault(port_, {RequestKind::BulkIn, FaultAction::Unplug, 0, 1}));
    EXPECT_EQ(Control(IOCTL_KVUSBFN_READ, {}, 64).status, STATUS_DEVICE_NOT_CONNECTED);
    io_->Pnp().WaitIdle();
    port_ = 0;
    auto log = Log();
    EXPECT_TRUE(Contains(log, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL));
    EXPECT_FALSE(Contains(log, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE)) << "a handle is open";
    EXPECT_TRUE(io_->EnabledInterfaces(kInterfaceClass).empty());
    EXPECT_EQ(Control(IOCTL_KVUSBFN_WRITE, {1}).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Open(8), STATUS_OBJECT_NAME_NOT_FOUND) << "the link went with the surprise removal";
    Close();
}

// A device plugged again on its port while a handle of its first arrival is still open: both are the
// same device instance, with the same interface path. The new arrival starts once the old one is
// removed (its last handle closed), and keeps its interface: the removal of the old physical device
// object took the interface the new one had published under the same path with it, and the path
// still led to the old device.
TEST_F(UsbStack, APlugAgainWhileTheLastArrivalIsStillOpenStartsOnceThatOneIsRemoved) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    io_->Usb().Unplug(port_);
    io_->Pnp().WaitIdle();
    ASSERT_TRUE(io_->EnabledInterfaces(kInterfaceClass).empty());
    auto again = std::make_shared<testing_support::ScriptedUsbDevice>(0x4E2B, 0x0300, "Reader");
    port_ = io_->Usb().Plug(again);
    ASSERT_NE(port_, 0u);
    io_->Pnp().WaitIdle();
    EXPECT_TRUE(io_->EnabledInterfaces(kInterfaceClass).empty()) << "started beside the open old device";
    Close();
    ASSERT_TRUE(Eventually([&] { return io_->EnabledInterfaces(kInterfaceClass).size() == 1; }));
    io_->Pnp().WaitIdle();
    auto interfaces = io_->EnabledInterfaces(kInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0], std::string("\\\\?\\USB#VID_4E2B&PID_0300#1#") + kInterfaceClass);
    ASSERT_EQ(Open(8, interfaces[0].substr(4)), STATUS_SUCCESS);
    EXPECT_EQ(again->Configuration(), 1) << "the new device was configured by its driver";
    Close(8);
}

TEST_F(UsbStack, StopRemoveQueriesAndStateInvalidationReachTheDriver) {
    struct Step {
        kernel::PnpRequest request;
        UCHAR minor;
    };
    const Step steps[] = {
        {kernel::PnpRequest::QueryStop, IRP_MN_QUERY_STOP_DEVICE},
        {kernel::PnpRequest::CancelStop, IRP_MN_CANCEL_STOP_DEVICE},
        {kernel::PnpRequest::QueryRemove, IRP_MN_QUERY_REMOVE_DEVICE},
        {kernel::PnpRequest::CancelRemove, IRP_MN_CANCEL_REMOVE_DEVICE},
        {kernel::PnpRequest::QueryStop, IRP_MN_QUERY_STOP_DEVICE},
        {kernel::PnpRequest::Stop, IRP_MN_STOP_DEVICE},
        {kernel::PnpRequest::Start, IRP_MN_START_DEVICE},
    };
    for (const Step& step : steps) EXPECT_EQ(io_->Pnp().Request(kInstance, step.request), STATUS_SUCCESS);
    EXPECT_EQ(device_->Configuration(), 1) << "configured again by the new start";
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    auto log = Log();
    for (const Step& step : steps) EXPECT_TRUE(Contains(log, IRP_MJ_PNP, step.minor)) << int(step.minor);
    EXPECT_EQ(Control(IOCTL_KVUSBFN_INVALIDATE).status, STATUS_SUCCESS);
    io_->Pnp().WaitIdle();
    EXPECT_TRUE(Contains(Log(), IRP_MJ_PNP, IRP_MN_QUERY_PNP_DEVICE_STATE));
    // A remove waits for the last handle.
    EXPECT_EQ(io_->Pnp().Request(kInstance, kernel::PnpRequest::Remove), STATUS_PENDING);
    Close();
    io_->Pnp().WaitIdle();
    EXPECT_TRUE(io_->EnabledInterfaces(kInterfaceClass).empty());
    EXPECT_EQ(io_->Pnp().Request(kInstance, kernel::PnpRequest::Start), STATUS_NO_SUCH_DEVICE);
}

TEST_F(UsbStack, SystemSleepAndWakeBecomeDevicePowerRequests) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    auto state = [&] {
        auto answer = Control(IOCTL_KVUSBFN_POWER_STATE, {}, 4);
        return answer.data.size() == 4 ? answer.data[0] : 0;
    };
    EXPECT_EQ(io_->Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(state(), PowerDeviceD3);
    auto log = Log();
    EXPECT_TRUE(Contains(log, IRP_MJ_POWER, IRP_MN_QUERY_POWER | (SystemPowerState << 4)));
    EXPECT_TRUE(Contains(log, IRP_MJ_POWER, IRP_MN_SET_POWER | (SystemPowerState << 4)));
    EXPECT_TRUE(Contains(log, IRP_MJ_POWER, IRP_MN_SET_POWER | (DevicePowerState << 4)));
    EXPECT_EQ(io_->Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(state(), PowerDeviceD0);
    Close();
}

// The test function driver holds a request until the test lets it go, on two named events that stay
// open here meanwhile: an open of "KvUsbFn\\hold" (or "\\holdfail") in its CREATE, and, once asked
// for, its next PnP request of a given minor function.
class DriverGate {
public:
    DriverGate(PCWSTR heldName, PCWSTR goName) {
        held_ = Event(heldName, &heldHandle_);
        go_ = Event(goName, &goHandle_);
    }
    ~DriverGate() {
        if (held_ != nullptr) ZwClose(heldHandle_);
        if (go_ != nullptr) ZwClose(goHandle_);
    }
    // Whether the request reached the driver's hold (within a bound).
    bool WaitHeld() {
        if (held_ == nullptr || go_ == nullptr) return false;
        LARGE_INTEGER bound;
        bound.QuadPart = -20LL * 10000000;
        return KeWaitForSingleObject(held_, Executive, KernelMode, FALSE, &bound) == STATUS_SUCCESS;
    }
    void Go() { KeSetEvent(go_, IO_NO_INCREMENT, FALSE); }

private:
    static PKEVENT Event(PCWSTR name, HANDLE* handle) {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        return IoCreateNotificationEvent(&text, handle);
    }
    HANDLE heldHandle_ = nullptr;
    HANDLE goHandle_ = nullptr;
    PKEVENT held_ = nullptr;
    PKEVENT go_ = nullptr;
};

struct HeldCreate : DriverGate {
    HeldCreate() : DriverGate(u"\\BaseNamedObjects\\KvUsbFnCreateHeld", u"\\BaseNamedObjects\\KvUsbFnCreateGo") {}
};
struct HeldPnp : DriverGate {
    HeldPnp() : DriverGate(u"\\BaseNamedObjects\\KvUsbFnPnpHeld", u"\\BaseNamedObjects\\KvUsbFnPnpGo") {}
};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// An open held in the driver's CREATE while the device is unplugged or its removal is asked for:
// the open was counted on the device node before it went to the driver, so the removal waits for
// it. A CREATE that succeeds leaves a file that keeps the device until it is closed; one that fails
// lets the waiting removal go on at once. Either way the removal ends and nothing is left.
struct HeldOpen {
    const char* what;
    bool unplug;       // else the PnP remove request
    bool createFails;
};

class UsbOpenRace : public UsbStack, public testing::WithParamInterface<HeldOpen> {};

TEST_P(UsbOpenRace, RemovalDuringAnOpenInTheDriverWaitsForIt) {
    const HeldOpen& c = GetParam();
    HeldCreate gate;
    std::uint64_t open = Submit(syshost::DeviceOp::Open, 4, 0, Bytes(c.createFails ? "KvUsbFn\\holdfail" : "KvUsbFn\\hold"));
    ASSERT_TRUE(gate.WaitHeld());

    NTSTATUS removal = STATUS_SUCCESS;
    if (c.unplug) {
        io_->Usb().Unplug(port_);
        port_ = 0;
    } else {
        removal = io_->Pnp().Request(kInstance, kernel::PnpRequest::Remove);
    }
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->Count().devices, 1u) << "the function device was removed under the open";
    if (!c.unplug) {
        EXPECT_EQ(removal, STATUS_PENDING);
    }

    gate.Go();
    auto answer = answers_->Wait(open);
    if (c.createFails) {
        EXPECT_EQ(answer.status, STATUS_DEVICE_NOT_CONNECTED);
    } else {
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_FALSE(Contains(Log(), IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE)) << "the removal waits for the file";
        Close();
    }
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->Count().devices, 0u) << "the removal did not finish";
    EXPECT_EQ(Open(8), STATUS_OBJECT_NAME_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Removals, UsbOpenRace,
                         testing::Values(HeldOpen{"UnplugCreateSucceeds", true, false},
                                         HeldOpen{"UnplugCreateFails", true, true},
                                         HeldOpen{"RemoveCreateSucceeds", false, false},
                                         HeldOpen{"RemoveCreateFails", false, true}),
                         [](const testing::TestParamInfo<HeldOpen>& info) { return info.param.what; });

// The manager ends (the host stops) while an open is held in the driver's CREATE: the device is
// removed only once that open has settled (its process went, so the file is closed at once).
TEST_F(UsbStack, ShutdownWaitsForAnOpenStillInTheDriver) {
    HeldCreate gate;
    std::uint64_t open = Submit(syshost::DeviceOp::Open, 4, 0, Bytes("KvUsbFn\\hold"));
    ASSERT_TRUE(gate.WaitHeld());
    std::thread stop([&] { io_.reset(); });
    EXPECT_TRUE(Eventually([&] { return Logged("PnP shutdown: waiting for the open files"); }));
    EXPECT_FALSE(Logged(std::string("device ") + kInstance + " removed")) << "removed under the open";
    gate.Go();
    stop.join();
    port_ = 0;
    EXPECT_EQ(answers_->Wait(open).status, STATUS_INVALID_HANDLE) << "its process went with the manager";
    EXPECT_TRUE(Logged(std::string("device ") + kInstance + " removed"));
    EXPECT_FALSE(Logged("files are still open"));
}

// A device unplugged right after it was plugged, round after round: its start and its unplug are
// queued together. The start mostly runs first, on a device already gone: its START fails, and the
// REMOVE that follows lets the bus driver delete the physical device object, so the unplug's removal
// must not send it another (it did, to freed memory). An unplug that gets in first leaves the start
// nothing to do. Either way the device ends removed and nothing is left.
TEST_F(UsbStack, UnplugRightAfterThePlugLeavesNothingWhicheverRunsFirst) {
    io_->Usb().Unplug(port_);
    port_ = 0;
    io_->Pnp().WaitIdle();
    for (int round = 0; round < 200; ++round) {
        auto device = std::make_shared<testing_support::ScriptedUsbDevice>(0x4E2B, 0x0300, "Reader");
        std::uint32_t port = io_->Usb().Plug(device);
        ASSERT_NE(port, 0u);
        io_->Usb().Unplug(port);
        io_->Pnp().WaitIdle();
        ASSERT_EQ(io_->Count().devices, 0u) << "round " << round;
    }
}

// State invalidation asked for by the driver (from a control request) just before its handle is
// closed and the device unplugged: the queued invalidation waits for the PnP operation in progress
// (here the unplug's surprise removal, held in the driver) and runs after the unplug removed the
// node. It finds the node still allocated and gives up on it (the sanitizer build sees a use after
// free otherwise), and nothing is asked of the removed device.
TEST_F(UsbStack, InvalidationQueuedBeforeAnUnplugGivesUpOnTheRemovedDevice) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    ASSERT_EQ(Control(IOCTL_KVUSBFN_HOLD_PNP, {IRP_MN_SURPRISE_REMOVAL}).status, STATUS_SUCCESS);
    HeldPnp surprise;
    io_->Usb().Unplug(port_);
    port_ = 0;
    ASSERT_TRUE(surprise.WaitHeld());
    EXPECT_EQ(Control(IOCTL_KVUSBFN_INVALIDATE).status, STATUS_SUCCESS);
    Close();
    surprise.Go();
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->Count().devices, 0u);
    EXPECT_TRUE(Logged(std::string("device ") + kInstance + " removed"));
}

// A removal asked for while a handle is open goes out at the last close, and the device is unplugged
// while that REMOVE is in the driver (held there). The hub, finding its device gone, deletes the
// physical device object at that REMOVE; the unplug's removal then sends no other (it did, to the
// freed object).
TEST_F(UsbStack, UnplugDuringTheRemoveAfterTheLastCloseSendsNoSecondRemove) {
    ASSERT_EQ(Open(4), STATUS_SUCCESS);
    EXPECT_EQ(io_->Pnp().Request(kInstance, kernel::PnpRequest::Remove), STATUS_PENDING);
    ASSERT_EQ(Control(IOCTL_KVUSBFN_HOLD_PNP, {IRP_MN_REMOVE_DEVICE}).status, STATUS_SUCCESS);
    HeldPnp remove;
    Close();
    ASSERT_TRUE(remove.WaitHeld());
    io_->Usb().Unplug(port_);
    port_ = 0;
    remove.Go();
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->Count().devices, 0u);
    EXPECT_EQ(io_->Count().faults, 0u) << io_->Count().detail;
}

// A device deleted by its driver while something still holds it (here the device attached above,
// as a file or a request would) lives until the last hold goes, whichever thread comes last: the
// delete and the last release race on two threads, round after round, and each device is freed
// once (the sanitizer build sees a use after free or a double free; the count sees a leak).
class DeviceLifetime : public testing_support::TempRootTest {};

TEST_F(DeviceLifetime, DeleteRacingTheLastReleaseFreesTheDeviceOnce) {
    kernel::IoManager io{kernel::IoManager::Options{}};
    PDRIVER_OBJECT driver = io.CreateInternalDriver("KvLifetime");
    constexpr int kRounds = 2000;
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    PDEVICE_OBJECT lower = nullptr;
    auto racer = [&](bool deletes) {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() < r) {
                if (stop.load()) return;
                std::this_thread::yield();
            }
            if (deletes)
                IoDeleteDevice(lower);
            else
                IoDetachDevice(lower);
            done.fetch_add(1);
        }
    };
    std::thread deleter(racer, true);
    std::thread releaser(racer, false);
    for (int r = 1; r <= kRounds && !stop.load(); ++r) {
        PDEVICE_OBJECT upper = nullptr;
        if (IoCreateDevice(driver, 0, nullptr, 0, 0, FALSE, &lower) != STATUS_SUCCESS ||
            IoCreateDevice(driver, 0, nullptr, 0, 0, FALSE, &upper) != STATUS_SUCCESS ||
            IoAttachDeviceToDeviceStack(upper, lower) != lower) {
            ADD_FAILURE() << "round " << r << ": the device pair was not made";
            stop.store(true);
            break;
        }
        round.store(r);
        while (done.load() < 2 * r) std::this_thread::yield();
        IoDeleteDevice(upper);
    }
    deleter.join();
    releaser.join();
    EXPECT_EQ(driver->Private->devices, 0);
    EXPECT_EQ(io.Count().faults, 0u) << io.Count().detail;
}

}  // namespace
