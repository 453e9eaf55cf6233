// The keyboard reader end to end in one process: the reader library's keyboard reader, its second
// library kbcore and the simulated keyboard reader on its line. Requests, a PIN entry on the
// keyboard (a wrong PIN tried once only), and card changes reaching CardStatusChanged through the
// card monitor of the later systems (named events) and of an emulated Windows 98 (evtmon).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/cardaccess/ctapi_dll.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "rdrlink32/lines/ct_api_bcs_kb.h"
#include "simulator/core/processor_card.h"
#include "simulator/lines/sim_keyboard_line.h"
#include "testing/eventually.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "testing/temp_root.h"

namespace rdrlink_test {
namespace {

using registry_values::Root;

class RecordingKbReader : public CCtApiBcsKb {
public:
    void CardStatusChanged(int inserted) override {
        CCtApiBcsKb::CardStatusChanged(inserted);
        last_ = inserted;
    }
    std::atomic<int> last_{-1};
};

class KbLineTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        line_ = std::make_unique<sim::SimKeyboardLine>(*sim::FindModel("kb"), root() / "dev" / "KBRDR");
        ASSERT_TRUE(line_->Start());
    }
    int VerifiesSent() {
        int count = 0;
        for (const std::string& l : line_->Reader().Log())
            if (l.find("command to unit 1: 20 18") != std::string::npos) ++count;
        return count;
    }
    std::unique_ptr<sim::SimKeyboardLine> line_;
};

TEST_F(KbLineTest, RequestsAndAPinEntryOnTheKeyboard) {
    line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
    RecordingKbReader reader;
    ASSERT_EQ(reader.CtInit(1, 50), CT_OK);
    EXPECT_EQ(Data(reader, 1, 1, Hex("20 11 00 00 00")).answer, "90 00 ");
    const DataResult atr = Data(reader, 1, 1, Hex("20 12 01 01 00"));
    EXPECT_EQ(atr.answer.substr(atr.answer.size() - 6), "90 01 ");
    EXPECT_EQ(Data(reader, 1, 0, Hex("00 A4 04 0C 08 D2 76 00 01 99 4B 56 01")).answer, "90 00 ");
    EXPECT_EQ(Data(reader, 1, 0, Hex("00 A4 00 0C 02 01 01")).answer, "90 00 ");
    EXPECT_EQ(Data(reader, 1, 0, Hex("00 B0 00 00 04")).length, 6);
    // PERFORM VERIFICATION without the PC's dialog (tag F0 00): the PIN typed on the keyboard.
    const Bytes verify = Hex("20 18 01 00 0F 52 07 01 06 00 20 00 81 00 80 01 1E F0 01 00");
    struct Case {
        const char* pin;
        const char* status;
    } cases[] = {{"1234", "90 00 "}, {"9999", "63 C2 "}};
    for (const Case& c : cases) {
        const int before = VerifiesSent();
        std::thread keyboard([&] {
            ASSERT_TRUE(testing_support::Eventually([&] { return line_->Reader().CommandRunning(); }));
            line_->Reader().TypePin(c.pin);
        });
        const DataResult result = Data(reader, 1, 1, verify);
        keyboard.join();
        EXPECT_EQ(result.answer.substr(result.answer.size() >= 6 ? result.answer.size() - 6 : 0), c.status) << c.pin;
        EXPECT_EQ(VerifiesSent() - before, 1) << c.pin << ": the PIN command went once";
    }
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

TEST_F(KbLineTest, CardChangesReachTheReaderOnBothPaths) {
    struct Case {
        const char* name;
        bool windows98;
    } cases[] = {{"named events", false}, {"evtmon on an emulated Windows 98", true}};
    for (const Case& c : cases) {
        if (c.windows98) {
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinPlatform", 1);
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 4);
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 10);
        }
        RecordingKbReader reader;
        RecordingChannel channel;
        reader.SetDebugOutput(&channel);
        ASSERT_EQ(reader.CtInit(1, 50), CT_OK) << c.name;
        EXPECT_NE(channel.Log().find("CardTracking aktiv"), std::string::npos) << c.name << channel.Log();
        // The monitor's thread has made its records before the reader is open (an unload may follow).
        EXPECT_NE(channel.Log().find("KBCARDMON: Starte Thread"), std::string::npos) << c.name << channel.Log();
        EXPECT_EQ(reader.last_, 0) << c.name << ": the state once at the start";
        for (bool insert : {true, false}) {
            // A change may be told twice (the monitor's event and its next look at the state can
            // both see it), so the test waits for the state it caused rather than for one call.
            if (insert) line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
            else line_->Reader().RemoveCard();
            const int expected = insert ? 1 : 0;
            EXPECT_TRUE(testing_support::Eventually([&] { return reader.last_ == expected; }))
                << c.name << ": last told " << reader.last_;
        }
        EXPECT_EQ(reader.CtClose(), CT_OK);
        EXPECT_NE(channel.Log().find("KBCARDMON: Thread Exit"), std::string::npos) << c.name;
        if (c.windows98) {
            EXPECT_NE(channel.Log().find("Beende Card Event Monitor..."), std::string::npos);
        }
    }
}

// The library given back while its keyboard reader is open and the card monitor's thread runs and
// sees card changes: the monitor is stopped and joined before the reader objects go (the sanitizer
// build finds a thread that outlives them), and the reader is free for the next loading.
TEST_F(KbLineTest, UnloadingTheLibraryWhileTheMonitorRunsJoinsItFirst) {
    struct Case {
        const char* name;
        bool windows98;
    } cases[] = {{"named events", false}, {"evtmon on an emulated Windows 98", true}};
    // The library finds the keyboard reader on port 50 once its line is installed.
    registry_values::WriteDword(Root::Machine, CCtApiBcsKb::kLineKey, "Installed", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.windows98) {
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinPlatform", 1);
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 4);
            registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 10);
        }
        CCtapiDll dll;
        ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
        ASSERT_EQ(dll.Init(1, 50), CT_OK);
        std::atomic<bool> stop{false};
        std::thread cards([&] {
            for (bool insert = true; !stop; insert = !insert) {
                if (insert) line_->Reader().InsertCard(std::make_unique<sim::ProcessorCard>("1234"));
                else line_->Reader().RemoveCard();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(dll.Unload());
        stop = true;
        cards.join();
        ASSERT_TRUE(dll.Load("rdrlink32.dll", TRUE));
        EXPECT_EQ(dll.Init(1, 50), CT_OK) << "nothing of the unloaded library holds the reader";
        EXPECT_EQ(dll.Close(), CT_OK);
        dll.Unload();
    }
}

}  // namespace
}  // namespace rdrlink_test
