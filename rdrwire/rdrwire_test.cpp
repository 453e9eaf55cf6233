// The reader driver's frame, open kinds, raw channel and power against fake USB readers.
#include "testing/rdrwire/test_fixture.h"

namespace {

using namespace rdrwire_test;
using kernel::PnpRequest;

TEST_F(Rdrwire, PlugGivesNumberLinksAndPortName) {
    Plug();
    EXPECT_EQ(ReadDword(kParameters, "Permanent"), 0);
    auto interfaces = io_->EnabledInterfaces(rdrwire::kReaderInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    // The interface's key names the reader link the reader's programs open.
    std::string interfaceKey = io_->InterfaceKeyPath(u"\\??\\" + std::u16string(interfaces[0].begin() + 4, interfaces[0].end()));
    ASSERT_FALSE(interfaceKey.empty());
    EXPECT_EQ(ReadText(interfaceKey, "PortName"), "\\DosDevices\\rdrwireu01");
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
    // One more character makes a smart-card client, which is the service's user's and needs the service.
    EXPECT_EQ(Open(6, "rdrwireu01\\vrnx_usbx"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenAs(service_, 6, "rdrwireu01\\vrnx_usbx"), rdrwire::kStatusNoRawChannel);
    EXPECT_EQ(Open(6, "rdrwireu01\\devplug"), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(service_, 7, "rdrwireu01\\cardsvc_more"), STATUS_SUCCESS);
    EXPECT_EQ(OpenAs(service_, 8, "rdrwireu01\\cardsvc"), STATUS_INVALID_DEVICE_STATE);
    CloseAs(service_, 7);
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
    // The cleanup of a probe beside it leaves a waiting read alone; the raw handle's own cleanup
    // ends it with STATUS_CANCELLED. Requests run on the host's threads, where the close could
    // overtake the read: the read runs on this thread instead, and once Run returns the driver holds it.
    kernel::DeviceRequest read = testing_support::MakeDeviceRequest(syshost::DeviceOp::Read, 4, ++cookie_, 0, {}, 64,
                                                                    Guarded({}, 64));
    const std::uint64_t pending = read.header.cookie;
    io_->Run(process_, read, answers_);
    ASSERT_FALSE(answers_->Has(pending)) << "the read waits in the driver";
    ASSERT_EQ(Open(5, "rdrwireu01\\devplug"), STATUS_SUCCESS);
    Close(5);
    EXPECT_FALSE(answers_->Has(pending));
    Close(4);
    EXPECT_EQ(Wait(pending).status, STATUS_CANCELLED);
}

// Another process (of any user) that opens the reader as a presence probe while one holds its raw
// channel neither reads the holder's answers, nor writes to the reader, nor ends the holder's
// transfers: a probe only probes.
TEST_F(Rdrwire, AProbeBesideTheRawChannelReachesNoneOfItsTraffic) {
    auto reader = Plug();
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    kernel::ProcessIdentity other{7, 7070, 61000, 61000};
    ASSERT_EQ(OpenAs(other, 5, "rdrwireu01\\devplug"), STATUS_SUCCESS);
    ASSERT_EQ(OpenAs(other, 6, "vrnx_dev_52\\devplug"), STATUS_SUCCESS);
    auto pending = StartRead(4, Guarded({}, 64), 64);
    ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
    struct Attempt {
        const char* what;
        syshost::DeviceOp op;
        std::uint32_t code;
        Bytes input;
        std::uint32_t outLength;
    };
    const Attempt attempts[] = {
        {"read", syshost::DeviceOp::Read, 0, {}, 64},
        {"write", syshost::DeviceOp::Write, 0, Guarded({0x00, 0x02, 0x00, 0x3F, 0x00}), 0},
        {"interrupt read", syshost::DeviceOp::Control, rdrwire::IOCTL_CCID_INT, {}, 64},
        {"class request", syshost::DeviceOp::Control, rdrwire::IOCTL_RAW_CLASS_REQUEST, {0x21, 0x0A, 0, 0, 0, 0}, 0},
        {"device information", syshost::DeviceOp::Control, rdrwire::IOCTL_RAW_GET_DEVICE_INFO, {}, 2048},
        {"card tracking", syshost::DeviceOp::Control, rdrwire::IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
        {"forward", syshost::DeviceOp::Control, 0x310004, {1, 0, 0, 0}, 32},
    };
    for (std::uint32_t handle : {5u, 6u})
        for (const Attempt& attempt : attempts) {
            Bytes output = attempt.outLength != 0 ? Guarded({}, attempt.outLength) : Bytes{};
            auto answer = Wait(SubmitAs(other, attempt.op, handle, attempt.code, attempt.input, attempt.outLength,
                                        output));
            EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST) << attempt.what << " on " << handle;
        }
    EXPECT_TRUE(reader->TakeOut().empty());
    CloseAs(other, 5);
    CloseAs(other, 6);
    // The holder's read was neither taken nor ended: its answer reaches the holder alone.
    reader->QueueIn(kBulkIn, {0x90, 0x00});
    auto read = Wait(pending);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + 2), (Bytes{0x90, 0x00}));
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

// System power states Windows never sends are refused before the driver sees them: the reader stays
// powered and its traffic goes on.
TEST_F(Rdrwire, PowerStatesThatDoNotExistAreRefusedAndTheReaderStaysUp) {
    auto reader = Plug();
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    for (std::uint32_t state : {0u, 7u, 8u, 100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(io_->Pnp().SetSystemPower(state), STATUS_INVALID_PARAMETER) << state;
        reader->QueueIn(kBulkIn, {0x42});
        auto read = Read(4, 64);
        EXPECT_EQ(read.status, STATUS_SUCCESS) << state;
        EXPECT_EQ(read.information, 1u) << state;
    }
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

// A reader in continuous mode (product 0x0100 without a product text) sleeps and wakes without the
// endpoint reset, its reading goes on where it stopped, a parked write is sent after the wake and a
// parked write that was cancelled is not.
TEST_F(Rdrwire, AContinuousReaderParksItsTrafficAsleepAndWakesWithoutAnEndpointReset) {
    std::uint32_t port = 0;
    auto reader = Plug(0x0100, "", &port);
    ASSERT_TRUE(reader->WaitForPendingIn(kBulkIn, 1));
    ASSERT_EQ(Open(4, "rdrwireu01\\vrnx_usb"), STATUS_SUCCESS);
    ASSERT_EQ(io_->Pnp().SetSystemPower(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(io_->Pnp().SendPowerRequest(Instance(port, 0x0100), IRP_MN_WAIT_WAKE, PowerSystemWorking),
              STATUS_NOT_SUPPORTED);

    Bytes cancelledFrame = {0x00, 0x02, 0x00, 0xC0, 0x01};
    Bytes sentFrame = {0x00, 0x02, 0x00, 0xC0, 0x02};
    auto cancelled = Submit(syshost::DeviceOp::Write, 4, 0, Guarded(cancelledFrame));
    // A cancel that comes before the driver has parked the write finds nothing: again until it ends.
    for (int tries = 0; tries < 500 && !answers_->Has(cancelled); ++tries) {
        Wait(SubmitAs(process_, syshost::DeviceOp::Cancel, 4, 0, {}, 0, {}, cancelled));
        if (!answers_->Has(cancelled)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Wait(cancelled).status, STATUS_CANCELLED);
    auto parked = Submit(syshost::DeviceOp::Write, 4, 0, Guarded(sentFrame));

    // The transfer that was out before the sleep still brings its packet; the next one is parked, so
    // the second packet stays with the reader.
    auto waiting = StartRead(4, Guarded({}, 64), 64);
    reader->QueueIn(kBulkIn, Packet(0xE1, 5));
    reader->QueueIn(kBulkIn, Packet(0xE2, 5));
    auto first = Wait(waiting);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(first.data[0], 0xE1);
    EXPECT_EQ(reader->Queued(kBulkIn), 1u);
    EXPECT_FALSE(answers_->Has(parked));
    EXPECT_TRUE(reader->TakeOut().empty());

    auto controlsBefore = reader->ControlLog().size();
    ASSERT_EQ(io_->Pnp().SetSystemPower(PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(Wait(parked).status, STATUS_SUCCESS);
    EXPECT_EQ(reader->TakeOut(), std::vector<Bytes>{sentFrame});
    auto second = Read(4, 64);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.data[0], 0xE2);
    auto log = reader->ControlLog();
    EXPECT_EQ(std::count_if(log.begin() + static_cast<long>(controlsBefore), log.end(),
                            [](const std::string& line) { return line.rfind("02 03 0000", 0) == 0; }),
              0);
    Close(4);
}

// The driver's own capability bits, before and after the bus filled the record, and the continuous
// mode's power states; a record too small or too old is refused and left as it was.
TEST_F(Rdrwire, CapabilitiesFollowTheReaderModeAndShortRecordsAreRefused) {
    struct Case {
        const char* what;
        std::uint16_t product;
        const char* text;
        bool continuous;
    };
    for (const Case& c : {Case{"normal", 0x0300, "Reader", false}, Case{"continuous", 0x0100, "", true}}) {
        std::uint32_t port = 0;
        Plug(c.product, c.text, &port);
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        caps.DeviceD1 = caps.DeviceD2 = caps.LockSupported = caps.EjectSupported = 1;
        caps.WakeFromD0 = caps.WakeFromD3 = 1;
        caps.D1Latency = 7;
        ASSERT_EQ(io_->Pnp().QueryCapabilities(Instance(port, c.product), caps), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(caps.LockSupported, 0u) << c.what;
        EXPECT_EQ(caps.EjectSupported, 0u) << c.what;
        EXPECT_EQ(caps.Removable, 1u) << c.what;
        EXPECT_EQ(caps.SilentInstall, 1u) << c.what;
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u) << c.what;  // the bus cleared it; the driver sets it again
        EXPECT_EQ(caps.DeviceD1, c.continuous ? 0u : 1u) << c.what;
        EXPECT_EQ(caps.DeviceD2, c.continuous ? 0u : 1u) << c.what;
        EXPECT_EQ(caps.WakeFromD0, c.continuous ? 0u : 1u) << c.what;
        EXPECT_EQ(caps.WakeFromD3, c.continuous ? 0u : 1u) << c.what;
        EXPECT_EQ(caps.D1Latency, c.continuous ? 200000u : 7u) << c.what;
        EXPECT_EQ(caps.D3Latency, c.continuous ? 200000u : 0u) << c.what;
        EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0) << c.what;
        EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3) << c.what;

        for (auto [size, version] : {std::pair<USHORT, USHORT>{63, 1}, {64, 0}}) {
            DEVICE_CAPABILITIES refused{};
            refused.Size = size;
            refused.Version = version;
            EXPECT_EQ(io_->Pnp().QueryCapabilities(Instance(port, c.product), refused), STATUS_UNSUCCESSFUL)
                << c.what << " " << size << "/" << version;
            EXPECT_EQ(refused.Removable, 0u) << c.what;
        }
        Unplug(port);
    }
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
    std::uint32_t extra = io_->Usb().Plug(MakeFakeUsbReader(0x0300, "Reader", "X"));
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
    SetValue(kParameters, "USBVID_4E2B&PID_03001", REG_DWORD, &stored, sizeof stored);
    DWORD bad = 40;
    SetValue(kParameters, "USBVID_4E2B&PID_03002", REG_DWORD, &bad, sizeof bad);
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
    EXPECT_EQ(ReadDword(kParameters, "USBVID_4E2B&PID_03002"), 0);
    EXPECT_EQ(ReadDword(kParameters, "USBVID_4E2B&PID_03001"), 7);
}

}  // namespace
