// The vendor control codes against a scripted CT-API library: the CT-API pass-through and the
// commands built on it with the destinations a client may not name, the reader escape by model
// class, the secoder notice, and what the reader's log may show of a PIN.
#include "cardsvc/control/pcsc_vendor_ioctrl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/user_identity.h"
#include "platform/client/devices/file_api.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/objects/synch.h"
#include "testing/cardsvc/request_mgr_fixture.h"
#include "testing/eventually.h"

namespace {

using testing_support::Forward;
using V = CPcScVendorIoCtrl;

// Keeps the words sent to the prompt.
class RecordingPrompt : public IPcScPromptLink {
public:
    void SetLastKeyPressed(DWORD word) override { keys.push_back(word); }
    DWORD GetLastKeyPressed() override { return kNoKey; }
    void ResetLastKeyPressed() override {}
    BOOL WaitKeysRelayed(DWORD) override { return TRUE; }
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

TEST_F(VendorIoCtrlTest, ASecoderCommandRefusedByTheTerminalTellsThePromptOnBothRoads) {
    RecordingPrompt prompt;
    context_.SetPromptLink(&prompt);
    context_.m_nModelClass = 2;
    InsertCard();
    ctapi_.Data("20 70 00 00 00", 0, "6D 00");
    ctapi_.Data("20 74 00 00 00", 0, "67 00");
    ctapi_.Data("20 11 00 00", 0, "6D 00");
    ctapi_.Data("20 75 00 00 00", 0, "6D 00");
    // The CT-API pass-through and a transmit with the terminal's address header.
    EXPECT_EQ(Vendor(V::kExecCtapi, "01 02 20 70 00 00 00"), std::string(kOk) + "00 02 01 6D 00 ");
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 01 00 00 00 01 02 20 74 00 00 00")),
              std::string(kOk) + "02 00 00 00 08 00 00 00 67 00 ");
    // No notice for a command of another instruction, on either road.
    Vendor(V::kExecCtapi, "01 02 20 11 00 00");
    Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 01 00 00 00 01 02 20 75 00 00 00"));
    context_.SetPromptLink(nullptr);
    // The notice and its bytes: model class, reader id, the answer.
    EXPECT_EQ(prompt.sent, (std::vector<DWORD>{0xF0200000u, 0xF0200000u}));
    EXPECT_EQ(prompt.sentData, (std::vector<std::string>{"02 02 6D 00 ", "02 02 67 00 "}));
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

// A DECIPHER answers the plaintext: no form of the pass-through logs it; its status word shows.
TEST_F(VendorIoCtrlTest, DecipheredDataNeverReachesTheLog) {
    ctapi_.Data("", 0, "53 45 43 52 45 54 90 00");
    for (const auto& [code, input] : std::vector<std::pair<DWORD, const char*>>{
             {V::kExecCtapi, "00 02 00 2A 80 86 05 81 0A 0B 0C 0D 00"},
             {V::kMctUniversal, "02 00 00 0A 00 2A 80 86 05 81 0A 0B 0C 0D"},
             {V::kMctReaderDirect, "00 2A 80 86 05 81 0A 0B 0C 0D 00"}}) {
        EXPECT_NE(Vendor(code, input).find("53 45 43 52 45 54 90 00"), std::string::npos) << input;
    }
    const std::string text = log_.Text();
    EXPECT_EQ(text.find("53 45 43"), std::string::npos) << text;
    EXPECT_GE(log_.Count("** ** ** ** ** ** 90 00"), 3) << text;
}

// The feature list as hex text: the (tag, code) pairs of the answer.
std::string Features(const std::string& answer) {
    std::string tags;
    CMemBlock bytes(answer.c_str());
    for (DWORD at = 4; at + 6 <= bytes.GetLength(); at += 6) tags += HexLine(bytes.GetData(at), 1);
    return tags;
}

TEST_F(VendorIoCtrlTest, FeatureListByReaderClassAndMask) {
    using registry_values::Root;
    const char* key = CReaderPortMgr::kProductKey;
    CMemBlock info(756);
    info.PadTo(756, 0);
    info.SetAt(13, 0x40);  // the display feature bit 0x4000 of the fourth word
    struct Case {
        const char* name;
        int readerClass;
        const char* idText;
        bool readerInfo;
        long mask;  // -1: no PCSC20_P10
        const char* tags;
    };
    const Case cases[] = {
        {"class 2", 2, "XAVRNPP   V2.01", false, -1, "01 02 03 04 05 08 09 "},
        {"class 3", 3, "XAVRNECV  V3.04", false, -1, "06 07 0A 08 09 "},
        {"class 3 with a display module", 3, "XAVRNECVDSV3.04", false, -1, "06 07 0A 0F 10 11 08 09 "},
        {"a code in the first character does not count", 3, "TRXDS", false, -1, "06 07 0A 08 09 "},
        {"TRX reader info", 3, "XAVRNTRX  V5.02", true, -1, "06 07 0A 20 08 09 "},
        {"class 1", 1, "XAVRNCL1  V1.03", false, -1, "08 09 "},
        {"mask 0x3F: fixed order", 3, "", false, 0x3F, "01 02 03 04 06 05 "},
        {"mask with feature 0x20", 2, "", false, 0x80000100, "09 20 "},
    };
    for (const Case& c : cases) {
        context_.m_nReaderClass = c.readerClass;
        context_.m_sReaderIdText = c.idText;
        context_.m_readerInfo.SetLength(0);
        if (c.readerInfo) context_.m_readerInfo.Append(info);
        if (c.mask >= 0)
            registry_values::WriteDword(Root::Machine, key, "PCSC20_P10", static_cast<DWORD>(c.mask));
        else
            registry_values::DeleteValue(Root::Machine, key, "PCSC20_P10");
        const std::string answer = Vendor(V::kGetFeatureRequest);
        EXPECT_EQ(answer.substr(0, 12), kOk) << c.name;
        EXPECT_EQ(Features(answer), c.tags) << c.name;
    }
    // Each record: tag, 4, the code high byte first.
    registry_values::WriteDword(Root::Machine, key, "PCSC20_P10", 0x20);
    EXPECT_EQ(Vendor(V::kGetFeatureRequest), std::string(kOk) + "06 04 00 31 36 C8 ");
    // The raw list wins.
    registry_values::WriteText(Root::Machine, key, "PCSC20_P10_RAW", "12 04 00 31 36 48");
    EXPECT_EQ(Vendor(V::kGetFeatureRequest), std::string(kOk) + "12 04 00 31 36 48 ");
}

// PIN_VERIFY_STRUCTURE of the format-2 VERIFY, BCD, byte unit at position 1.
constexpr const char* kVerifyStructure =
    "00 00 89 47 04 08 06 00 01 07 04 00 00 00 00 0D 00 00 00 00 20 00 01 08 24 FF FF FF FF FF FF FF";
constexpr const char* kPerformVerification =
    "20 18 01 00 1B 52 0F 02 06 00 20 00 01 08 24 FF FF FF FF FF FF FF 51 02 06 08 53 01 00 54 01 01";

TEST_F(VendorIoCtrlTest, VerifyPinDirectAnswersTheCardsStatusWord) {
    struct Case {
        const char* name;
        const char* reader;  // the reader's answer
        const char* answer;
    };
    const Case cases[] = {
        {"right", "90 00", "00 00 00 00 90 00 "},
        {"wrong", "63 C2", "00 00 00 00 63 C2 "},
        {"cancelled", "64 01", "00 00 00 00 64 01 "},
    };
    for (const Case& c : cases) {
        ctapi_.Reset();
        ctapi_.Data(kPerformVerification, 0, c.reader);
        EXPECT_EQ(Vendor(V::kVerifyPinDirect, kVerifyStructure), c.answer) << c.name;
        ASSERT_EQ(Sent().size(), 1u) << c.name;
        EXPECT_NE(Sent()[0].find(std::string(" 1 2 ") + kPerformVerification), std::string::npos) << Sent()[0];
    }
    // The keypad reports cancel like OK; the cancelled entry leaves the cancel key.
    EXPECT_EQ(Vendor(V::kGetKeyPressed), std::string(kOk) + "1B ");
    // Structures too short or with an APDU outside them; an encoding the reader cannot take.
    ctapi_.Reset();
    EXPECT_EQ(Vendor(V::kVerifyPinDirect, "00 00 89 47 04 08 06 00 01 07 04 00 00 00 00 0D 00 00 00"),
              kInvalidParameter);
    EXPECT_EQ(Vendor(V::kVerifyPinDirect, "00 00 89 47 04 08 06 00 01 07 04 00 00 00 00 0E 00 00 00 00 20 00 01 08 24 "
                                          "FF FF FF FF FF FF FF"),
              kInvalidParameter);
    EXPECT_EQ(Vendor(V::kVerifyPinDirect, "00 00 80 47 04 08 06 00 01 07 04 00 00 00 00 05 00 00 00 00 20 00 01 00"),
              "BB 00 00 C0 ");
    EXPECT_EQ(Vendor(V::kModifyPinDirect, "00 00 82 00 00 00 08 08 04 03 00 01 07 04 00 01 02 00 00 00 06 00 00 00 "
                                          "00 24 00 81 10"),
              kInvalidParameter);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(VendorIoCtrlTest, StartAndFinishRunOnePinEntryAtATime) {
    // The dialog setting counts as sent until an application asks for it again: the first START's
    // command has no dialog tag.
    ctapi_.Data(kPerformVerification, 0, "90 00");
    // FINISH with nothing started.
    EXPECT_EQ(Vendor(V::kVerifyPinFinish), "84 01 00 C0 ");
    // The entry waits for the CT lock the test holds: a second START is refused meanwhile.
    ASSERT_TRUE(ctApi_.Lock());
    EXPECT_EQ(Vendor(V::kVerifyPinStart, kVerifyStructure), kOk);
    EXPECT_EQ(Vendor(V::kVerifyPinStart, kVerifyStructure), "84 01 00 C0 ");
    EXPECT_EQ(Vendor(V::kModifyPinStart, "00 00 82 00 00 00 08 08 04 03 00 01 07 04 00 01 02 00 00 00 05 00 00 00 "
                                         "00 24 00 81 00"),
              "84 01 00 C0 ");
    // FINISH called early waits for the entry to end.
    std::string finished;
    std::thread finish([this, &finished] { finished = Vendor(V::kVerifyPinFinish); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctApi_.Unlock();
    finish.join();
    EXPECT_EQ(finished, std::string(kOk) + "90 00 ");
    // Finished: back to idle.
    EXPECT_EQ(Vendor(V::kVerifyPinFinish), "84 01 00 C0 ");
    // Asked for again, the dialog tag goes with the next started command only.
    ctapi_.Data("", 0, "90 00");
    EXPECT_EQ(Vendor(V::kSetPvMvDlg, "00"), kOk);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Vendor(V::kVerifyPinStart, kVerifyStructure), kOk);
        EXPECT_EQ(Vendor(V::kVerifyPinFinish), std::string(kOk) + "90 00 ");
    }
    const std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find(std::string(" 1 2 ") + kPerformVerification), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find(" 1 2 20 18 01 00 1F F0 02 00 00 52 0F"), std::string::npos) << sent[1];
    EXPECT_EQ(sent[2].find("F0 02"), std::string::npos) << sent[2];
}

TEST_F(VendorIoCtrlTest, AStartedEntryEndedByTheTerminalLeavesCancelOrError) {
    RecordingPrompt prompt;
    context_.SetPromptLink(&prompt);
    // Cancelled on the keypad, then a CT-API failure, then a card's answer (no key).
    ctapi_.Data("", 0, "64 01");
    EXPECT_EQ(Vendor(V::kVerifyPinStart, kVerifyStructure), kOk);
    EXPECT_EQ(Vendor(V::kVerifyPinFinish), std::string(kOk) + "64 01 ");
    ctapi_.Force("CT_data", -1);
    EXPECT_EQ(Vendor(V::kVerifyPinStart, kVerifyStructure), kOk);
    EXPECT_EQ(Vendor(V::kVerifyPinFinish), kOk);
    context_.SetPromptLink(nullptr);
    EXPECT_EQ(prompt.keys, (std::vector<DWORD>{0x10100001, 0x101000FE}));
}

// A log channel that holds the thread writing one line until the test lets it go on; every other
// line is written at once.
class GatedLog : public testing_support::RecordingDebugOutput {
public:
    explicit GatedLog(std::string line) : line_(std::move(line)) {}
    void Write(const char* text, BOOL newline) override {
        if (line_ == text) {
            std::unique_lock lock(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        }
        RecordingDebugOutput::Write(text, newline);
    }
    bool WaitHeld() {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void Open() {
        std::lock_guard lock(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::string line_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

TEST_F(VendorIoCtrlTest, KeyWordsRelayedLateNeverReplaceTheKeyThatEndedADirectEntry) {
    // The reader's key pipe with the prompt manager's relay on it. The relay is held on the entry's
    // first word while the keypad's words wait behind it: a digit, then the FUNC key, which the
    // keypad reports as OK for cancel too.
    const std::string name = platform::UserPipeName(platform::CurrentUserId(), "vendor_test_keys");
    const HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096,
                                           4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    context_.m_hKeyPipe = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(context_.m_hKeyPipe, INVALID_HANDLE_VALUE);
    ConnectNamedPipe(server, nullptr);
    GatedLog gated("SSM: KeyPressed <20010000>");
    context_.m_pDebug = &gated;
    context_.m_pUiMgr = std::make_unique<CPcScReaderUiMgr>();
    context_.m_pUiMgr->Start(&context_);
    struct Restore {
        testing_support::RequestMgrFixture& f;
        GatedLog& gate;
        HANDLE server;
        ~Restore() {
            gate.Open();
            f.context_.m_pUiMgr.reset();
            f.context_.m_pDebug = &f.log_;
            CloseHandle(server);
        }
    } restore{*this, gated, server};
    for (DWORD word : {0x20010000u, 0x10100000u, 0x10100002u}) {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(server, &word, 4, &written, nullptr));
    }
    ASSERT_TRUE(gated.WaitHeld());

    // The entry ends cancelled while those words still wait; then the relay goes on.
    ctapi_.Data("", 0, "64 01");
    auto direct = std::async(std::launch::async, [&] { return Vendor(V::kVerifyPinDirect, kVerifyStructure); });
    ASSERT_TRUE(testing_support::Eventually([&] { return !Sent().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gated.Open();
    EXPECT_EQ(direct.get(), std::string(kOk) + "64 01 ");
    ASSERT_TRUE(testing_support::Eventually([&] { return gated.Count("SSM: KeyPressed <10100002>") == 1; }));
    EXPECT_EQ(Vendor(V::kGetKeyPressed), std::string(kOk) + "1B ") << gated.Text();
}

TEST_F(VendorIoCtrlTest, KeysDisplayAndProperties) {
    // The last key word as one byte.
    const std::pair<DWORD, const char*> keys[] = {{0x10100000, "2B "}, {0x10100001, "1B "}, {0x10100002, "0D "},
                                                  {0x10100003, "0A "}, {0x101000FE, "40 "}, {0x10100005, "00 "}};
    for (auto [word, key] : keys) {
        context_.PromptLink().SetLastKeyPressed(word);
        EXPECT_EQ(Vendor(V::kGetKeyPressed), std::string(kOk) + key) << std::hex << word;
    }
    // GET_KEY and WRITE_DISPLAY go to the card address.
    ctapi_.Data("FF C2 01 10 01 05 00", 0, "0D 90 00");
    EXPECT_EQ(Vendor(V::kGetKey, "05"), std::string(kOk) + "0D ");
    ctapi_.Data("FF C2 01 10 01 06 00", 0, "64 00");
    EXPECT_EQ(Vendor(V::kGetKey, "06"), kInvalidDeviceRequest);
    ctapi_.Data("FF C2 01 0F 02 48 49", 0, "90 00");
    EXPECT_EQ(Vendor(V::kWriteDisplay, "48 49"), kOk);
    ctapi_.Data("FF C2 01 0F 01 48", 0, "6A 80");
    EXPECT_EQ(Vendor(V::kWriteDisplay, "48"), kInvalidDeviceRequest);
    const std::vector<std::string> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.back().find(" 0 2 FF C2"), std::string::npos) << sent.back();
    // PIN properties: a 2 x 16 display for classes 2, 3 and 6.
    for (auto [modelClass, answer] : {std::pair{2, "10 02 07 01 "}, std::pair{6, "10 02 07 01 "},
                                      std::pair{1, "00 00 07 01 "}}) {
        context_.m_nModelClass = modelClass;
        EXPECT_EQ(Vendor(V::kIfdPinProperties), std::string(kOk) + answer) << modelClass;
    }
    EXPECT_EQ(Vendor(V::kIfdDisplayProperties), std::string(kOk) + "10 00 02 00 ");
    // System information: the four records in order.
    const std::string info = Vendor(V::kSysInfo, "00");
    EXPECT_EQ(info.substr(0, 24), std::string(kOk) + "10 01 10 11 ");
    EXPECT_NE(info.find(HexLine(reinterpret_cast<const BYTE*>("; SP="), 5)), std::string::npos) << info;
    EXPECT_NE(info.find(" 12 02 "), std::string::npos);
    EXPECT_NE(info.find(" 20 04 "), std::string::npos);
}

}  // namespace
