// The vendor control codes against a scripted CT-API library: the CT-API pass-through and the
// commands built on it with the destinations a client may not name, the reader escape by model
// class, the secoder notice, and what the reader's log may show of a PIN.
#include "cardsvc/pcsc_vendor_ioctrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cardsvc/request_mgr_fixture.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"

namespace {

using testing_support::Forward;
using V = CPcScVendorIoCtrl;

// Keeps the words sent to the prompt.
class RecordingPrompt : public IPcScPromptLink {
public:
    void SetLastKeyPressed(DWORD word) override { keys.push_back(word); }
    DWORD GetLastKeyPressed() override { return kNoKey; }
    void ResetLastKeyPressed() override {}
    BOOL SendKeyEvent(DWORD word, const CMemBlock& data) override {
        sent.push_back(word);
        sentData.push_back(HexLine(data));
        return TRUE;
    }
    std::vector<DWORD> keys, sent;
    std::vector<std::string> sentData;
};

class VendorIoCtrlTest : public testing_support::RequestMgrFixture {
protected:
    // A vendor code through the request manager's vendor range; the answer as hex text.
    std::string Vendor(DWORD code, const std::string& inputHex = "") { return Ask(Forward(code, inputHex)); }
};

constexpr const char* kOk = "00 00 00 00 ";
constexpr const char* kInvalidDeviceRequest = "10 00 00 C0 ";
constexpr const char* kInvalidParameter = "0D 00 00 C0 ";

TEST_F(VendorIoCtrlTest, ExecCtapiPassesTheCommandAndAnswersResultAddressesAndAnswer) {
    ctapi_.Data("20 13 00 46 00", 0, "58 41 56 52 4E 90 00");
    // Result 0, destination and source after the call (the terminal answered), the answer.
    EXPECT_EQ(Vendor(V::kExecCtapi, "01 02 20 13 00 46 00"), std::string(kOk) + "00 02 01 58 41 56 52 4E 90 00 ");
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_NE(Sent()[0].find(" 1 2 20 13 00 46 00"), std::string::npos) << Sent()[0];
    // A CT-API error is the caller's to read in the result byte; the request itself succeeds.
    ctapi_.Data("20 11 00 00", -8, "");
    EXPECT_EQ(Vendor(V::kExecCtapi, "01 02 20 11 00 00"), std::string(kOk) + "F8 02 01 ");

    // Too short, and the destinations that are the service's own: refused, nothing sent.
    struct Case {
        DWORD code;
        const char* input;
        const char* status;
    };
    const Case refused[] = {
        {V::kExecCtapi, "01 02", kInvalidDeviceRequest},
        {V::kExecCtapi, "", kInvalidDeviceRequest},
        {V::kExecCtapi, "65 02 20 13 00 46 00", kInvalidParameter},   // card events (101)
        {V::kExecCtapi, "0E 02 E2 C1 00", kInvalidParameter},         // S-block address (14)
        {V::kMctUniversal, "02 65 00 05 20 13 00 46 00", kInvalidParameter},
        {V::kMctUniversal, "02 0E 00 03 E2 C1 00", kInvalidParameter},
        {V::kMctUniversal, "02 01 00", kInvalidDeviceRequest},
    };
    for (const Case& c : refused) {
        ctapi_.Reset();
        EXPECT_EQ(Vendor(c.code, c.input), c.status) << c.input;
        EXPECT_TRUE(Sent().empty()) << c.input;
    }
}

TEST_F(VendorIoCtrlTest, TerminalCommandsAndAddressedCommandsAnswerInTheirOwnShape) {
    ctapi_.Data("20 13 00 46 00", 0, "58 41 90 00");
    // MCT_READERDIRECT and the compatible I/O: the answer alone.
    EXPECT_EQ(Vendor(V::kMctReaderDirect, "20 13 00 46 00"), std::string(kOk) + "58 41 90 00 ");
    EXPECT_EQ(Vendor(V::kCompatIo, "20 13 00 46 00"), std::string(kOk) + "58 41 90 00 ");
    // MCT_UNIVERSAL (source, destination, length, command): source and destination after the
    // call, the answer's length low byte first, the answer.
    EXPECT_EQ(Vendor(V::kMctUniversal, "02 01 05 00 20 13 00 46 00"),
              std::string(kOk) + "01 02 04 00 58 41 90 00 ");
    // A terminal command without bytes is too short for the pass-through.
    EXPECT_EQ(Vendor(V::kMctReaderDirect), kInvalidDeviceRequest);
    // Echo and the dialog setting.
    EXPECT_EQ(Vendor(V::kEcho, "01 02 03"), std::string(kOk) + "01 02 03 ");
    EXPECT_EQ(Vendor(V::kSetPvMvDlg, "01"), kOk);
    EXPECT_EQ(Vendor(V::kSetPvMvDlg, "01 00"), kInvalidParameter);
    // Shorter than a control code: nothing is done.
    CMemBlock shortRequest("55 00 00 00 74 30 31");
    EXPECT_EQ(Ask(shortRequest), kInvalidParameter);
}

TEST_F(VendorIoCtrlTest, ReaderEscapeReachesOnlyTrxPlatformReaders) {
    // Another model class: refused without a word to the reader; unknown codes take the escape.
    context_.m_nModelClass = 2;
    EXPECT_EQ(Vendor(0x313200, "AA"), kInvalidDeviceRequest);
    EXPECT_TRUE(Sent().empty());

    context_.m_nModelClass = 6;
    // The escape's frame: code and block size, low byte first, then the input; the reader's answer
    // is its status (low byte first) and the output.
    ctapi_.Data("FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 31 00 FF", 0, "00 00 00 00 00 00 00 00 01 90 00");
    EXPECT_EQ(Vendor(V::kReaderOptions, "01 00 00 01 31 00 FF"), std::string(kOk) + "00 00 00 00 01 90 00 ");
    ctapi_.Data("FF 80 04 00 04 00 32 31 00 04 20 00 00 AA", 0, "BB 00 00 C0");
    EXPECT_EQ(Vendor(0x313200, "AA"), "BB 00 00 C0 ");
    // An answer too short for a status.
    ctapi_.Data("FF 80 04 00 04 00 32 31 00 04 20 00 00 AB", 0, "90 00");
    EXPECT_EQ(Vendor(0x313200, "AB"), kInvalidDeviceRequest);
    // Forwarding value 2 hands even the pass-through to the reader.
    registry_values::WriteDword(registry_values::Root::Machine, CReaderPortMgr::kProductKey,
                                "PCSC20P10VintaAForwarding", 2);
    ctapi_.Reset();
    ctapi_.Data("", 0, "00 00 00 00");
    Vendor(V::kExecCtapi, "01 02 20 13 00 46 00");
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_NE(Sent()[0].find("FF 80 04 00 04 74 30 31 00"), std::string::npos) << Sent()[0];
}

TEST_F(VendorIoCtrlTest, ASecoderCommandRefusedByTheTerminalTellsThePrompt) {
    RecordingPrompt prompt;
    context_.SetPromptLink(&prompt);
    context_.m_nModelClass = 2;
    ctapi_.Data("20 70 00 00 00", 0, "6D 00");
    ctapi_.Data("20 11 00 00", 0, "6D 00");
    EXPECT_EQ(Vendor(V::kExecCtapi, "01 02 20 70 00 00 00"), std::string(kOk) + "00 02 01 6D 00 ");
    // Not a secoder command: no notice.
    Vendor(V::kExecCtapi, "01 02 20 11 00 00");
    context_.SetPromptLink(nullptr);
    // The word names the four bytes that follow it: model class, reader id, the answer.
    ASSERT_EQ(prompt.sent.size(), 1u);
    EXPECT_EQ(prompt.sent[0], 0xF0208004u);
    EXPECT_EQ(prompt.sentData[0], "02 02 6D 00 ");
}

TEST_F(VendorIoCtrlTest, PinDataNeverReachesTheLog) {
    ctapi_.Data("", 0, "90 00");
    // A VERIFY to the card with its PIN, through the pass-through and through MCT_UNIVERSAL.
    Vendor(V::kExecCtapi, "00 02 00 20 00 81 06 31 32 33 34 35 36");
    Vendor(V::kMctUniversal, "02 00 00 0B 00 20 00 81 06 31 32 33 34 35 36");
    Vendor(V::kMctReaderDirect, "00 24 00 81 06 31 32 33 34 35 36");
    const std::string text = log_.Text();
    EXPECT_NE(text.find("RQMGR: Exec CTAPI Request"), std::string::npos);
    EXPECT_EQ(text.find("31 32 33"), std::string::npos) << text;
}

}  // namespace
