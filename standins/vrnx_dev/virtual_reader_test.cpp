// The bus enumerator and the virtual reader driver in the I/O manager of the test's process: the
// plug and unplug requests with their refusals, the children's names, the open kinds of a virtual
// reader and its service bridge, and the teardown check after each test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "devplug/bus_request.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp_manager.h"
#include "platform/kernel/root_bus.h"
#include "platform/scard/smartcard_ioctl.h"
#include "rdrwire/raw_channel.h"
#include "testing/in_process_kernel.h"
#include "testing/temp_root.h"
#include "testing/virtual_bus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = testing_support::DeviceAnswers::Answer;

// The test picks its own handle numbers, and the number given with an open is repeated in the
// later controls and closes. The cases use 9 for opens they expect to be refused, which leave
// nothing to close.
constexpr std::uint32_t kBus = 1;
constexpr std::uint32_t kService = 2;
constexpr std::uint32_t kClient = 3;
constexpr std::uint32_t kProbe = 4;

// Lays out a service answer as the status in four bytes, then the data: Reply(STATUS_SUCCESS,
// {0x90, 0x00}) gives 00 00 00 00 90 00.
Bytes Reply(NTSTATUS status, Bytes data = {}) {
    Bytes answer(4 + data.size());
    std::memcpy(answer.data(), &status, 4);
    std::copy(data.begin(), data.end(), answer.begin() + 4);
    return answer;
}

// Widens the name char by char, which is right for ASCII. RtlInitUnicodeString only points text at
// full, so full has to live until the event call is done. The caller owns the handle; TearDown
// closes both events.
PKEVENT OpenNamedEvent(const std::string& name, HANDLE* handle) {
    std::u16string full = u"\\BaseNamedObjects\\";
    for (char c : name) full.push_back(static_cast<char16_t>(c));
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, full.c_str());
    return IoCreateNotificationEvent(&text, handle);
}

// PlugPort, UnplugPort and StartService record in plugged_, the event handles and the thread what
// TearDown has to undo. A test that sends such requests without them must keep these records
// itself.
class VirtualBus : public testing_support::TempRootTest {
protected:
    // The driver is registered before the root is enumerated, so that the enumeration finds it.
    // The interface is looked up after WaitIdle, when the device has been started, and the bus is
    // opened as service_ because an ordinary user is refused.
    void SetUp() override {
        testing_support::RegisterVirtualBus();
        io_ = std::make_unique<kernel::IoManager>(kernel::IoManager::Options{});
        ASSERT_EQ(io_->Root().Enumerate(), 1u);
        io_->Pnp().WaitIdle();
        auto paths = io_->EnabledInterfaces(devplug::kBusInterfaceClass);
        ASSERT_EQ(paths.size(), 1u);
        busPath_ = paths.front();
        ASSERT_EQ(OpenAs(service_, kBus, busPath_), STATUS_SUCCESS);
    }
    // The service thread is joined before the events it waits on are closed. The ports are
    // unplugged while the bus handle is still open, because the unplug requests travel through it.
    void TearDown() override {
        StopService();
        for (HANDLE handle : {requestHandle_, insertedHandle_})
            if (handle != nullptr) ZwClose(handle);
        for (std::uint32_t port : plugged_)
            Control(service_, kBus, devplug::IOCTL_BUS_UNPLUG, devplug::BuildUnplugRequest(port), 16);
        CloseAs(service_, kBus);
        io_->Pnp().WaitIdle();
        // The bus goes too, as when it is taken off the machine.
        if (!busRemoved_) {
            EXPECT_EQ(io_->Pnp().Request(testing_support::kVirtualBusInstance, kernel::PnpRequest::Remove),
                      STATUS_SUCCESS);
        }
        io_->Pnp().WaitIdle();
        testing_support::ExpectKernelEmpty(*io_);
        io_.reset();
    }

    // Returns at once with the request's cookie, under which Wait finds the answer; tests call it
    // directly when a request has to stay pending. The counter is atomic because the service
    // thread and the test thread both send.
    std::uint64_t Submit(const kernel::ProcessIdentity& process, syshost::DeviceOp op, std::uint32_t handle,
                         std::uint32_t code = 0, Bytes input = {}, std::uint32_t outLength = 0) {
        std::uint64_t cookie = ++cookie_;
        io_->Submit(process, testing_support::MakeDeviceRequest(op, handle, cookie, code, std::move(input), outLength),
                    answers_);
        return cookie;
    }
    // A name after "\\.\" as the device channel carries it; an interface path loses its "\\?\".
    NTSTATUS OpenAs(const kernel::ProcessIdentity& process, std::uint32_t handle, std::string name) {
        if (name.rfind("\\\\?\\", 0) == 0) name = name.substr(4);
        return answers_->Wait(Submit(process, syshost::DeviceOp::Open, handle, 0, Bytes(name.begin(), name.end())))
            .status;
    }
    void CloseAs(const kernel::ProcessIdentity& process, std::uint32_t handle) {
        answers_->Wait(Submit(process, syshost::DeviceOp::Close, handle));
    }
    Answer Control(const kernel::ProcessIdentity& process, std::uint32_t handle, std::uint32_t code, Bytes input = {},
                   std::uint32_t outLength = 0) {
        return answers_->Wait(Submit(process, syshost::DeviceOp::Control, handle, code, std::move(input), outLength));
    }
    // Waits for the device work after the plug, so the child can be opened as soon as this
    // returns. The port is noted for TearDown only if the bus accepted it.
    NTSTATUS PlugPort(std::uint32_t port) {
        auto request = devplug::BuildPlugRequest(port, devplug::kVirtualReaderHardwareId);
        auto length = static_cast<std::uint32_t>(request.size());
        NTSTATUS status = Control(service_, kBus, devplug::IOCTL_BUS_PLUG, request, length).status;
        io_->Pnp().WaitIdle();
        if (NT_SUCCESS(status)) plugged_.push_back(port);
        return status;
    }
    NTSTATUS UnplugPort(std::uint32_t port) {
        NTSTATUS status = Control(service_, kBus, devplug::IOCTL_BUS_UNPLUG, devplug::BuildUnplugRequest(port), 16).status;
        io_->Pnp().WaitIdle();
        if (NT_SUCCESS(status)) std::erase(plugged_, port);
        return status;
    }
    // Tells whether a port is present by opening its probe name; a status other than success
    // counts as absent. %02u pads but does not cut: 1 gives vrnx_dev_01, 84 gives vrnx_dev_84, 100
    // gives vrnx_dev_100.
    bool Probe(std::uint32_t port) {
        char name[40];
        std::snprintf(name, sizeof name, "vrnx_dev_%02u\\devplug", port);
        if (OpenAs(process_, kProbe, name) != STATUS_SUCCESS) return false;
        CloseAs(process_, kProbe);
        return true;
    }

    // The PC/SC service's side: opens the service channel and the request event, then fetches and
    // answers on a thread; `answer` makes the answer from each request.
    void StartService(std::uint32_t port, std::function<Bytes(const Bytes&)> answer) {
        // to_string does not pad, so this agrees with the name Probe builds for ports from 10 up.
        // The events below carry the port's remainder by 100, so 90 stays 90.
        ASSERT_EQ(OpenAs(service_, kService, "vrnx_dev_" + std::to_string(port) + "\\cardsvc"), STATUS_SUCCESS);
        request_ = OpenNamedEvent("CARDSVC_KERNEL_EVENT_WAIT_FOR_REQUEST_" + std::to_string(port % 100), &requestHandle_);
        inserted_ = OpenNamedEvent("CARDSVC_KERNEL_EVENT_CARD_INSERTED_" + std::to_string(port % 100), &insertedHandle_);
        ASSERT_NE(request_, nullptr);
        serviceStop_ = false;
        // The answer function is copied because the thread outlives this call. What it captures by
        // reference has to live until StopService has joined the thread.
        serviceThread_ = std::thread([this, answer] {
            while (!serviceStop_) {
                LARGE_INTEGER timeout;
                // A negative time is relative, in units of 100 ns: -50,000 is 5 ms. An idle thread
                // therefore looks at serviceStop_ about every 5 ms.
                timeout.QuadPart = -10000LL * 5;
                if (KeWaitForSingleObject(request_, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) continue;
                Answer fetched = Control(service_, kService, rdrwire::IOCTL_SCBRIDGE_GET_REQUEST, {}, 8196);
                if (fetched.status != STATUS_SUCCESS) continue;
                {
                    // Recorded before the answer is made, so a test can find the request in Seen
                    // while the answer function still blocks. The lock is not held during the
                    // answer.
                    std::lock_guard lock(seenMutex_);
                    seen_.push_back(fetched.data);
                }
                Control(service_, kService, rdrwire::IOCTL_SCBRIDGE_PUT_ANSWER, answer(fetched.data));
            }
        });
    }
    // Does nothing when no service runs, so a test may call it before TearDown does. The join
    // comes before the close, so the thread does not fetch on a closed handle. A blocked answer
    // function must be let go first, or the join does not return.
    void StopService() {
        if (!serviceThread_.joinable()) return;
        serviceStop_ = true;
        serviceThread_.join();
        CloseAs(service_, kService);
    }
    std::vector<Bytes> Seen() {
        std::lock_guard lock(seenMutex_);
        return seen_;
    }

    std::unique_ptr<kernel::IoManager> io_;
    std::shared_ptr<testing_support::DeviceAnswers> answers_ = std::make_shared<testing_support::DeviceAnswers>();
    std::atomic<std::uint64_t> cookie_{0};
    std::string busPath_;
    std::vector<std::uint32_t> plugged_;
    bool busRemoved_ = false;
    // An ordinary user's process, and the service's (the host's own user).
    kernel::ProcessIdentity process_{1, 4242, 54321, 54321};
    kernel::ProcessIdentity service_{2, 5000, static_cast<std::uint32_t>(::geteuid()),
                                     static_cast<std::uint32_t>(::getegid())};
    PKEVENT request_ = nullptr;
    PKEVENT inserted_ = nullptr;
    HANDLE requestHandle_ = nullptr;
    HANDLE insertedHandle_ = nullptr;
    std::thread serviceThread_;
    std::atomic<bool> serviceStop_{false};
    std::mutex seenMutex_;
    std::vector<Bytes> seen_;
};

TEST_F(VirtualBus, PluggedPortIsReachedByItsNameUntilUnplugged) {
    EXPECT_FALSE(Probe(84));
    ASSERT_EQ(PlugPort(84), STATUS_SUCCESS);
    EXPECT_TRUE(Probe(84));
    ASSERT_EQ(PlugPort(100), STATUS_SUCCESS);
    EXPECT_TRUE(Probe(100)) << "three digits for port 100";
    EXPECT_EQ(UnplugPort(84), STATUS_SUCCESS);
    EXPECT_FALSE(Probe(84));
    EXPECT_TRUE(Probe(100));
    // Plugged again after it left: a new device under the old name.
    ASSERT_EQ(PlugPort(84), STATUS_SUCCESS);
    EXPECT_TRUE(Probe(84));
}

// Plugs in quick succession: each bus relations answer lists the earlier children again, and each
// child arrives once.
TEST_F(VirtualBus, PlugsInQuickSuccessionArriveOnceEach) {
    // All eight plugs are sent before the first answer is awaited, so that several can be in
    // progress together. PlugPort would wait for idle after each one.
    std::vector<std::uint64_t> sent;
    for (std::uint32_t port = 1; port <= 8; ++port) {
        auto request = devplug::BuildPlugRequest(port, devplug::kVirtualReaderHardwareId);
        auto length = static_cast<std::uint32_t>(request.size());
        sent.push_back(Submit(service_, syshost::DeviceOp::Control, kBus, devplug::IOCTL_BUS_PLUG, request, length));
    }
    for (std::uint64_t cookie : sent) EXPECT_EQ(answers_->Wait(cookie).status, STATUS_SUCCESS);
    io_->Pnp().WaitIdle();
    for (std::uint32_t port = 1; port <= 8; ++port) {
        plugged_.push_back(port);
        EXPECT_TRUE(Probe(port)) << port;
    }
    EXPECT_EQ(io_->Count().faults, 0u) << io_->Count().detail;
}

struct RefusedCase {
    const char* name;
    std::uint32_t code;
    Bytes request;
    NTSTATUS status;
};

class BusRefusals : public VirtualBus, public ::testing::WithParamInterface<RefusedCase> {};

// Port 84 is plugged first so that the second plug of it meets a present port. The two probes
// afterwards show that a refused unplug took nothing out and a refused plug left nothing behind.
TEST_P(BusRefusals, RequestIsRefusedAndChangesNothing) {
    ASSERT_EQ(PlugPort(84), STATUS_SUCCESS);
    const RefusedCase& c = GetParam();
    EXPECT_EQ(Control(service_, kBus, c.code, c.request, static_cast<std::uint32_t>(c.request.size())).status, c.status);
    io_->Pnp().WaitIdle();
    EXPECT_TRUE(Probe(84));
    EXPECT_FALSE(Probe(85));
}

// drop must not exceed the request's size, or the unsigned subtraction wraps to a huge length.
Bytes Truncated(Bytes request, std::size_t drop) {
    request.resize(request.size() - drop);
    return request;
}

// Overwrites the first byte and leaves the real length alone, so the stated size can disagree with
// the bytes sent. The request must not be empty.
Bytes WithSize(Bytes request, std::uint8_t size) {
    request[0] = size;
    return request;
}

// The ports choose the case: 84 is plugged by the test body, 85 is absent, and 52 and 83 belong to
// USB readers, where the refusal is a name collision instead of a bad parameter. Case names must
// be unique and without spaces or punctuation, as they become part of the test names.
INSTANTIATE_TEST_SUITE_P(
    Bus, BusRefusals,
    ::testing::Values(
        RefusedCase{"PlugOfAPluggedPort", devplug::IOCTL_BUS_PLUG,
                    devplug::BuildPlugRequest(84, devplug::kVirtualReaderHardwareId), STATUS_INVALID_PARAMETER},
        RefusedCase{"UnplugOfAnAbsentPort", devplug::IOCTL_BUS_UNPLUG, devplug::BuildUnplugRequest(85),
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"PortOfAUsbReader", devplug::IOCTL_BUS_PLUG,
                    devplug::BuildPlugRequest(52, devplug::kVirtualReaderHardwareId), STATUS_OBJECT_NAME_COLLISION},
        RefusedCase{"LastPortOfAUsbReader", devplug::IOCTL_BUS_PLUG,
                    devplug::BuildPlugRequest(83, devplug::kVirtualReaderHardwareId), STATUS_OBJECT_NAME_COLLISION},
        RefusedCase{"IdentifierWithoutItsEnd", devplug::IOCTL_BUS_PLUG,
                    Truncated(devplug::BuildPlugRequest(85, devplug::kVirtualReaderHardwareId), 4),
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"EmptyIdentifier", devplug::IOCTL_BUS_PLUG, devplug::BuildPlugRequest(85, u""),
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"WrongPlugSize", devplug::IOCTL_BUS_PLUG,
                    WithSize(devplug::BuildPlugRequest(85, devplug::kVirtualReaderHardwareId), 12),
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"ShortUnplug", devplug::IOCTL_BUS_UNPLUG, Truncated(devplug::BuildUnplugRequest(84), 1),
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"OtherCode", 0x2A0008, devplug::BuildUnplugRequest(84), STATUS_INVALID_DEVICE_REQUEST}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualBus, OrdinaryUserCannotOpenTheBus) {
    EXPECT_EQ(OpenAs(process_, 9, busPath_), STATUS_ACCESS_DENIED);
}

TEST_F(VirtualBus, OpenKindsOfAVirtualReader) {
    ASSERT_EQ(PlugPort(90), STATUS_SUCCESS);
    // Opened as the service's user, so the refusal comes from the kind of name and not from who
    // asks.
    EXPECT_EQ(OpenAs(service_, 9, "vrnx_dev_90\\vrnx_usb"), STATUS_INVALID_DEVICE_REQUEST) << "no raw channel";
    EXPECT_EQ(OpenAs(process_, 9, "vrnx_dev_90\\cardsvc"), STATUS_ACCESS_DENIED) << "only the service's user";
    EXPECT_EQ(OpenAs(service_, kClient, "vrnx_dev_90"), rdrwire::kStatusNoRawChannel) << "no service yet";
    // A probe opens, and is for nothing else.
    ASSERT_EQ(OpenAs(process_, kProbe, "vrnx_dev_90\\devplug"), STATUS_SUCCESS);
    EXPECT_EQ(Control(process_, kProbe, scard::IOCTL_SMARTCARD_IS_PRESENT).status, STATUS_INVALID_DEVICE_REQUEST);
    CloseAs(process_, kProbe);

    EXPECT_TRUE(io_->EnabledInterfaces(scard::kReaderInterfaceClass).empty());
    StartService(90, [](const Bytes& request) {
        return request[0] == rdrwire::kBridgeForward ? Reply(STATUS_SUCCESS, {0x90, 0x00}) : Reply(STATUS_SUCCESS);
    });
    // The smart-card interface follows the service channel; clients come through it.
    auto readers = io_->EnabledInterfaces(scard::kReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(OpenAs(process_, 9, readers.front()), STATUS_ACCESS_DENIED) << "another user's requests go through the service";
    ASSERT_EQ(OpenAs(service_, kClient, readers.front()), STATUS_SUCCESS);
    Answer answer = Control(service_, kClient, scard::IOCTL_SMARTCARD_TRANSMIT, {1, 2, 3}, 16);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.data, (Bytes{0x90, 0x00}));
    // Copied before the client closes, so the list holds the notice of its open and its one
    // transmit.
    auto seen = Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (Bytes{rdrwire::kBridgeFirstClient, 0}));
    EXPECT_EQ(seen[1][0], rdrwire::kBridgeForward);
    // Eight bytes stand before the client's three input bytes, eleven in all.
    EXPECT_EQ(seen[1].size(), 8u + 3u);
    CloseAs(service_, kClient);
    StopService();
    EXPECT_TRUE(io_->EnabledInterfaces(scard::kReaderInterfaceClass).empty());
}

// Unplugged while a client's request waits for the service: the request ends with an error.
TEST_F(VirtualBus, UnplugEndsAWaitingClientRequest) {
    ASSERT_EQ(PlugPort(91), STATUS_SUCCESS);
    std::atomic<bool> release{false};
    StartService(91, [&](const Bytes& request) {
        // Only the forwarded request is held. The notice of the first client is answered at once,
        // so that the open below can finish.
        if (request[0] == rdrwire::kBridgeForward)
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Reply(STATUS_SUCCESS);
    });
    auto readers = io_->EnabledInterfaces(scard::kReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 1u);
    ASSERT_EQ(OpenAs(service_, kClient, readers.front()), STATUS_SUCCESS);
    std::uint64_t waiting = Submit(service_, syshost::DeviceOp::Control, kClient, scard::IOCTL_SMARTCARD_TRANSMIT,
                                   {1, 2, 3}, 16);
    // Two requests seen are the first-client notice and the transmit, so the service already holds
    // the request when the unplug comes.
    ASSERT_TRUE(testing_support::Eventually([&] { return Seen().size() == 2; }));
    // The service's worker is busy with it; the bus takes the device away.
    EXPECT_EQ(Control(service_, kBus, devplug::IOCTL_BUS_UNPLUG, devplug::BuildUnplugRequest(91), 16).status,
              STATUS_SUCCESS);
    // Struck off by hand, because the unplug went out without UnplugPort and its wait for idle
    // while the service thread is still held.
    std::erase(plugged_, 91u);
    // Awaited before release is set, which shows that the unplug ended the request and not the
    // service's answer.
    Answer ended = answers_->Wait(waiting);
    EXPECT_EQ(ended.status, STATUS_INVALID_DEVICE_STATE);
    // Must come before StopService, whose join would otherwise wait on the sleeping loop for ever.
    release = true;
    CloseAs(service_, kClient);
    StopService();
    io_->Pnp().WaitIdle();
    EXPECT_FALSE(Probe(91));
}

// The bus taken away while one child is unplugged but still open and another is present: both
// stacks are removed before the bus, and the file closed afterwards asks for nothing more.
TEST_F(VirtualBus, TheBusGoesAfterItsChildrenAlsoOneWaitingForItsLastFile) {
    ASSERT_EQ(PlugPort(93), STATUS_SUCCESS);
    StartService(93, [](const Bytes&) { return Reply(STATUS_SUCCESS); });
    auto readers = io_->EnabledInterfaces(scard::kReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 1u);
    ASSERT_EQ(OpenAs(service_, kClient, readers.front()), STATUS_SUCCESS);
    ASSERT_EQ(PlugPort(94), STATUS_SUCCESS);
    ASSERT_EQ(UnplugPort(93), STATUS_SUCCESS);
    // Port 94 goes with the bus, so TearDown must not send an unplug for it through a bus that is
    // gone.
    plugged_.clear();
    CloseAs(service_, kBus);
    EXPECT_EQ(io_->Pnp().Request(testing_support::kVirtualBusInstance, kernel::PnpRequest::Remove), STATUS_SUCCESS);
    busRemoved_ = true;
    // Port 93's client and service channel are closed after the bus has gone; the fault count
    // below shows whether these late closes went wrong.
    CloseAs(service_, kClient);
    StopService();
    io_->Pnp().WaitIdle();
    EXPECT_EQ(io_->Count().faults, 0u) << io_->Count().detail;
    EXPECT_TRUE(io_->EnabledInterfaces(scard::kReaderInterfaceClass).empty());
}

// A cancelled remove gives the device back whole: card tracking answers again.
TEST_F(VirtualBus, TrackingComesBackAfterACancelledRemove) {
    ASSERT_EQ(PlugPort(92), STATUS_SUCCESS);
    StartService(92, [](const Bytes&) { return Reply(STATUS_SUCCESS); });
    const std::string instance = "VARNOX PC/SC\\PC/SC Device\\92";
    // The service channel is open during this query and does not make it fail; the client opens
    // only after the cancel.
    EXPECT_EQ(io_->Pnp().Request(instance, kernel::PnpRequest::QueryRemove), STATUS_SUCCESS);
    EXPECT_EQ(io_->Pnp().Request(instance, kernel::PnpRequest::CancelRemove), STATUS_SUCCESS);
    auto readers = io_->EnabledInterfaces(scard::kReaderInterfaceClass);
    ASSERT_EQ(readers.size(), 1u);
    ASSERT_EQ(OpenAs(service_, kClient, readers.front()), STATUS_SUCCESS);
    // Submitted without waiting, since it completes when the inserted event is set. That is a
    // notification event, which stays signalled until cleared, so a request that starts its wait
    // late still ends.
    std::uint64_t tracking = Submit(service_, syshost::DeviceOp::Control, kClient, scard::IOCTL_SMARTCARD_IS_PRESENT);
    KeSetEvent(inserted_, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(answers_->Wait(tracking).status, STATUS_SUCCESS);
    KeClearEvent(inserted_);
    CloseAs(service_, kClient);
}

}  // namespace
