// The keyboard reader against a scripted second library ("fakectapimin.dll" as `DllKb`): which
// requests are repeated, the PIN time-out fix on a copy, the requests answered here, the version
// record, the failures of loading, and the card monitor switched off.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "rdrlink32/lines/ct_api_bcs_kb.h"
#include "testing/fake_ctapi.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "testing/temp_root.h"

namespace rdrlink_test {
namespace {

using registry_values::Root;

// Registry values are written before the reader exists, and the fixture owns both the scripted
// library and the log channel, so a reader made inside a test is gone before either of them.
class KbReaderTest : public testing_support::TempRootTest {
protected:
    // The monitor is off by default here; the one test that needs it writes UseCardMon 1 itself
    // before opening its reader.
    void SetUp() override {
        registry_values::WriteText(Root::Machine, CReaderPortMgr::kProductKey, "DllKb", "fakectapimin.dll");
        registry_values::WriteDword(Root::Machine, CCtApiBcsKb::kLineKey, "UseCardMon", 0);
    }
    // Retry goes into the registry before the reader is built and opened. The reader only borrows
    // channel_, which must outlive it.
    std::unique_ptr<CCtApiBcsKb> Reader(DWORD retry = 3) {
        registry_values::WriteDword(Root::Machine, CCtApiBcsKb::kLineKey, "Retry", retry);
        auto reader = std::make_unique<CCtApiBcsKb>();
        reader->SetDebugOutput(&channel_);
        return reader;
    }
    // How often the second library saw a command (its bytes as hex).
    int Sent(const std::string& hex) {
        const auto log = fake_.Log();
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            // The space before the hex and the " /" after it make the whole command match, so a
            // longer command with the same beginning is not counted. The count runs over the whole
            // log, so a test needs a different command for each count it checks.
            return line.rfind("CT_data", 0) == 0 && line.find(" " + hex + " /") != std::string::npos;
        }));
    }

    testing_support::FakeCtapi fake_{"fakectapimin.dll"};
    RecordingChannel channel_;
};

// AttemptsFor is static, so the rule is checked without registry, library or reader.
TEST(KbRetryTest, OnlyRequestsThatChangeNothingAreRepeated) {
    const BYTE read[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    const BYTE verify[] = {0x00, 0x20, 0x00, 0x81, 0x04, 0x31, 0x32, 0x33, 0x34};
    // Both the id and the bytes decide: MODIFY VERIFICATION carries harmless read bytes and still
    // gets one attempt, and the last row has the read id but VERIFY bytes and gets one as well.
    struct Case {
        const char* name;
        int id;
        const BYTE* command;
        WORD lenc;
        // For a repeatable request Retry 0 still gives 1 attempt, 3 gives 3, and 99 is capped at
        // 10.
        DWORD expected[4];  // for Retry 0, 1, 3, 99
    } cases[] = {
        {"READ BINARY", eCmdReadBinary, read, sizeof read, {1, 1, 3, 10}},
        {"SELECT FILE", eCmdSelectFile, read, sizeof read, {1, 1, 3, 10}},
        {"GET STATUS", eCmdGetStatus, read, sizeof read, {1, 1, 3, 10}},
        {"versions", eCmdPropGetAllVersions, read, sizeof read, {1, 1, 3, 10}},
        {"VERIFY", eCmdVerify, verify, sizeof verify, {1, 1, 1, 1}},
        {"PERFORM VERIFICATION", eCmdPerformVerification, read, sizeof read, {1, 1, 1, 1}},
        {"MODIFY VERIFICATION", eCmdModifyVerification, read, sizeof read, {1, 1, 1, 1}},
        {"WRITE BINARY", eCmdWriteBinary, read, sizeof read, {1, 1, 1, 1}},
        {"a card command of its own", eCmdOther, read, sizeof read, {1, 1, 1, 1}},
        {"PIN data, whatever its id", eCmdReadBinary, verify, sizeof verify, {1, 1, 1, 1}},
    };
    // The order must match the columns of expected, since both are indexed by i.
    const DWORD retries[] = {0, 1, 3, 99};
    for (const Case& c : cases)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(CCtApiBcsKb::AttemptsFor(c.id, c.command, c.lenc, retries[i]), c.expected[i])
                << c.name << ", Retry " << retries[i];
}

TEST_F(KbReaderTest, AFailingReadIsRepeatedAndAFailingWriteOrPinCommandIsNot) {
    auto reader = Reader(3);
    ASSERT_EQ(reader->CtInit(1, 50), CT_OK) << channel_.Log();
    // The forced failure stays in force for the three different commands below, so only the kind
    // of command explains the different counts.
    fake_.Force("CT_data", -10);
    // After the last attempt the library's own error comes back unchanged.
    EXPECT_EQ(Data(*reader, 1, 0, Hex("00 B0 00 00 10")).result, -10);
    EXPECT_EQ(Sent("00 B0 00 00 10"), 3);
    EXPECT_EQ(Data(*reader, 1, 0, Hex("00 D6 00 00 02 01 02")).result, -10);
    EXPECT_EQ(Sent("00 D6 00 00 02 01 02"), 1);
    EXPECT_EQ(Data(*reader, 1, 0, Hex("00 20 00 81 04 31 32 33 34")).result, -10);
    EXPECT_EQ(Sent("00 20 00 81 04 31 32 33 34"), 1) << "a wrong PIN is tried once";
    EXPECT_EQ(reader->CtClose(), CT_OK);
}

// Retry counts attempts, not extra ones, so a literal 0 would mean never calling the library; the
// answer's bytes prove that the call took place.
TEST_F(KbReaderTest, RetryZeroStillSendsOnce) {
    auto reader = Reader(0);
    ASSERT_EQ(reader->CtInit(1, 50), CT_OK);
    fake_.Data("00 B0 00 00 02", 0, "AB CD 90 00 ");
    const DataResult read = Data(*reader, 1, 0, Hex("00 B0 00 00 02"));
    EXPECT_EQ(read.result, CT_OK);
    EXPECT_EQ(read.answer, "AB CD 90 00 ") << "sent, not a success that never happened";
    EXPECT_EQ(reader->CtClose(), CT_OK);
}

// The request is built by hand instead of through Data, so that the caller's buffer can be
// compared after sending. In the first case the last byte 20 goes out as 32; in the second, 0F
// goes out as it is.
TEST_F(KbReaderTest, ThePinTimeOutIsFixedInACopy) {
    auto reader = Reader();
    ASSERT_EQ(reader->CtInit(1, 50), CT_OK);
    struct Case {
        const char* command;
        const char* sent;
    } cases[] = {
        {"20 18 01 00 06 52 01 01 80 01 20", "20 18 01 00 06 52 01 01 80 01 32"},
        {"20 18 01 00 06 52 01 01 80 01 0F", "20 18 01 00 06 52 01 01 80 01 0F"},
    };
    for (const Case& c : cases) {
        Bytes command = Hex(c.command);
        const Bytes original = command;
        BYTE dad = 1, sad = 2;
        WORD lenr = 50;
        Bytes buffer(50);
        signed char result = 0;
        CCtRequestObj request(1, dad, sad, static_cast<WORD>(command.size()), command.data(), lenr, buffer.data(),
                              result);
        // The data objects are parsed before FixRequest, which works on the parsed request;
        // TransmitRequest then sends the corrected bytes.
        request.ParseDataObjects();
        reader->FixRequest(request);
        reader->TransmitRequest(request);
        EXPECT_EQ(Sent(c.sent), 1) << c.command;
        EXPECT_EQ(command, original) << "the caller's bytes stay";
    }
    EXPECT_EQ(reader->CtClose(), CT_OK);
}

TEST_F(KbReaderTest, RequestsAnsweredHereAndTheVersionRecord) {
    auto reader = Reader();
    ASSERT_EQ(reader->CtInit(1, 50), CT_OK);
    fake_.Data("20 13 00 81 00", 0, "01 90 00");
    // The local answer is six bytes long and the room given is exactly 6. With room for 4 the same
    // command goes to the library, whose scripted answer has three bytes.
    EXPECT_EQ(Data(*reader, 1, 1, Hex("20 13 00 81 00"), 6).answer, "81 02 01 50 90 00 ");
    EXPECT_EQ(Data(*reader, 1, 1, Hex("20 13 00 81 00"), 4).answer, "01 90 00 ") << "passed on: the library's answer";
    // Two requests were made but only one reached the library, so the first was answered by the
    // reader itself.
    EXPECT_EQ(Sent("20 13 00 81 00"), 1);
    const DataResult crc = Data(*reader, 1, 1, Hex("FF A1 00"));
    EXPECT_EQ(crc.length, 19) << int(crc.result) << " " << crc.answer;
    // The pattern is itself 19 bytes long, so together with the length above it fixes the whole
    // answer.
    EXPECT_NE(crc.answer.find("43 52 43 20 52 61 74 65 3A 20 30 2E 30 30 30 25 00 90 00"), std::string::npos);
    // The two bytes after a leading 47 are split into half-bytes: 23 gives 02 and 03, 15 gives 01
    // and 05. Without the leading 47 nothing is taken over and the fields stay zero.
    struct Case {
        const char* answer;
        const char* record;  // bytes 4 to 11
    } cases[] = {{"47 23 15", "02 03 00 00 01 00 05 00 "}, {"23 15", "00 00 00 00 00 00 00 00 "}};
    for (const Case& c : cases) {
        fake_.Data("20 13 00 47", 0, c.answer);
        const std::vector<BYTE> record = reader->VersionRecord();
        // This has to stop the test, because the next line reads 8 bytes from offset 4.
        ASSERT_EQ(record.size(), 12u);
        EXPECT_EQ(HexBytes(record.data() + 4, 8), c.record) << c.answer;
    }
    const DataResult versions = Data(*reader, 1, 1, Hex("20 13 00 47"));
    EXPECT_EQ(versions.length, 12) << versions.answer;
    EXPECT_EQ(reader->CtClose(), CT_OK);
}

TEST_F(KbReaderTest, TheSecondLibraryThatCannotBeHad) {
    struct Case {
        const char* name;
        const char* dllKb;
        long ctInit;  // forced result of CT_init, 0 none
        const char* logged;
    } cases[] = {
        {"missing", "nothere.dll", 0, "Kann nothere.dll nicht finden"},
        {"a path", "../fakectapimin.dll", 0, "DllKb ist kein Dateiname"},
        {"a folder", "sub\\fakectapimin.dll", 0, "DllKb ist kein Dateiname"},
        {"CT_init fails", "fakectapimin.dll", -8, "CT_init"},
    };
    for (const Case& c : cases) {
        registry_values::WriteText(Root::Machine, CReaderPortMgr::kProductKey, "DllKb", c.dllKb);
        // The forced result is set on each pass, so no case inherits the one before it.
        fake_.Force("CT_init", c.ctInit);
        auto reader = Reader();
        channel_.Clear();
        // The library's own -8 does not reach the caller: whatever keeps the second library from
        // being used, CtInit answers ERR_HTSI.
        EXPECT_EQ(reader->CtInit(1, 50), ERR_HTSI) << c.name;
        if (std::string(c.logged) != "CT_init") {
            EXPECT_NE(channel_.Log().find(c.logged), std::string::npos) << c.name;
        }
    }
    fake_.Force("CT_init", 0);
}

TEST_F(KbReaderTest, WithoutTheCardMonitorTheReaderStillOpens) {
    auto reader = Reader();
    ASSERT_EQ(reader->CtInit(1, 50), CT_OK);
    EXPECT_NE(channel_.Log().find("CardTracking NICHT aktiv"), std::string::npos);
    EXPECT_NE(channel_.Log().find("KeyboardMonitor in Registry ausgesschaltet"), std::string::npos);
    EXPECT_EQ(reader->GetReaderTag(), "KVPS2");
    EXPECT_EQ(reader->GetReaderId(), 0);
    EXPECT_EQ(reader->CtClose(), CT_OK);
}

TEST_F(KbReaderTest, AMonitorThatCannotRunStillReadsTheCardStateOnce) {
    // No outside card-event monitor made its events: the monitor does not run, but the reader
    // starts from the card's state as the second library tells it, not from a state never read.
    class RecordingReader : public CCtApiBcsKb {
    public:
        void CardStatusChanged(int inserted) override {
            // The base handles the event first, so the override only records and leaves the
            // reader's behaviour unchanged.
            CCtApiBcsKb::CardStatusChanged(inserted);
            told.push_back(inserted);
        }
        std::vector<int> told;
    };
    registry_values::WriteDword(Root::Machine, CCtApiBcsKb::kLineKey, "UseCardMon", 1);
    // Scripted before CtInit, because the card state is read while the reader opens.
    fake_.Data("20 13 01 80 00", 0, "80 01 01 90 00");  // a card is in
    RecordingReader reader;
    reader.SetDebugOutput(&channel_);
    ASSERT_EQ(reader.CtInit(1, 50), CT_OK);
    const std::string log = channel_.Log();
    EXPECT_NE(log.find("KBCARDMON: Kann Event nicht erstellen!"), std::string::npos) << log;
    // Exactly one entry: an empty list would mean the state was never read, a second entry that it
    // was reported twice.
    EXPECT_EQ(reader.told, std::vector<int>{1});
    EXPECT_NE(log.find("StartKeyboardMonitor - Stop (0)"), std::string::npos) << log;
    EXPECT_NE(log.find("CardTracking NICHT aktiv"), std::string::npos) << log;
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

}  // namespace
}  // namespace rdrlink_test
