// The USB reader objects on the USB reader driver's raw channel: simulated readers plugged into a
// fresh root's system host; those of kinds 4, 5 and 6 driven through the stand-ins of the two outside
// libraries, those of kind 2 through the block protocol.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/ctapi_entry_points.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/client/devices/kernel_control.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/lines/ct_api_bcs_usb.h"
#include "rdrlink32/reader/key_pipe.h"
#include "rdrwire/raw_channel.h"
#include "simulator/control/sim_control.h"
#include "testing/eventually.h"
#include "testing/firmware/firmware_package.h"
#include "testing/kernel_fixture.h"
#include "testing/rdrlink32/platform_test_reader.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {


std::size_t ReaderInterfaces() {
    std::vector<std::string> paths;
    platform::client::ListDeviceInterfaces(rdrwire::kReaderInterfaceClass, paths);
    return paths.size();
}

struct UsbCase {
    const char* model;
    DWORD kind;
    const char* versionTail;
};

class SimUsbReaderTest : public ReaderTest {
protected:
    void SetUp() override {
        InstallPadcore(root(), KAVIRA_PADCORE32);
        ASSERT_TRUE(control_.EnsureRunning()) << control_.LastError();
        testing_support::RegisterDriverService("rdrwire", "rdrwire");
        for (const char* id : {"USB\\VID_4E2B&PID_0100", "USB\\VID_4E2B&PID_0200", "USB\\VID_4E2B&PID_0300"})
            testing_support::RegisterDeviceService(id, "rdrwire");
    }
    void TearDown() override {
        const std::string left = testing_support::WaitForCleanKernel();
        EXPECT_TRUE(left.empty()) << "the test left in the kernel: " << left;
    }
    sim::control::SimControl control_{root()};
};

class PlatformUsbTest : public SimUsbReaderTest, public testing::WithParamInterface<UsbCase> {};

TEST_P(PlatformUsbTest, OpensExchangesAndReportsEvents) {
    auto plugged = control_.Plug(GetParam().model);
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        PlatformTestReader reader(GetParam().kind, "\\\\.\\rdrwireu01\\vrnx_usb");
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 1), CT_OK);
        EXPECT_EQ(Data(reader, 1, 1, Hex("20 13 00 47 00")).answer,
                  std::string("01 00 00 00 06 01 00 00 ") + GetParam().versionTail);

        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 0; }));
        const DataResult atr = Data(reader, 1, 1, Hex("20 12 01 01 00"));
        EXPECT_EQ(atr.answer.substr(0, 6), "3B 9A ");
        ASSERT_TRUE(control_.PressKeys(*plugged, "o")) << control_.LastError();
        EXPECT_TRUE(testing_support::Eventually([&] { return channel_.Log().find("CCID: KeyPressed: 00000002") != std::string::npos; }));
        ASSERT_TRUE(control_.RemoveCard(*plugged));
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 1; }));
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

// The library's own USB reader object decides the kind from the driver and opens the reader again
// after every close, without the reader being plugged again.
TEST_F(SimUsbReaderTest, TheUsbReaderOfEachPlatformModelOpensAgainAfterEveryClose) {
    for (const char* model : {"tpx", "tpx-kesp", "pinpad-a", "vinta-a"}) {
        SCOPED_TRACE(model);
        auto plugged = control_.Plug(model);
        ASSERT_TRUE(plugged) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
        {
            CCtApiBcsUsb reader(1);
            reader.SetDebugOutput(&channel_);
            for (int round = 0; round < 5; ++round) {
                SCOPED_TRACE(round);
                ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
                EXPECT_EQ(Data(reader, 1, 1, Hex("20 13 01 80 00")).answer, "80 01 00 90 00 ");
                EXPECT_EQ(reader.CtClose(), CT_OK);
            }
        }
        EXPECT_TRUE(control_.Unplug(*plugged));
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
        channel_.Clear();
    }
}

// The card events a block-protocol reader sends on its interrupt pipe reach the card tracking the
// PC/SC service sets up (destination 101) and end a WaitFreeze.
TEST_F(SimUsbReaderTest, CardEventsOfTheInterruptPipeFeedCardTrackingAndEndAWaitFreeze) {
    auto plugged = control_.Plug("vinta");
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
        ASSERT_EQ(reader.GetReaderKind(), CCtApiBcsUsb::kKindBlock);
        HANDLE changed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE present = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        Bytes handles;
        for (HANDLE h : {changed, present})
            for (int i = 0; i < 4; ++i) handles.push_back(static_cast<BYTE>(HandleToULong(h) >> (8 * i)));
        EXPECT_EQ(Data(reader, 1, 0x65, handles).answer, "90 00 ");
        // Freeze mode 1: a WaitFreeze ends once a card is in (60 s at most).
        EXPECT_EQ(Data(reader, 1, 1, Hex("80 70 00 00 03 30 01 01")).answer, "90 00 ");
        auto wait = std::async(std::launch::async, [&] { return Data(reader, 1, 1, Hex("80 71 01 00")).result; });
        ASSERT_TRUE(testing_support::Eventually([&] { return channel_.Log().find("Warte f\xFCr FreezeEvent") != std::string::npos; }));
        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the insertion did not end the wait";
        EXPECT_EQ(wait.get(), CT_OK);
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(present, 0), WAIT_OBJECT_0) << "inserted";
        EXPECT_EQ(reader.GetCardState(), 0u);  // what ended the wait
        ResetEvent(changed);
        ASSERT_TRUE(control_.RemoveCard(*plugged));
        EXPECT_EQ(WaitForSingleObject(changed, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(present, 0), WAIT_TIMEOUT) << "removed";
        // The service's events are set before the reader's own card state follows.
        EXPECT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 1u; }));
        EXPECT_EQ(reader.CtClose(), CT_OK);
        CloseHandle(changed);
        CloseHandle(present);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

// On the PIN-pad platform (kind 4) the library answers the freeze commands itself, malformed ones
// included, and a WaitFreeze ends with the card change that the outside library reports.
TEST_F(SimUsbReaderTest, FreezeOnThePinPadPlatformIsAnsweredByTheLibraryAndEndsWithTheCardChange) {
    auto plugged = control_.Plug("tpx-kesp");
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
        ASSERT_EQ(reader.GetReaderKind(), CCtApiBcsUsb::kKindTpxKesp);
        const struct {
            const char* what;
            const char* command;
            const char* answer;
        } answered[] = {
            {"wait before any freeze", "80 71 00 05", "6A 80 "},
            {"P1 not 0", "80 70 01 00 03 30 01 01", "6A 00 "},
            {"two objects", "80 70 00 00 06 30 01 01 30 01 03", "6A 85 "},
            {"another tag", "80 70 00 00 03 31 01 01", "6A 85 "},
            {"value of two bytes", "80 70 00 00 04 30 02 01 01", "6A 80 "},
            {"mode 2", "80 70 00 00 03 30 01 02", "6A 80 "},
            {"wait after mode 2 stored none", "80 71 00 05", "6A 80 "},
        };
        for (const auto& a : answered) EXPECT_EQ(Data(reader, 1, 1, Hex(a.command)).answer, a.answer) << a.what;

        // Each mode's wait ends with its card change (60 s at most).
        ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 0; }));
        const struct {
            const char* mode;
            std::function<bool()> change;
            DWORD cardState;
        } waits[] = {
            {"30 01 03", [&] { return control_.RemoveCard(*plugged); }, 1},
            {"30 01 01", [&] { return control_.InsertCard(*plugged); }, 0},
        };
        for (const auto& w : waits) {
            SCOPED_TRACE(w.mode);
            EXPECT_EQ(Data(reader, 1, 1, Hex(std::string("80 70 00 00 03 ") + w.mode)).answer, "90 00 ");
            channel_.Clear();
            auto wait = std::async(std::launch::async, [&] { return Data(reader, 1, 1, Hex("80 71 01 00")); });
            ASSERT_TRUE(testing_support::Eventually(
                [&] { return channel_.Log().find("Warte f\xFCr FreezeEvent <60") != std::string::npos; }));
            ASSERT_TRUE(w.change()) << control_.LastError();
            ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the change did not end the wait";
            const DataResult ended = wait.get();
            EXPECT_EQ(ended.result, CT_OK);
            EXPECT_EQ(ended.answer, "90 00 ");
            EXPECT_EQ(reader.GetCardState(), w.cardState);
        }
        EXPECT_EQ(reader.CtClose(), CT_OK);
    }
    EXPECT_TRUE(control_.Unplug(*plugged));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

// A PIN entry on a platform reader's keypad: on the PIN-pad platform (kinds 4 and 5, model class 5)
// the library sends its start and stop words with the prompt and the answer; on the CCID reader (kind 6,
// class 6) the command goes to the reader with the verification-running flag set and the reader's own
// start and end codes (160, 161) become the words. With tag F0 = 0 none of them reaches the key pipe,
// and the reader runs the entry all the same.
TEST_F(SimUsbReaderTest, PinEntryOnAPlatformReaderSendsItsWordsUnlessTagF0IsZero) {
    struct Case {
        const char* model;
        DWORD kind;
        DWORD start, stop;  // the high halves of the two words
    } cases[] = {{"tpx-kesp", CCtApiBcsUsb::kKindTpxKesp, 0x2001, 0x2002},
                 {"tpx", CCtApiBcsUsb::kKindTpx, 0x2001, 0x2002},
                 {"vinta-a", CCtApiBcsUsb::kKindCcid, 0xF010, 0xF011}};
    const std::string pinBlock = "52 0F 41 06 00 20 00 81 08 FF FF FF FF FF FF FF FF";
    for (const Case& c : cases) {
        auto plugged = control_.Plug(c.model);
        ASSERT_TRUE(plugged) << control_.LastError();
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
        {
            CCtApiBcsUsb reader(1);
            reader.SetDebugOutput(&channel_);
            ASSERT_EQ(reader.CtInit(1, 52), CT_OK) << channel_.Log();
            ASSERT_EQ(reader.GetReaderKind(), c.kind);
            CKeyPipeReader pipe;
            ASSERT_EQ(pipe.Open(52), 0u);
            ASSERT_TRUE(control_.InsertCard(*plugged)) << control_.LastError();
            ASSERT_TRUE(testing_support::Eventually([&] { return reader.GetCardState() == 0; }));
            ASSERT_EQ(Data(reader, 1, 1, Hex("20 12 01 01 00")).result, CT_OK);
            for (bool shown : {true, false}) {
                SCOPED_TRACE(std::string(c.model) + (shown ? " F0 absent" : " F0 = 0"));
                const std::string command = shown ? "20 18 01 00 11 " + pinBlock : "20 18 01 00 14 F0 01 00 " + pinBlock;
                std::thread typist([&] {
                    testing_support::Eventually([&] {
                        auto display = control_.Display(*plugged);
                        return display && (*display)[0].find("PIN") != std::string::npos;
                    });
                    control_.TypePin(*plugged, "1234");
                });
                const DataResult verified = Data(reader, 1, 1, Hex(command));
                typist.join();
                EXPECT_EQ(verified.answer, "90 00 ");
                bool start = false, stop = false;
                DWORD word = 0;
                Bytes extra;
                while (pipe.ReadEvent(word, extra)) {
                    start |= word >> 16 == c.start;
                    stop |= word >> 16 == c.stop;
                }
                EXPECT_EQ(start, shown);
                EXPECT_EQ(stop, shown);
                EXPECT_EQ(Data(reader, 1, 0, Hex("00 20 00 81")).answer, "90 00 ") << "the card took the PIN";
            }
            EXPECT_EQ(reader.CtClose(), CT_OK);
        }
        EXPECT_TRUE(control_.Unplug(*plugged));
        ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
        channel_.Clear();
    }
}

// The PIN-pad platform's firmware update as FwTPx runs it on the USB reader object: the file goes to
// the reader's store, the reader restarts (the simulator's clock moved on) and reports the new
// version. A block-protocol reader (the basic model, which the platform check lets through) gets no
// update: the error line and -128.
TEST_F(SimUsbReaderTest, FirmwareUpdateOfAUsbPinPadAndNoneOfABlockProtocolReader) {
    const std::string file = testing_firmware::TpxFirmwareFile(testing_firmware::FirmwareImage("4.1.3", 3000));
    std::atomic<int> steps{0};
    const PFN_FW_TPX_PROGRESS step = [](void* context) { ++*static_cast<std::atomic<int>*>(context); };
    const CPlatformReader::FwValues values = {static_cast<std::intptr_t>(file.size()),
                                              reinterpret_cast<std::intptr_t>(file.data()),
                                              reinterpret_cast<std::intptr_t>(&steps),
                                              reinterpret_cast<std::intptr_t>(step), 360};
    auto update = [&](CCtApiBcsUsb& reader) {
        return reader.RunHoldingReader([&] { return reader.Platform().RunFirmwareUpdate(values); });
    };
    auto versionTail = [&] {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        if (reader.CtInit(1, 52) != CT_OK) return std::string("not opened");
        const std::string answer = Data(reader, 1, 1, Hex("20 13 00 47 00")).answer;
        reader.CtClose();
        return answer.size() < 12 ? answer : answer.substr(answer.size() - 12);
    };

    auto plugged = control_.Plug("tpx");
    ASSERT_TRUE(plugged) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    ASSERT_EQ(versionTail(), "04 01 02 00 ");
    {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        ASSERT_EQ(update(reader), CT_OK) << channel_.Log();
    }
    EXPECT_EQ(steps.load(), 360);
    const std::string restarting = std::to_string(*plugged) + " tpx restarting";
    ASSERT_TRUE(testing_support::Eventually([&] {
        const auto list = control_.List();
        return std::find(list.begin(), list.end(), restarting) != list.end();
    }));
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
    ASSERT_EQ(control_.Request("advance 30000").rfind("OK", 0), 0u);
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    EXPECT_EQ(versionTail(), "04 01 03 00 ") << channel_.Log();
    EXPECT_TRUE(control_.Unplug(*plugged));
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));

    channel_.Clear();
    auto basic = control_.Plug("basic");
    ASSERT_TRUE(basic) << control_.LastError();
    ASSERT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 1; }));
    {
        CCtApiBcsUsb reader(1);
        reader.SetDebugOutput(&channel_);
        EXPECT_EQ(update(reader), ERR_HTSI);
        EXPECT_NE(channel_.Log().find("#FEHLER: Oops, Ger\xE4t ist kein CCID!"), std::string::npos) << channel_.Log();
        EXPECT_EQ(channel_.Log().find("Ger\xE4t ist CCID, Update wird nun gestartet"), std::string::npos);
    }
    // The same through the library's export, which lets the reader through by its identification
    // (the basic model's, stored by the library's open); the keyboard reader gets 0 untouched.
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb),
                                            "Installed", 1));
    {
        CCtapiDll library;
        ASSERT_TRUE(library.Load("rdrlink32.dll", TRUE));
        ASSERT_NE(library.GetFwTPxEntry(), nullptr);
        ASSERT_EQ(library.Init(1, 52), CT_OK);
        EXPECT_EQ(library.Close(), CT_OK);
        ASSERT_EQ(CReaderPortMgr::IsTpxPlatformReader(eReaderTypeUsbFirst), 1);
        EXPECT_EQ(library.GetFwTPxEntry()(eReaderTypeUsbFirst, values[0], values[1], values[2], values[3], values[4]),
                  ERR_HTSI);
        EXPECT_EQ(library.GetFwTPxEntry()(eReaderTypeKb, values[0], values[1], values[2], values[3], values[4]), 0);
        library.Unload();
    }
    EXPECT_EQ(steps.load(), 360) << "no update ran";
    EXPECT_TRUE(control_.Unplug(*basic));
    EXPECT_TRUE(testing_support::Eventually([] { return ReaderInterfaces() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformUsbTest,
                         testing::Values(UsbCase{"tpx-kesp", 4, "04 01 02 00 "}, UsbCase{"tpx", 5, "04 01 02 00 "},
                                         UsbCase{"vinta-a", 6, "05 02 28 00 "}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

}  // namespace
}  // namespace rdrlink_test
