// The block protocol against the simulated reader's firmware, without a transport: a back end
// that hands every block straight to the simulated reader and a read path that takes what the
// reader sends. Faults are scripted into the reader.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/exception_ext.h"
#include "common/system/registry_values.h"
#include "platform/base/ntstatus.h"
#include "rdrlink32/lines/ct_api_bcs_qel_reader.h"
#include "simulator/core/processor_card.h"
#include "simulator/core/reader_model.h"
#include "simulator/core/sim_reader.h"
#include "testing/eventually.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {

class LoopbackReader : public CCtApiBcsQelReader {
public:
    explicit LoopbackReader(const char* model = "vinta")
        : CCtApiBcsQelReader(eReaderTypeUsbFirst), sim_(*sim::FindModel(model), false) {
        sim_.SetOutputListener([this] {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        });
    }
    ~LoopbackReader() override { CloseTransport(); }

    signed char ReaderInit(WORD, WORD) override {
        ++inits;
        if (refuseInit) return -128;
        ResetTransportState();
        SetDevice(reinterpret_cast<HANDLE>(0x5001));
        StartReadThread([this] { ReadPath(); });
        if (!Resync(TRUE)) {
            CloseTransport();
            return -128;
        }
        return CT_OK;
    }
    std::string GetDriverName() override { return "drivers\\none.sys"; }
    std::string GetDeviceName() override { return "loopback"; }
    std::string GetReaderTag() override { return "KVUSB"; }
    BOOL UsesRawChannel() override { return TRUE; }
    DWORD BuildRawFrame(const BYTE*, BYTE*, DWORD length) override { return length; }
    BOOL WriteBlock(BYTE* block, DWORD length, BOOL keep) override {
        if (!LockWrite()) return FALSE;
        const bool ok = PrepareBlock(block, length, keep);
        if (ok) {
            {
                std::lock_guard lock(mutex_);
                written_.push_back(HexBytes(block, length + 1));
            }
            sim_.ReceiveBlock(std::span<const std::uint8_t>(block, length + 1));
        }
        UnlockWrite();
        return ok ? TRUE : FALSE;
    }
    void SendKeyToPipe(DWORD word, const std::vector<BYTE>&) override {
        std::lock_guard lock(mutex_);
        keys_.push_back(word);
    }
    void CardStatusChanged(int inserted) override {
        std::lock_guard lock(mutex_);
        cardEvents_.push_back(inserted);
    }

    std::vector<std::string> Written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    void ClearWritten() {
        std::lock_guard lock(mutex_);
        written_.clear();
    }
    bool WroteBlock(const std::string& hex) {
        for (const auto& block : Written())
            if (block == hex) return true;
        return false;
    }
    std::vector<DWORD> Keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    std::vector<int> CardEvents() {
        std::lock_guard lock(mutex_);
        return cardEvents_;
    }
    std::vector<DWORD> Controls() {
        std::lock_guard lock(mutex_);
        return controls_;
    }
    // Feeds a block as if the reader had sent it (the check byte is not looked at here).
    void Inject(const Bytes& block) { ReceiveBlock(block[0], block[1], block[2], block.data() + 3); }
    sim::SimReader sim_;
    int inits = 0;
    bool refuseInit = false;
    DWORD clockStatus = static_cast<DWORD>(STATUS_INVALID_DEVICE_REQUEST);

protected:
    bool DetectsLostBlocks() const override { return false; }
    DWORD DriverControl(DWORD code, const void*, DWORD, void*, DWORD, DWORD& returned, bool) override {
        std::lock_guard lock(mutex_);
        controls_.push_back(code);
        returned = 0;
        return clockStatus;
    }
    void ReleaseDevice(HANDLE) override {}
    void WakeReadPath() override {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

private:
    void ReadPath() {
        while (!ReadStopRequested() && HasDevice()) {
            sim_.Poll();
            if (auto out = sim_.TakeOutput()) {
                if (out->kind == sim::ReaderOutput::Kind::kCardEvent) continue;
                WaitTransmitIdle(5000);
                std::lock_guard gate(ReadGate());
                ReceiveBlock(out->bytes[0], out->bytes[1], out->bytes[2], out->bytes.data() + 3);
                continue;
            }
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(2));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> written_;
    std::vector<DWORD> keys_;
    std::vector<int> cardEvents_;
    std::vector<DWORD> controls_;
};

class QelReaderTest : public ReaderTest {
protected:
    std::unique_ptr<LoopbackReader> Open(const char* model = "vinta", bool card = true) {
        auto reader = std::make_unique<LoopbackReader>(model);
        reader->SetDebugOutput(&channel_);
        if (card) reader->sim_.InsertCard(std::make_unique<sim::ProcessorCard>());
        reader->SetReaderSilenceMs(400);
        EXPECT_EQ(reader->CtInit(7000, 52), CT_OK) << channel_.Log();
        return reader;
    }
    // The card's answer to SELECT of the application's file 0101 then READ BINARY of 16 bytes.
    static void ExpectCardWorks(LoopbackReader& reader) {
        auto select = Data(reader, 7000, 0, Hex("00 A4 00 0C 02 01 01"));
        ASSERT_EQ(select.result, CT_OK);
        EXPECT_EQ(select.answer, "90 00 ");
        auto read = Data(reader, 7000, 0, Hex("00 B0 00 00 10"));
        ASSERT_EQ(read.result, CT_OK);
        EXPECT_EQ(read.length, 18);
        EXPECT_EQ(read.answer.substr(48), "90 00 ");
    }
    static void SelectApplication(LoopbackReader& reader) {
        ASSERT_EQ(Data(reader, 7000, 1, Hex("20 12 01 01 00")).result, CT_OK);
        ASSERT_EQ(Data(reader, 7000, 0, Hex("00 A4 04 0C 08 D2 76 00 01 99 4B 56 01")).answer.substr(0, 5), "90 00");
    }
};

TEST_F(QelReaderTest, ExchangesWithTheReaderAndTakesTheAnswersAddresses) {
    auto reader = Open();
    EXPECT_TRUE(reader->WroteBlock("E2 C0 00 22 ")) << "the opening resynchronises";
    auto reset = Data(*reader, 7000, 1, Hex("20 11 00 00 00"));
    EXPECT_EQ(reset.result, CT_OK);
    EXPECT_EQ(reset.answer, "90 00 ");
    EXPECT_EQ(reset.sad, 1) << "the terminal answered";
    EXPECT_EQ(reset.dad, 2);
    auto atr = Data(*reader, 7000, 1, Hex("20 12 01 01 00"));
    ASSERT_EQ(atr.result, CT_OK);
    EXPECT_EQ(atr.answer.substr(0, 6), "3B 9A ");
    EXPECT_EQ(atr.answer.substr(atr.answer.size() - 6), "90 01 ");
    ASSERT_EQ(Data(*reader, 7000, 0, Hex("00 A4 04 0C 08 D2 76 00 01 99 4B 56 01")).answer, "90 00 ");
    ExpectCardWorks(*reader);
    // Sequence numbers alternate: the first I-blocks carry PCB 00, 40, 00, ...
    auto written = reader->Written();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[1].substr(0, 6), "12 00 ");
    EXPECT_EQ(written[2].substr(0, 6), "12 40 ");
    EXPECT_EQ(reader->CtClose(), CT_OK);
    EXPECT_FALSE(reader->HasDevice());
}

TEST_F(QelReaderTest, LongCommandsAndAnswersAreChained) {
    auto reader = Open();
    reader->ClearWritten();
    // 600 bytes to the card: blocks of 255, 255 and 90, each sent after the acknowledgement.
    Bytes update = Hex("00 D6 00 00 00 02 53");
    update.resize(600, 0x11);
    auto answer = Data(*reader, 7000, 0, update);
    EXPECT_EQ(answer.result, CT_OK) << channel_.Log();
    auto written = reader->Written();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[0].substr(0, 9), "02 20 FF ");
    EXPECT_EQ(written[1].substr(0, 9), "02 60 FF ");
    EXPECT_EQ(written[2].substr(0, 9), "02 00 5A ");
    // The reader information (756 bytes) comes back in chained blocks the host acknowledges.
    reader->ClearWritten();
    auto info = Data(*reader, 7000, 1, Hex("FF 80 01 00 00"), 1024);
    ASSERT_EQ(info.result, CT_OK) << channel_.Log();
    EXPECT_EQ(info.length, 758);
    EXPECT_TRUE(reader->WroteBlock("12 80 00 92 ") || reader->WroteBlock("12 A0 00 B2 "));
    // The same answer into a buffer too small for it is an error, not a shortened answer.
    auto tooSmall = Data(*reader, 7000, 1, Hex("FF 80 01 00 00"), 300);
    EXPECT_EQ(tooSmall.result, ERR_MEMORY);
    EXPECT_EQ(tooSmall.length, 0);
    SelectApplication(*reader);
    ExpectCardWorks(*reader);
}

struct FaultCase {
    const char* fault;
    signed char result;
    const char* written;  // a block the host must have written, or ""
    int commandWrites;    // how often the command block went out at least
};

int CountPrefix(const std::vector<std::string>& blocks, const std::string& prefix) {
    int count = 0;
    for (const auto& block : blocks) count += block.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

TEST_F(QelReaderTest, FaultsEndWithTheResultWithinTheBoundAndTheNextCommandWorks) {
    const FaultCase cases[] = {
        {"drop 1", ERR_TRANS, "", 1},                // the answer never comes
        {"lose-host 1", ERR_TRANS, "", 1},           // the command never arrives
        {"silence 0", ERR_TRANS, "", 1},             // the reader says nothing at all (until "speak")
        {"corrupt 1", CT_OK, "", 1},                 // check byte fits: the answer is taken as it is
        {"bad-check 1", CT_OK, "", 1},               // not verified on this line
        {"damage-host 2", CT_OK, "", 3},             // repeated on the reader's request
        {"wtx 3", CT_OK, "E2 E3 00 01 ", 1},         // each extension granted
        {"damage-host 4", ERR_TRANS, "E2 C0 00 22 ", 4},  // the fourth request is not served
    };
    auto reader = Open();
    SelectApplication(*reader);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(reader->sim_.ScriptFault(c.fault));
        reader->ClearWritten();
        const auto start = std::chrono::steady_clock::now();
        auto answer = Data(*reader, 7000, 1, Hex("20 13 01 80 00"));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.result, c.result) << channel_.Log();
        if (c.result != CT_OK) {
            EXPECT_EQ(answer.length, 0);
        }
        EXPECT_LT(took, std::chrono::seconds(30));
        // Replies of the receive side may still be on their way when the caller has its result.
        testing_support::Eventually([&] { return *c.written == 0 || CountPrefix(reader->Written(), c.written) != 0; });
        const auto written = reader->Written();
        if (*c.written != 0) {
            EXPECT_GE(CountPrefix(written, c.written), 1) << c.written;
        }
        EXPECT_GE(CountPrefix(written, "12 00 05 ") + CountPrefix(written, "12 40 05 "), c.commandWrites);
        reader->sim_.ScriptFault("clear");
        reader->sim_.ScriptFault("speak");
        auto status = Data(*reader, 7000, 1, Hex("20 13 01 80 00"));
        EXPECT_EQ(status.result, CT_OK) << channel_.Log();
        EXPECT_EQ(status.answer, "80 01 05 90 00 ");
    }
    // The fourth retransmission request lowered the clock (the driver does not know the request).
    const auto controls = reader->Controls();
    EXPECT_NE(std::find(controls.begin(), controls.end(), IOCTL_QEL_CLOCK_RATE), controls.end());
}

TEST_F(QelReaderTest, AResynchronisationOfTheReaderRestartsBothSides) {
    auto reader = Open();
    // Asked while idle: answered, and the next command goes out with N(S) 0.
    ASSERT_TRUE(reader->sim_.ScriptFault("resync"));
    ASSERT_TRUE(testing_support::Eventually([&] { return reader->WroteBlock("E2 E0 00 02 "); }));
    reader->ClearWritten();
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("20 13 01 80 00")).result, CT_OK);
    EXPECT_EQ(reader->Written().at(0).substr(0, 6), "12 00 ");
}

// The reader asks for a resynchronisation at any moment among back-to-back commands: every command
// is answered, and none runs twice. Two wrong PINs in a row show it: a first one run twice would
// leave one try less for the second.
TEST_F(QelReaderTest, AResynchronisationAmongBackToBackCommandsLosesNoneAndRunsNoneTwice) {
    auto reader = Open();
    SelectApplication(*reader);
    const Bytes wrong = Hex("00 20 00 81 04 39 39 39 39"), right = Hex("00 20 00 81 04 31 32 33 34");
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        reader->ClearWritten();
        ASSERT_TRUE(reader->sim_.ScriptFault("resync"));
        // The request falls before, between or across the commands as the read path meets it, and
        // every fourth round it is over before they start.
        if (round % 4 == 3) {
            ASSERT_TRUE(testing_support::Eventually([&] { return reader->WroteBlock("E2 E0 00 02 "); }));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 4)));
        }
        EXPECT_EQ(Data(*reader, 7000, 0, wrong).answer, "63 C2 ");
        EXPECT_EQ(Data(*reader, 7000, 0, wrong).answer, "63 C1 ");
        EXPECT_EQ(Data(*reader, 7000, 0, right).answer, "90 00 ");
        ASSERT_TRUE(testing_support::Eventually([&] { return reader->WroteBlock("E2 E0 00 02 "); }));
    }
}

// CT_INIT writes the reader's version block, identity and hardware bytes to its registry key, and
// the modules of a class-2 reader; nothing an earlier reader left survives. The registry can turn
// the module query off, and the special 0.4 firmware is not asked.
TEST_F(QelReaderTest, OpeningWritesTheReadersDataAndModulesToItsRegistryKey) {
    struct Case {
        const char* model;
        DWORD askModules;
        const char* modulesAfter;  // the module indexes written afterwards
        const char* firmware;      // version block bytes 8 to 11
    } cases[] = {
        {"vinta", 1, "012", "03 04 0C 00 "},
        {"vinta", 0, "", "03 04 0C 00 "},
        {"vinta-04", 1, "", "00 04 07 00 "},
        {"pinpad", 1, "", "02 01 11 00 "},
    };
    const ReaderId id = eReaderTypeUsbFirst;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.askModules));
        ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey,
                                                "ReqModuleInfoOnCtInit", c.askModules));
        const BYTE stale[] = {0xD8, 0x01, 0x09};
        ASSERT_TRUE(CReaderPortMgr::WriteModule(id, 3, CMemBlock(stale, sizeof stale), CMemBlock()));
        auto reader = std::make_unique<LoopbackReader>(c.model);
        reader->SetDebugOutput(&channel_);
        reader->SetReaderSilenceMs(400);
        ASSERT_EQ(reader->CtInit(1, 52), CT_OK) << channel_.Log();
        CMemBlock version, identity, hardware;
        ASSERT_TRUE(CReaderPortMgr::ReadVersion(id, version));
        ASSERT_EQ(version.GetLength(), 12u);
        EXPECT_EQ(HexBytes(version.GetData(8), 4), c.firmware);
        ASSERT_TRUE(CReaderPortMgr::ReadIdBytes(id, identity));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(identity.GetData()), 5), "XAVRN");
        ASSERT_TRUE(CReaderPortMgr::ReadHw(id, hardware));
        EXPECT_GT(hardware.GetLength(), 0u);
        std::string modules;
        for (int n = 0; n < 4; ++n) {
            CMemBlock data, status;
            if (CReaderPortMgr::ReadModule(id, n, data, status) && data.GetLength() > 0) modules += std::to_string(n);
        }
        EXPECT_EQ(modules, c.modulesAfter);
        EXPECT_EQ(channel_.Log().find("Spezialversion 0.4.X entdeckt") != std::string::npos,
                  std::string(c.model) == "vinta-04");
        EXPECT_EQ(reader->CtClose(), CT_OK);
        channel_.Clear();
    }
}

TEST_F(QelReaderTest, ReaderEventsAreAcknowledgedOnlyWhileARequestIsOutstanding) {
    auto reader = Open();
    struct Case {
        Bytes block;
        bool outstanding;
        const char* ack;
    } cases[] = {
        {Hex("2E F5 00"), true, "E2 D5 00 37 "},
        {Hex("2E F6 00"), true, nullptr},
        {Hex("2E E5 00"), false, nullptr},
        {Hex("2E C4 00"), true, "E2 E4 00 06 "},
        {Hex("2E F4 00"), false, nullptr},
    };
    for (const Case& c : cases) {
        // A lost command stays outstanding; an answered one does not.
        if (c.outstanding) reader->sim_.ScriptFault("lose-host 1");
        Data(*reader, 7000, 1, Hex("20 13 01 80 00"));
        reader->ClearWritten();
        reader->Inject(c.block);
        if (c.ack != nullptr) {
            EXPECT_TRUE(reader->WroteBlock(c.ack)) << c.ack;
        } else {
            EXPECT_TRUE(reader->Written().empty());
        }
    }
    EXPECT_EQ(reader->CardEvents(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(reader->Keys(), (std::vector<DWORD>{0x10100000, 0x10100002}));
}

TEST_F(QelReaderTest, VendorRequestsAnsweredHere) {
    auto reader = Open();
    for (int i = 0; i < 999; ++i) reader->ErrorRate().AddGood();
    reader->ErrorRate().AddFail();
    auto crc = Data(*reader, 7000, 1, Hex("FF A1 00"));
    EXPECT_EQ(crc.result, CT_OK);
    const std::string text = "CRC Rate: 0.100% OK:999 Fail:1";
    EXPECT_EQ(crc.answer, HexBytes(reinterpret_cast<const BYTE*>(text.c_str()), 31) + "90 00 ");
    // The terminal's versions: the firmware's from its identification text.
    auto versions = Data(*reader, 7000, 1, Hex("20 13 00 47"));
    ASSERT_EQ(versions.result, CT_OK);
    EXPECT_EQ(versions.answer.substr(24), "03 04 0C 00 ");
    // Changing the clock on a driver that does not know the request answers 64 00.
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF A0 00")).answer, "64 00 ");
    reader->clockStatus = 0;
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF A0 01")).answer, "90 00 ");
    reader->clockStatus = kStatusClockRateLimit;
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF A0 00")).answer, "64 00 ");
    // Internal close and open again.
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF B0 02 00")).answer, "90 00 ");
    EXPECT_NE(channel_.Log().find("Internal Close OK"), std::string::npos);
    EXPECT_FALSE(reader->HasDevice());
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("20 13 01 80 00")).result, ERR_INVALID);
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF B0 02 00")).answer, "90 00 ") << "also when closed";
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("FF B0 01 00")).answer, "90 00 ");
    EXPECT_EQ(Data(*reader, 7000, 1, Hex("20 13 01 80 00")).answer, "80 01 03 90 00 ");
}

TEST_F(QelReaderTest, AReaderThatNeverOpensIsTriedTwiceThenRefused) {
    auto reader = std::make_unique<LoopbackReader>();
    reader->SetDebugOutput(&channel_);
    reader->refuseInit = true;
    try {
        reader->OpenDevice();
        FAIL() << "no exception";
    } catch (const CExceptionExt& e) {
        EXPECT_EQ(e.GetCode(), kInitNoDevice);
    }
    EXPECT_EQ(reader->inits, 2);
    // A silent reader never answers the resynchronisation: the opening fails within its bound.
    auto silent = std::make_unique<LoopbackReader>();
    silent->sim_.ScriptFault("silence 0");
    EXPECT_EQ(silent->CtInit(7000, 52), ERR_HTSI);
    EXPECT_FALSE(silent->HasDevice());
}

}  // namespace
}  // namespace rdrlink_test
