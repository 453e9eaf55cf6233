// The platform readers against simulated readers on serial ports, through the stand-ins of the two
// outside libraries: a reader object of kind 4, 5 or 6 opened, exchanging, getting card and key
// events, answering the vendor commands, building the version block and updating the firmware.
#include "rdrlink32/platforms/platform_reader.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/base/error.h"
#include "platform/serial/serial_port.h"
#include "simulator/core/processor_card.h"
#include "simulator/serial/sim_serial_port.h"
#include "testing/eventually.h"
#include "testing/firmware/firmware_package.h"
#include "testing/rdrlink32/platform_test_reader.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {

constexpr int kPort = 3;
const char* const kDevice = "\\\\.\\COM3";


class PlatformReaderTest : public ReaderTest {
protected:
    void InstallPadcore(const char* file = KAVIRA_PADCORE32) { rdrlink_test::InstallPadcore(root(), file); }
    void Serve(const std::string& model) {
        port_.reset();  // the old port's link goes before the new one is made
        port_ = sim::SimSerialPort::ServeCom(kPort, model);
    }
    std::unique_ptr<PlatformTestReader> Open(DWORD kind, signed char expected = CT_OK) {
        auto reader = std::make_unique<PlatformTestReader>(kind, kDevice);
        reader->SetDebugOutput(&channel_);
        EXPECT_EQ(reader->CtInit(1, 1), expected);
        return reader;
    }
    bool LogHas(const std::string& text) {
        return testing_support::Eventually([&] { return channel_.Log().find(text) != std::string::npos; });
    }

    std::unique_ptr<sim::SimSerialPort> port_;
};

struct KindCase {
    const char* model;
    DWORD kind;
    const char* versionTail;  // version block bytes 8 to 11
};

class PlatformKindTest : public PlatformReaderTest, public testing::WithParamInterface<KindCase> {};

TEST_P(PlatformKindTest, OpensExchangesReportsEventsAndCloses) {
    InstallPadcore();
    Serve(GetParam().model);
    auto reader = Open(GetParam().kind);
    ASSERT_TRUE(reader->IsOpen());

    // The version block: the library's and driver's versions, then the firmware of the reader.
    EXPECT_EQ(Data(*reader, 1, 1, Hex("20 13 00 47 00")).answer,
              std::string("01 00 00 00 06 01 00 00 ") + GetParam().versionTail);

    port_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>());
    ASSERT_TRUE(testing_support::Eventually([&] { return reader->GetCardState() == 0; }));
    const DataResult atr = Data(*reader, 1, 1, Hex("20 12 01 01 00"));
    EXPECT_EQ(atr.result, CT_OK);
    EXPECT_EQ(atr.answer.substr(0, 6), "3B 9A ");
    EXPECT_EQ(atr.answer.substr(atr.answer.size() - 6), "90 01 ");
    const DataResult select = Data(*reader, 1, 0, Hex("00 A4 04 0C 08 D2 76 00 01 99 4B 56 01"));
    EXPECT_EQ(select.answer, "90 00 ");
    EXPECT_EQ(select.sad, 0);

    port_->Reader().PressKey(sim::Key::kOk);
    EXPECT_TRUE(LogHas("CCID: KeyPressed: 00000002"));
    port_->Reader().RemoveCard();
    ASSERT_TRUE(testing_support::Eventually([&] { return reader->GetCardState() == 1; }));

    EXPECT_EQ(reader->CtClose(), CT_OK);
    // The port is free again: the link was closed with the reader.
    CSerial probe;
    EXPECT_EQ(probe.Open("COM3"), static_cast<LONG>(ERROR_SUCCESS));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformKindTest,
                         testing::Values(KindCase{"tpx-kesp", 4, "04 01 02 00 "}, KindCase{"tpx", 5, "04 01 02 00 "},
                                         KindCase{"vinta-a", 6, "05 02 28 00 "}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

TEST_F(PlatformReaderTest, CcidVendorCommandsAndDisplayLevels) {
    InstallPadcore();
    Serve("vinta-a");
    auto reader = Open(6);

    const DataResult modules = Data(*reader, 1, 1, Hex("FF 80 00 00 00"), 2000);
    EXPECT_EQ(modules.result, CT_OK);
    EXPECT_GT(modules.length, 0);
    EXPECT_EQ(modules.length % 84, 0);
    const DataResult info = Data(*reader, 1, 1, Hex("FF 80 01 00 00"), 2000);
    EXPECT_EQ(info.length, 756);
    EXPECT_EQ(info.answer.substr(0, 12), "F4 02 00 00 ");
    EXPECT_EQ(Data(*reader, 1, 1, Hex("FF 80 03 00 00")).length, 0);
    EXPECT_EQ(Data(*reader, 1, 1, Hex("FF B1 00 00 00")).answer, "05 02 28 00 01 00 00 00 00 00 00 00 ");

    // A control code that hands GET STATUS (ICC status) to the terminal: status, then the answer.
    const DataResult control = Data(*reader, 1, 1, Hex("FF 80 04 00 00 20 35 31 00 40 00 00 00 20 13 00 80 00"));
    EXPECT_EQ(control.result, CT_OK);
    EXPECT_EQ(control.answer, "00 00 00 00 80 01 00 90 00 ");
    const DataResult shortControl = Data(*reader, 1, 1, Hex("FF 80 04 00 00 20 35 31 00 40 00 00"));
    EXPECT_EQ(shortControl.result, ERR_INVALID);
    EXPECT_EQ(shortControl.length, 0);

    const struct {
        const char* tag;
        const char* value;
        int contrast, backlight;  // what the reader holds afterwards (-1: unchanged)
    } levels[] = {
        {"7F 20", "28", 40, -1},  // v 1: level 1
        {"7F 20", "30", 48, -1},  // v 0: level 0
        {"7F 20", "00", 16, -1},  // v 6: level 4
        {"7F 21", "18", -1, 24},  // v 3: level 3
        {"7F 21", "FF", -1, 24},  // v -25: level 3
    };
    for (const auto& level : levels) {
        const DataResult set =
            Data(*reader, 1, 1, Hex(std::string("80 60 00 00 05 ") + level.tag + " 01 " + level.value + " 00"));
        EXPECT_EQ(set.answer, "90 00 ") << level.tag << " " << level.value;
        if (level.contrast >= 0) {
            EXPECT_EQ(port_->Reader().ContrastValue(), level.contrast) << level.value;
        }
        if (level.backlight >= 0) {
            EXPECT_EQ(port_->Reader().BacklightValue(), level.backlight) << level.value;
        }
    }
}

TEST_F(PlatformReaderTest, PinPadPlatformLeavesCcidCommandsToTheReader) {
    InstallPadcore();
    Serve("tpx");
    auto reader = Open(5);
    // The module store has no CCID request here: an empty answer.
    const DataResult store = Data(*reader, 1, 1, Hex("FF B1 00 00 00"));
    EXPECT_EQ(store.result, CT_OK);
    EXPECT_EQ(store.length, 0);
    // The reader's own answer to an interface parameter it does not take on this kind.
    const auto before = port_->HostBlocks().size();
    Data(*reader, 1, 1, Hex("80 60 00 00 05 7F 20 01 28 00"));
    EXPECT_GT(port_->HostBlocks().size(), before);
}

TEST_F(PlatformReaderTest, OpenFailures) {
    // Without the library: the suite's exception 5, CT_INIT -128.
    Serve("tpx");
    Open(5, ERR_HTSI);
    EXPECT_TRUE(LogHas("Kann padcore32.dll nicht finden"));

    // The CCID reader refuses the connection while another opener has its port: -40.
    InstallPadcore();
    port_.reset();
    Serve("vinta-a");
    {
        CSerial holder;
        ASSERT_EQ(holder.Open("COM3"), static_cast<LONG>(ERROR_SUCCESS));
        Open(6, ERR_CT_CONNECT);
    }
    // No reader on the port: the open fails, the object stays closed.
    port_.reset();
    auto reader = Open(5, ERR_HTSI);
    EXPECT_FALSE(reader->IsOpen());
}

// The firmware file and the progress callback cross FwTPx's five values as they are.
struct FirmwareCall {
    std::string file;
    int steps = 0;  // callbacks that came with this call's context
    static void Step(void* context) { ++static_cast<FirmwareCall*>(context)->steps; }

    signed char Run(PlatformTestReader& reader, std::intptr_t stepCount = 360) {
        const CPlatformReader::FwValues values = {static_cast<std::intptr_t>(file.size()),
                                                  reinterpret_cast<std::intptr_t>(file.data()),
                                                  reinterpret_cast<std::intptr_t>(this),
                                                  reinterpret_cast<std::intptr_t>(&FirmwareCall::Step), stepCount};
        return reader.RunHoldingReader([&] { return reader.Platform().RunFirmwareUpdate(values); });
    }
};

TEST_F(PlatformReaderTest, FirmwareUpdateTransfersTheFileToTheReadersStore) {
    Serve("tpx");
    const std::string image = testing_firmware::FirmwareImage("4.1.3", 5000);
    FirmwareCall call{testing_firmware::TpxFirmwareFile(image)};

    // Without the update function: -31, and the reader stays usable.
    InstallPadcore(KAVIRA_PADCORE32_NOUPDATE);
    {
        PlatformTestReader reader(5, kDevice);
        reader.SetDebugOutput(&channel_);
        EXPECT_EQ(call.Run(reader), ERR_UPDATE_MISSING);
        EXPECT_TRUE(LogHas("#FEHLER: Updatefunktion ist NULL"));
        EXPECT_EQ(reader.CtInit(1, 1), CT_OK);
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }

    InstallPadcore();
    PlatformTestReader reader(5, kDevice);
    reader.SetDebugOutput(&channel_);
    // The update takes the reader as CT_INIT does: not while it is open, by this object or another.
    ASSERT_EQ(reader.CtInit(1, 1), CT_OK);
    EXPECT_EQ(call.Run(reader), ERR_CT_BUSY);
    PlatformTestReader other(5, kDevice);
    EXPECT_EQ(call.Run(other), ERR_CT_BUSY);
    EXPECT_EQ(reader.CtClose(), CT_OK);
    EXPECT_EQ(call.steps, 0);

    // A file whose signature does not hold: the reader's refusal, logged, and nothing taken.
    FirmwareCall foreign{testing_firmware::TpxFirmwareFile(image, false)};
    EXPECT_EQ(foreign.Run(reader), kPadcoreUpdateNotAuthentic);
    EXPECT_TRUE(LogHas("#FEHLER: Updatefunktion liefert #5#"));
    EXPECT_FALSE(port_->Reader().RestartPending());

    // The whole file reaches the reader's store, which takes it; the callback came the steps asked for.
    channel_.Clear();
    EXPECT_EQ(call.Run(reader), CT_OK);
    for (const char* line : {"Firmwareupdate CCID - START", "Ger\xE4t ist CCID, Update wird nun gestartet",
                             "Firmwareupdate OK!", "Firmwareupdate CCID - STOP (0)"})
        EXPECT_TRUE(LogHas(line)) << line;
    EXPECT_EQ(call.steps, 360);
    EXPECT_TRUE(port_->Reader().RestartPending());
    const auto log = port_->Reader().Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("firmware store: image of 5000 bytes authenticated, firmware 4.1.3") != std::string::npos;
    }));
}

TEST_F(PlatformReaderTest, FirmwareUpdateFailures) {
    InstallPadcore();
    const std::string file = testing_firmware::TpxFirmwareFile(testing_firmware::FirmwareImage("4.1.3", 600));
    FirmwareCall call{file};

    // A CCID reader has no firmware store: the update's failure value, passed on.
    Serve("vinta-a");
    {
        PlatformTestReader reader(6, kDevice);
        reader.SetDebugOutput(&channel_);
        EXPECT_EQ(call.Run(reader), kPadcoreUpdateRefused);
        EXPECT_TRUE(LogHas("#FEHLER: Updatefunktion liefert #4#"));
        // The CCID reader refuses the connection: the open's exception, -128 as every other.
        CSerial holder;
        ASSERT_EQ(holder.Open("COM3"), static_cast<LONG>(ERROR_SUCCESS));
        EXPECT_EQ(call.Run(reader), ERR_HTSI);
    }

    // A block-protocol reader gets no update: the error line, and -128.
    PlatformTestReader blockReader(6, kDevice);
    blockReader.SetDebugOutput(&channel_);
    blockReader.detectedKind = 2;
    EXPECT_EQ(call.Run(blockReader), ERR_HTSI);
    EXPECT_TRUE(LogHas("#FEHLER: Oops, Ger\xE4t ist kein CCID!"));
    EXPECT_EQ(call.steps, 0);

    // No file, or a length that is none: the update refuses before it opens the reader.
    Serve("tpx");
    PlatformTestReader reader(5, kDevice);
    for (const std::intptr_t length : {std::intptr_t{0}, std::intptr_t{-1}}) {
        const CPlatformReader::FwValues values = {length, reinterpret_cast<std::intptr_t>(file.data()), 0, 0, 0};
        EXPECT_EQ(reader.RunHoldingReader([&] { return reader.Platform().RunFirmwareUpdate(values); }),
                  kPadcoreUpdateBadArguments);
    }
    const CPlatformReader::FwValues noFile = {static_cast<std::intptr_t>(file.size()), 0, 0, 0, 0};
    EXPECT_EQ(reader.RunHoldingReader([&] { return reader.Platform().RunFirmwareUpdate(noFile); }),
              kPadcoreUpdateBadArguments);
    // No callback: the transfer runs all the same.
    const CPlatformReader::FwValues silent = {static_cast<std::intptr_t>(file.size()),
                                              reinterpret_cast<std::intptr_t>(file.data()), 0, 0, 360};
    EXPECT_EQ(reader.RunHoldingReader([&] { return reader.Platform().RunFirmwareUpdate(silent); }), CT_OK);
}

TEST_F(PlatformReaderTest, FailedExchangeLogsNoPin) {
    InstallPadcore();
    Serve("tpx");
    auto reader = Open(5);
    port_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>());
    port_->SetSilent(true);
    const DataResult verify = Data(*reader, 1, 0, Hex("00 20 00 81 04 31 32 33 34"));
    EXPECT_NE(verify.result, CT_OK);
    const std::string log = channel_.Log();
    EXPECT_NE(log.find("# FEHLER: I/O Dll liefert"), std::string::npos);
    EXPECT_NE(log.find("# CMD: 00 20 00 81 04 ** ** ** **"), std::string::npos);
    EXPECT_EQ(log.find("31 32 33 34"), std::string::npos);
}

}  // namespace
}  // namespace rdrlink_test
