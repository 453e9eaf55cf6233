/*
 * Checks the run-time binding of a CT-API library and the bytes and results of its basic commands,
 * using a scripted library that logs each call. A test scripts an answer for a command, calls one
 * method and compares the result, and often the log, where a CT_data line gives CTN, destination,
 * source, command and, after the slash, the answer buffer's size. Most tests share a fixture that
 * loads the library but does not open a terminal, so the CTN is 1 until Init or SetCtn changes it.
 */
#include "common/cardaccess/ctapi_dll.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"

namespace {

using testing_support::FakeCtapi;
using testing_support::HexBytes;

// dll_ is declared after fake_ and so is destroyed first, while the fake still exists.
class CtapiDllTest : public testing_support::TempRootTest {
protected:
    FakeCtapi fake_;
    CCtapiDll dll_;

    void SetUp() override { ASSERT_TRUE(dll_.Load("fakectapi.dll")); }
};

TEST(CtapiDllLoad, BindsMainEntryPointsAndOptionalOnes) {
    testing_support::ScopedRoot root;
    // The upper-case row shows that the case of the library name does not matter. The minimal
    // library has the CT_ names but not the reader_ names, so it loads only with readerNames off.
    struct Case {
        const char* what;
        const char* library;
        BOOL readerNames;
        BOOL loads;
        bool hasExtras;
    } cases[] = {
        {"CT-API names", "fakectapi.dll", FALSE, TRUE, true},
        {"reader names", "FAKECTAPI.DLL", TRUE, TRUE, true},
        {"no optional exports", "fakectapimin.dll", FALSE, TRUE, false},
        {"reader names missing", "fakectapimin.dll", TRUE, FALSE, false},
        {"CT_close missing", "fakectapinoclose.dll", FALSE, FALSE, false},
        {"no such library", "nosuchctapi.dll", FALSE, FALSE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CCtapiDll dll;
        EXPECT_EQ(dll.Load(c.library, c.readerNames), c.loads);
        EXPECT_EQ(dll.IsLoaded(), c.loads != FALSE);
        char request[] = "GET_PNP_ID";
        char text[64] = "";
        // One expectation fits all rows, since Info is FALSE both without a bound CT_info and when
        // it answers anything but 0.
        EXPECT_EQ(dll.Info(request, text), FALSE);  // unscripted: CT_info answers -1
        EXPECT_EQ(dll.GetFwTPxEntry() != nullptr, c.hasExtras);
        // A failed Load leaves no entry point behind, not even those it had found: with CT_close
        // missing, CT_data is null as well and Init gives -128.
        if (!c.loads) {
            EXPECT_EQ(dll.GetDataEntry(), nullptr);
            EXPECT_EQ(dll.Init(1, 52), -128);
        }
    }
}

TEST_F(CtapiDllTest, ReaderNamesReachTheReaderEntryPoints) {
    CCtapiDll reader;
    ASSERT_TRUE(reader.Load("fakectapi.dll", TRUE));
    // Close takes no CTN; the 5301 in its log line is the one Init stored.
    EXPECT_EQ(reader.Init(5301, 52), 0);
    reader.Close();
    EXPECT_EQ(fake_.Log(), (std::vector<std::string>{"reader_init 5301 52", "reader_close 5301"}));
}

TEST_F(CtapiDllTest, OptionalEntryPoints) {
    fake_.Force("GetPid", 4711);
    fake_.Force("ConfigurePorts", 1);
    fake_.Info("GET_PNP_ID", 0, "<PNP/>");
    EXPECT_EQ(dll_.GetPid(3), 4711);
    EXPECT_EQ(dll_.ConfigurePorts(), 1);
    char request[] = "GET_PNP_ID";
    // The buffer works both ways: "param" goes in with the request, as the log shows, and the
    // answer overwrites it.
    char text[64] = "param";
    EXPECT_TRUE(dll_.Info(request, text));
    EXPECT_STREQ(text, "<PNP/>");
    EXPECT_EQ(fake_.Log(),
              (std::vector<std::string>{"GetPid 3", "ConfigurePorts", "CT_info GET_PNP_ID param"}));

    FakeCtapi minimal("fakectapimin.dll");
    CCtapiDll bare;
    ASSERT_TRUE(bare.Load("fakectapimin.dll"));
    // A missing optional entry point gives 0 or null and does not make Load fail.
    EXPECT_EQ(bare.GetPid(3), 0);
    EXPECT_EQ(bare.ConfigurePorts(), 0);
    EXPECT_EQ(bare.GetReaderDataObjEntry(), nullptr);
}

TEST_F(CtapiDllTest, InitKeepsCtnAndPortForLaterCalls) {
    EXPECT_EQ(dll_.GetCtn(), 1);
    EXPECT_EQ(dll_.Init(7, 52), 0);
    EXPECT_EQ(dll_.GetPn(), 52);
    fake_.Data("20 11 01 00 00", 0, "90 00");
    dll_.Reset();
    // Changes only the number later calls use, without opening anything: Reset went to terminal 7,
    // Close goes to 9.
    dll_.SetCtn(9);
    dll_.Close();
    EXPECT_EQ(fake_.Log(),
              (std::vector<std::string>{"CT_init 7 52", "CT_data 7 1 2 20 11 01 00 00 /100", "CT_close 9"}));
    fake_.Force("CT_init", -8);
    EXPECT_EQ(dll_.Init(1, 52), -8);
}

// A two-byte answer becomes SW1 * 256 + SW2, so 90 00 is 144 * 256 + 0 = 36864. Three bytes give
// kMalformedAnswer, 0xFC18 or 64536. A CT-API result other than 0 is returned as it is, even a
// positive one with 90 00 behind it. The unit counts from 0 while the command's third byte counts
// from 1, so unit 1 sends 02.
TEST_F(CtapiDllTest, StatusWordResults) {
    struct Case {
        const char* what;
        int (CCtapiDll::*op)(int);
        int unit;
        const char* command;
        signed char result;
        const char* answer;
        int expected;
    } cases[] = {
        {"reset 90 00", &CCtapiDll::Reset, 0, "20 11 01 00 00", 0, "90 00", 36864},
        {"reset 3 bytes", &CCtapiDll::Reset, 0, "20 11 01 00 00", 0, "3B 90 00", 64536},
        {"reset error", &CCtapiDll::Reset, 0, "20 11 01 00 00", -8, "", -8},
        {"cold reset unit 2", &CCtapiDll::ColdReset, 1, "20 10 02 00 00", 0, "62 00", 0x6200},
        {"request icc", &CCtapiDll::RequestICC, 0, "20 12 01 01 03 80 01 00", 0, "90 01", 0x9001},
        {"eject", &CCtapiDll::DeactivateICC, 0, "20 15 01 F4", 0, "90 00", 0x9000},
        {"positive result is no success", &CCtapiDll::Reset, 0, "20 11 01 00 00", 3, "90 00", 3},
        {"manufacturer data", &CCtapiDll::GetCtManufacturerData, 0, "20 13 01 46 00", 0, "90 00", 0x9000},
        {"manufacturer data, long answer", &CCtapiDll::GetCtManufacturerData, 0, "20 13 01 46 00", 0,
         "46 03 41 42 43 90 00", -1000},
        {"manufacturer data, error", &CCtapiDll::GetCtManufacturerData, 0, "20 13 01 46 00", -128, "", -128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.Reset();
        fake_.Data(c.command, c.result, c.answer);
        EXPECT_EQ((dll_.*c.op)(c.unit), c.expected);
    }
    // The manufacturer data is read into a 20-byte buffer: a longer answer does not fit.
    fake_.Reset();
    // These are 24 bytes: two of header, 20 of data and the status word. The library refuses them
    // with -11, and that result is returned instead of the -1000 a long answer gets when it still
    // fits.
    fake_.Data("20 13 01 46 00", 0,
               "46 14 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 90 00");
    EXPECT_EQ(dll_.GetCtManufacturerData(), -11);
}

// Without the trailing 90 00, a status byte of 0 means no card; otherwise bits 1-2 decide: 05 is
// binary 101, bits 10, state 2; 03 has bits 01, state 3; 01 and 07 have bits 00 and 11, state 1.
// The status byte comes first in answers of three or four bytes and follows 80 and a length byte
// in those of five or six. Any other length, first byte or status word gives 4, except 69 85.
TEST(CtapiDllParse, IccStatusAnswers) {
    struct Case {
        const char* answer;
        int state;
    } cases[] = {
        {"01 90 00", 1},
        {"07 90 00", 1},
        {"03 90 00", 3},
        {"05 90 00", 2},
        {"80 01 05 90 00", 2},
        {"80 02 05 00 90 00", 2},
        {"00 90 00", 0},
        {"69 85", 5},
        {"81 01 05 90 00", 4},
        {"90 00", 4},
        {"05 62 00", 4},
        {"05 00 90 00", 2},  // four bytes: status byte first
        {"", 4},
        {"80 01 05 06 07 90 00", 4},
    };
    for (const auto& c : cases) {
        auto bytes = HexBytes(c.answer);
        EXPECT_EQ(CCtapiDll::ParseIccStatus(bytes.data(), bytes.size()), c.state) << c.answer;
    }
}

// ICC states 1, 2 and 3 all count as card present, while 4, 5 and 6 become card states 2, 3 and 4.
// A CT-API result of -21 means locked by another process and gives ICC state 6; -8 is treated like
// a malformed answer.
TEST_F(CtapiDllTest, CardStateFollowsIccState) {
    struct Case {
        signed char result;
        const char* answer;
        int iccState;
        int cardState;
    } cases[] = {
        {0, "00 90 00", 0, 0}, {0, "01 90 00", 1, 1}, {0, "05 90 00", 2, 1}, {0, "03 90 00", 3, 1},
        {0, "90 00", 4, 2},    {0, "69 85", 5, 3},    {-21, "", 6, 4},       {-8, "", 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fake_.Reset();
        fake_.Data("20 13 01 80 00", c.result, c.answer);
        // Both methods send the same command, so one scripted answer serves the two calls.
        EXPECT_EQ(dll_.GetIccStatus(0), c.iccState);
        EXPECT_EQ(dll_.GetCardState(0), c.cardState);
    }
}

TEST_F(CtapiDllTest, GetAtrWritesIntoTheCallersBuffer) {
    fake_.Data("20 12 02 01 00", 0, "3B 8F 80 01 90 00");
    BYTE answer[32];
    WORD length = sizeof answer;
    // Starts at a value no answer here produces, so the check below proves that GetAtr wrote it.
    WORD sw = 1;
    EXPECT_TRUE(dll_.GetAtr(answer, &length, &sw, 1));
    // The length includes the status word: four bytes of answer to reset plus 90 00.
    EXPECT_EQ(length, 6);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(answer[0], 0x3B);

    fake_.Data("20 12 01 01 00", 0, "62 00");
    // The length is the buffer size going in and was overwritten by the last call, so it has to be
    // set again.
    length = sizeof answer;
    EXPECT_FALSE(dll_.GetAtr(answer, &length, &sw));
    EXPECT_EQ(sw, 0x6200);  // given whenever two bytes came back
    EXPECT_FALSE(dll_.GetAtr(answer, &length, nullptr));

    // Too small a buffer: the library refuses, and no status word is made up.
    fake_.Data("20 12 01 01 00", 0, "3B 8F 80 01 90 00");
    // Four bytes cannot take the six-byte answer. The status word is set to 0, so the 62 00 of the
    // earlier call does not linger.
    length = 4;
    EXPECT_FALSE(dll_.GetAtr(answer, &length, &sw));
    EXPECT_EQ(sw, 0);
}

TEST_F(CtapiDllTest, OutputTextFitsItsCommandBuffer) {
    // An empty command pattern matches whatever is sent.
    fake_.Data("", 0, "00");
    EXPECT_TRUE(dll_.OutputText("Hi"));
    std::string longest(CCtapiDll::kMaxOutputText, 'x');
    EXPECT_TRUE(dll_.OutputText(longest.c_str()));
    std::string tooLong(CCtapiDll::kMaxOutputText + 1, 'x');
    EXPECT_FALSE(dll_.OutputText(tooLong.c_str()));
    auto log = fake_.Log();
    ASSERT_EQ(log.size(), 2u);  // the refused text was never sent
    // Two text bytes make a data length of 4, because 50 and the text's own length are counted
    // too.
    EXPECT_EQ(log[0], "CT_data 1 1 2 20 17 40 00 04 50 02 48 69 /100");
    // The command starts after the 14 characters of "CT_data 1 1 2 ". Seven bytes of header and 93
    // of text fill exactly 100.
    EXPECT_EQ(HexBytes(log[1].substr(14, log[1].find('/') - 14)).size(), 100u);

    // Success is a first answer byte of 0.
    fake_.Data("", 0, "90 00");
    EXPECT_FALSE(dll_.OutputText("Hi"));
    fake_.Force("CT_data", -1);
    EXPECT_FALSE(dll_.OutputText("Hi"));
}

// The values travel as four bytes each, lowest byte first, so 0x12345678 becomes 78 56 34 12. A
// second value of 0 is left out, which shortens the command from eight bytes to four. The log
// shows destination 0x65 in decimal, as 101, and a two-byte answer buffer; a status word of 6A 00
// makes the call FALSE.
TEST_F(CtapiDllTest, CardTrackingSetUpGoesToDestination65) {
    fake_.Data("78 56 34 12", 0, "90 00");
    fake_.Data("01 00 00 00 02 00 00 00", 0, "90 00");
    fake_.Data("00 00 00 00", 0, "6A 00");
    EXPECT_TRUE(dll_.SendCommandToDad65(0x12345678, 0));
    EXPECT_TRUE(dll_.SendCommandToDad65(1, 2));
    EXPECT_FALSE(dll_.SendCommandToDad65(0, 0));
    auto log = fake_.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "CT_data 1 101 2 78 56 34 12 /2");
    EXPECT_EQ(log[1], "CT_data 1 101 2 01 00 00 00 02 00 00 00 /2");
}

TEST_F(CtapiDllTest, UnloadClearsTheBinding) {
    EXPECT_TRUE(dll_.Unload());
    EXPECT_FALSE(dll_.IsLoaded());
    // Nothing is bound any more, so the second release returns 0.
    EXPECT_FALSE(dll_.Unload());
    EXPECT_EQ(dll_.Reset(), -128);
    EXPECT_EQ(dll_.Close(), -128);
    // Loading again on a bound object rebinds.
    ASSERT_TRUE(dll_.Load("fakectapi.dll"));
    ASSERT_TRUE(dll_.Load("fakectapi.dll", TRUE));
    dll_.Init(2, 3);
    // The reader_ name in the log shows that the second Load replaced the CT_ entry points of the
    // first.
    EXPECT_EQ(fake_.Log().back(), "reader_init 2 3");
}

}  // namespace
