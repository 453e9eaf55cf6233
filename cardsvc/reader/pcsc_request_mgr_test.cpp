// The request manager and the attributes against a scripted CT-API library: power with the ATR's
// evaluation, transmit with its address header and the destinations a client may not name, the
// attributes and the protection code, and what the reader's log may show of a PIN.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/reader/pcsc_card_status_mgr.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/threads/pcsc_main_thread.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "platform/base/current_ids.h"
#include "platform/scard/smartcard_ioctl.h"
#include "testing/cardsvc/request_mgr_fixture.h"

namespace {

using registry_values::Root;
using RequestMgrTest = testing_support::RequestMgrFixture;
using testing_support::Forward;

constexpr const char* kRequestIcc = "20 12 01 01 03 80 01 00 00";
constexpr const char* kOk = "00 00 00 00 ";

TEST_F(RequestMgrTest, PowerEvaluatesTheAnswerToResetAndMapsMemoryCards) {
    struct Case {
        const char* atr;
        DWORD mapAtr;
        const char* answer;  // after the status
        DWORD state;
        DWORD protocol;
    };
    const Case cases[] = {
        // ISO, no interface bytes: T=0, negotiable.
        {"3B 00", 1, "3B 00 ", 5, 1},
        // ISO with TD1 = T=1 and TA2 (specific mode).
        {"3B 90 11 91 01", 1, "3B 90 11 91 01 ", 6, 2},
        // A 3-wire memory card, mapped: the storage-card ATR with its check byte, negotiable.
        {"92 23 10 91", 1, "3B 8F 80 01 80 4F 0C A0 00 00 03 06 0F 00 00 00 00 00 00 67 ", 5, 2},
        // The same unmapped: its own ATR, specific.
        {"92 23 10 91", 0, "92 23 10 91 ", 6, 2},
        // A 2-wire card, mapped.
        {"A2 13 10 91", 1, "3B 8F 80 01 80 4F 0C A0 00 00 03 06 10 00 00 00 00 00 00 78 ", 6, 2},
    };
    InsertCard();
    for (const Case& c : cases) {
        registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "MapAtr", c.mapAtr);
        ctapi_.Data(kRequestIcc, 0, std::string(c.atr) + " 90 00");
        EXPECT_EQ(Power(1), kOk + std::string(c.answer)) << c.atr;
        EXPECT_EQ(context_.m_nPcScCardState.load(), c.state) << c.atr;
        EXPECT_EQ(context_.m_nActiveProtocol.load(), c.protocol) << c.atr;
    }
    // No card: no ATR, state absent.
    context_.m_evCardInserted->Reset();
    EXPECT_EQ(Power(1), "78 01 00 C0 ");
    EXPECT_EQ(context_.m_nPcScCardState.load(), 1u);
}

TEST_F(RequestMgrTest, TransmitTakesTheAddressHeaderButRefusesTheServicesOwnDestinations) {
    InsertCard();
    ctapi_.Data("00 A4 00 0C 02 2F 02", 0, "90 00");
    // Status, I/O header, the card's answer.
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 00 A4 00 0C 02 2F 02")),
              "00 00 00 00 02 00 00 00 08 00 00 00 90 00 ");
    // A header naming the terminal from the host.
    ctapi_.Reset();
    ctapi_.Data("", 0, "90 00");
    Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 01 00 00 00 01 02 20 13 00 46 00"));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_NE(Sent()[0].find(" 1 2 20 13 00 46 00"), std::string::npos) << Sent()[0];
    // Card events and the link's S-block address are never a client's to reach; nothing is sent.
    for (const char* header : {"00 00 00 00 65 02", "01 00 00 00 0E 02"}) {
        ctapi_.Reset();
        ctapi_.Data("", 0, "90 00");
        EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT,
                              "02 00 00 00 08 00 00 00 " + std::string(header) + " 01 02 03 04")),
                  "0D 00 00 C0 ")
            << header;
        EXPECT_TRUE(Sent().empty()) << header;
    }
    // Too short for its I/O header: refused, not a success without data.
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00")), "0D 00 00 C0 ");
}

// A card swapped while commands flow: the request that meets no card says so ("no card", which the
// resource manager takes as the card gone), and no failed exchange ever marks a card present, or
// passes the reader's own status off as the card's answer.
TEST_F(RequestMgrTest, AFailedTransmitNeverMakesACardAndTheReadersStatusIsNoAnswerOfTheCard) {
    const std::string transmit = "02 00 00 00 08 00 00 00 ";
    context_.m_nPcScCardState = 1;
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, transmit + "00 B0 00 00 00")), "78 01 00 C0 ");
    EXPECT_EQ(context_.m_nPcScCardState.load(), 1u);
    EXPECT_TRUE(Sent().empty());
    // A state left "present" from before while the card events say none is reported as no card.
    context_.m_nPcScCardState = 3;
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_GET_STATE)), "00 00 00 00 01 00 00 00 ");

    InsertCard();
    ctapi_.Force("Source", 1);
    struct Case {
        const char* command;  // after the I/O header
        const char* reply;    // the terminal's
        DWORD before;         // the card state
        const char* answer;   // to the caller
        DWORD after;
        bool cardReported;    // the card events still say "card"
    };
    const Case cases[] = {
        // Not activated though powered here: another card, the one powered is reported gone.
        {"00 B0 00 00 00", "64 A2", 6, "78 01 00 C0 02 00 00 00 08 00 00 00 ", 1, false},
        {"00 B0 00 00 00", "64 A2", 3, "84 01 00 C0 02 00 00 00 08 00 00 00 ", 3, true},  // not powered
        {"00 B0 00 00 00", "64 A1", 6, "78 01 00 C0 02 00 00 00 08 00 00 00 ", 1, true},  // no card
        {"00 B0 00 00 00", "64 00", 6, "B5 00 00 C0 02 00 00 00 08 00 00 00 ", 3, true},  // card silent
        {"00 B0 00 00 00", "6F 00", 6, "86 01 00 C0 02 00 00 00 08 00 00 00 ", 3, true},
        // The reader's own class and commands addressed to the reader keep its answer.
        {"20 70 00 00 00", "6D 00", 6, "00 00 00 00 02 00 00 00 08 00 00 00 6D 00 ", 6, true},
        {"01 00 00 00 01 02 20 13 01 80 00", "64 A2", 6, "00 00 00 00 02 00 00 00 08 00 00 00 64 A2 ", 6, true},
    };
    for (const Case& c : cases) {
        InsertCard();
        context_.m_evCardReleased->Reset();
        ctapi_.Data("", 0, c.reply);
        context_.m_nPcScCardState = c.before;
        EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, transmit + c.command)), c.answer) << c.command << c.reply;
        EXPECT_EQ(context_.m_nPcScCardState.load(), c.after) << c.command << c.reply;
        EXPECT_EQ(context_.m_evCardInserted->Wait(0) == 1, c.cardReported) << c.command << c.reply;
        EXPECT_EQ(context_.m_evCardReleased->Wait(0) == 1, !c.cardReported) << c.command << c.reply;
    }
}

TEST_F(RequestMgrTest, ControlCodesTheServiceDoesNotServeAndShortRequests) {
    struct Case {
        CMemBlock request;
        const char* answer;
    };
    const Case cases[] = {
        {Forward(scard::IOCTL_SMARTCARD_EJECT), "BB 00 00 C0 "},
        {Forward(scard::IOCTL_SMARTCARD_IS_PRESENT), "0D 00 00 C0 "},
        {Forward(0x313200, "01 02 00"), "10 00 00 C0 "},  // a vendor escape on a reader outside the TRX platform
        {Forward(0x310FF0), "0D 00 00 C0 "},
        {Forward(scard::IOCTL_SMARTCARD_SET_PROTOCOL, "02 00 00"), "0D 00 00 C0 "},  // 11 bytes
        {CMemBlock("55 00 00 00 04"), "0D 00 00 C0 "},
        // State needs no input.
        {Forward(scard::IOCTL_SMARTCARD_GET_STATE), "00 00 00 00 01 00 00 00 "},
    };
    for (const Case& c : cases) {
        CMemBlock request = c.request;
        EXPECT_EQ(Ask(request), c.answer) << HexLine(c.request);
    }
}

TEST_F(RequestMgrTest, AttributesFromTheContextAndTheCardsState) {
    context_.m_firmwareVersion.bytes[0] = 1;
    context_.m_firmwareVersion.bytes[1] = 2;
    context_.m_firmwareVersion.bytes[2] = 3;
    context_.m_firmwareVersion.bytes[3] = 4;
    EXPECT_EQ(Attribute(0x10100), "00 00 00 00 56 41 52 4E 4F 58 ");
    EXPECT_EQ(Attribute(0x10102), "00 00 00 00 04 03 02 01 ");
    EXPECT_EQ(Attribute(0x7FFF0001), "00 00 00 00 34 00 00 00 ");
    // No card: card attributes fail, presence is a single zero byte.
    EXPECT_EQ(Attribute(0x80203), "78 01 00 C0 ");
    EXPECT_EQ(Attribute(0x90300), "00 00 00 00 00 ");
    EXPECT_EQ(Attribute(0x10103), "BB 00 00 C0 ");
    // Present, not powered.
    InsertCard();
    context_.m_nPcScCardState = 3;
    EXPECT_EQ(Attribute(0x80203), "84 01 00 C0 ");
    ctapi_.Data(kRequestIcc, 0, "3B 00 90 00");
    Power(1);
    EXPECT_EQ(Attribute(0x80203), "00 00 00 00 74 01 00 00 ");
    EXPECT_EQ(Attribute(0x80201), "00 00 00 00 00 00 00 00 ");  // negotiable: no protocol yet
    EXPECT_EQ(Attribute(0x90300), "00 00 00 00 02 ");
    EXPECT_EQ(Attribute(0x7A000), "BB 00 00 C0 ");
    // A request of 16 bytes is refused whatever it asks.
    CMemBlock longer = Forward(scard::IOCTL_SMARTCARD_GET_ATTRIBUTE, "00 01 01 00 00 00 00 00");
    EXPECT_EQ(Ask(longer), "BB 00 00 C0 ");

    EXPECT_EQ(Attribute(0x7FFF0002), "00 00 00 00 00 00 00 00 ");
    // The reader's configuration key exists once the reader was seen.
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetReaderKey(2), "PCSC_Connected", 0);
    EXPECT_EQ(SetAttribute(0x7FFF0002, "01 00 00 00"), kOk);
    EXPECT_EQ(Attribute(0x7FFF0002), "00 00 00 00 01 00 00 00 ");
    EXPECT_EQ(registry_values::GetDword(Root::Machine, CReaderPortMgr::GetReaderKey(2), "PCSC_Connected", 0), 1u);
}

TEST_F(RequestMgrTest, ADeferredPowerDownLeavesTheCardPoweredUntilTheNextStateRequest) {
    InsertCard();
    EXPECT_EQ(SetAttribute(0x7BA00, "00 00 00 00"), "BB 00 00 C0 ");  // 16 bytes: refused
    EXPECT_EQ(SetAttribute(0x7BA00), kOk);
    ctapi_.Reset();
    ctapi_.Data("", 0, "90 00");
    EXPECT_EQ(Power(0), kOk);
    EXPECT_TRUE(Sent().empty());
    Ask(Forward(scard::IOCTL_SMARTCARD_GET_STATE));
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_NE(Sent()[0].find("20 15"), std::string::npos) << Sent()[0];
}

TEST_F(RequestMgrTest, TheProtectionCodeResetsTheCardForAnyOtherUseAndIsNeverLogged) {
    InsertCard();
    const std::string code = "C0 DE C0 DE C0 DE C0 DE 11 22 33 44 55 66 77 88";
    EXPECT_EQ(SetAttribute(0x7BA02), "BB 00 00 C0 ");               // no code
    EXPECT_EQ(SetAttribute(0x7BA02, "C0 DE C0 DE"), "BB 00 00 C0 ");  // 16 bytes
    EXPECT_EQ(SetAttribute(0x7BA02, code), kOk);
    // A wrong code resets the card and forgets the stored one: the right one fails afterwards.
    const DWORD before = context_.m_nActivationId;
    EXPECT_EQ(SetAttribute(0x7BA03, "00 DE C0 DE C0 DE C0 DE 11 22 33 44 55 66 77 88"), kOk);
    EXPECT_GT(context_.m_nActivationId.load(), before);
    EXPECT_FALSE(ctApi_.VerifyAuthCode(CMemBlock(code.c_str()), CPcScCtApiDll::kReaderAttributeUser));
    // Set again: the first command to the card resets it first.
    EXPECT_EQ(SetAttribute(0x7BA02, code), kOk);
    ctapi_.Reset();
    ctapi_.Data("", 0, "90 00");
    Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 00 B0 00 00 00"));
    ASSERT_GE(Sent().size(), 2u);
    EXPECT_NE(Sent()[0].find("20 10"), std::string::npos) << Sent()[0];
    EXPECT_EQ(log_.Text().find("C0 DE C0 DE"), std::string::npos);
}

// A code belongs to whoever set it: through the reader's attribute (whose users the resource manager
// tells apart) or a user of the COM object. Another's set or verify, right or wrong, changes neither
// the code nor the card.
TEST_F(RequestMgrTest, TheProtectionCodeIsTheSettersAndAnotherCanNeitherUseNorWipeIt) {
    InsertCard();
    const std::string code = "C0 DE C0 DE C0 DE C0 DE 11 22 33 44 55 66 77 88";
    const std::string wrong = "FF FF FF FF";
    constexpr DWORD kComUser = 1000;
    constexpr DWORD kOtherComUser = 1001;
    const DWORD attribute = CPcScCtApiDll::kReaderAttributeUser;
    struct Case {
        const char* what;
        DWORD owner;
        std::vector<DWORD> others;
    };
    const Case cases[] = {
        {"a code set through the attribute", attribute, {kComUser}},
        {"a code set through the COM object", kComUser, {kOtherComUser, attribute}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(ctApi_.SetAuthCode(CMemBlock(code.c_str()), c.owner)) << c.what;
        const DWORD before = context_.m_nActivationId;
        for (DWORD other : c.others) {
            EXPECT_FALSE(ctApi_.VerifyAuthCode(CMemBlock(wrong.c_str()), other)) << c.what;
            EXPECT_FALSE(ctApi_.VerifyAuthCode(CMemBlock(code.c_str()), other)) << c.what << ": even the right code";
            EXPECT_FALSE(ctApi_.SetAuthCode(CMemBlock(wrong.c_str()), other)) << c.what;
        }
        if (c.owner == kComUser) {
            // Through the attribute the refusal is told (access denied), not answered as done.
            const std::string denied = "22 00 00 C0 ";
            EXPECT_EQ(SetAttribute(0x7BA03, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"), denied) << c.what;
            EXPECT_EQ(SetAttribute(0x7BA03, code), denied) << c.what << ": even the right code";
            EXPECT_EQ(SetAttribute(0x7BA02, "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"), denied) << c.what;
        }
        EXPECT_EQ(context_.m_nActivationId.load(), before) << c.what << ": the card was not reset";
        EXPECT_TRUE(ctApi_.VerifyAuthCode(CMemBlock(code.c_str()), c.owner)) << c.what << ": the owner's code stands";
    }
}

// A CT-API client that holds the reader (bound as the COM object binds one): the smart-card
// subsystem's requests, whoever made them, find no card (power, protocol, transmit, the card's
// activation id and protection code) or a busy reader (the vendor codes that talk to it); none reaches
// the reader, and the client's code and activation id stand. Once it lets go they reach it again.
TEST_F(RequestMgrTest, NoRequestReachesTheReaderWhileACtApiClientHoldsIt) {
    InsertCard();
    const std::string code = "C0 DE C0 DE C0 DE C0 DE 11 22 33 44 55 66 77 88";
    constexpr DWORD kHolder = 1000;
    ASSERT_TRUE(ctApi_.SetAuthCode(CMemBlock(code.c_str()), kHolder));
    ASSERT_TRUE(context_.BindCtApiClient(GetCurrentProcessId(), kHolder, 1, "holder"));
    const DWORD activation = context_.m_nActivationId;
    ctapi_.Reset();
    ctapi_.Data("", 0, "90 00");
    const std::string noCard = "78 01 00 C0 ";
    const std::string busy = "B5 00 00 C0 ";
    const std::string transmit = "02 00 00 00 08 00 00 00 00 B0 00 00 08";
    struct Case {
        const char* what;
        CMemBlock request;
        std::string answer;
    };
    const Case cases[] = {
        {"cold power-up", Forward(scard::IOCTL_SMARTCARD_POWER, "01 00 00 00"), noCard},
        {"warm reset", Forward(scard::IOCTL_SMARTCARD_POWER, "02 00 00 00"), noCard},
        {"protocol", Forward(scard::IOCTL_SMARTCARD_SET_PROTOCOL, "02 00 00 00"), noCard},
        {"transmit", Forward(scard::IOCTL_SMARTCARD_TRANSMIT, transmit), noCard},
        {"CT-API pass-through", Forward(0x313074, "00 02 00 B0 00 00 08"), busy},
        {"reader escape", Forward(0x313000, "01 02"), busy},
        {"activation id", Forward(scard::IOCTL_SMARTCARD_SET_ATTRIBUTE, "01 BA 07 00"), noCard},
        {"protection code", Forward(scard::IOCTL_SMARTCARD_SET_ATTRIBUTE, "02 BA 07 00 " + code), noCard},
        {"state", Forward(scard::IOCTL_SMARTCARD_GET_STATE), kOk + std::string("01 00 00 00 ")},
    };
    context_.m_nModelClass = 6;  // readers that take the escape
    for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.answer) << c.what;
    EXPECT_TRUE(Sent().empty()) << ctapi_.LogText();
    EXPECT_EQ(context_.m_nActivationId.load(), activation);

    context_.UnbindCtApiClient(GetCurrentProcessId());
    EXPECT_EQ(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, transmit)).substr(0, 18), kOk + std::string("02 00 "));
    EXPECT_FALSE(Sent().empty());
}

// The card-status worker's look while a CT-API client holds the reader: the card is reported
// removed to the smart-card subsystem without a command to it, its activation id and the client's
// protection code stay; when the hold ends it is reported inserted, a new card (new activation id).
TEST_F(RequestMgrTest, ACardACtApiClientHoldsIsReportedRemovedUntouchedAndComesBackAsANewCard) {
    ctapi_.Data("20 13 01 80 00", 0, "80 01 05 90 00");  // a card, activated
    CPcScCardStatusMgr::CheckCard(&context_);
    ASSERT_EQ(CPcScCardStatusMgr::IsCardAbsent(&context_), 0);
    constexpr DWORD kHolder = 1000;
    const std::string code = "C0 DE C0 DE C0 DE C0 DE 11 22 33 44 55 66 77 88";
    ASSERT_TRUE(context_.BindCtApiClient(GetCurrentProcessId(), kHolder, 1, "holder"));
    ASSERT_TRUE(ctApi_.SetAuthCode(CMemBlock(code.c_str()), kHolder));
    const DWORD activation = context_.m_nActivationId;
    ctapi_.Reset();
    ctapi_.Data("20 13 01 80 00", 0, "80 01 05 90 00");
    CPcScCardStatusMgr::CheckCard(&context_);
    EXPECT_EQ(CPcScCardStatusMgr::IsCardAbsent(&context_), 1);
    EXPECT_EQ(context_.m_nPcScCardState.load(), 1u);
    EXPECT_EQ(context_.m_nActivationId.load(), activation);
    for (const std::string& sent : Sent()) EXPECT_NE(sent.find("20 13 01 80"), std::string::npos) << sent;

    context_.UnbindCtApiClient(GetCurrentProcessId());
    CPcScCardStatusMgr::CheckCard(&context_);
    EXPECT_EQ(CPcScCardStatusMgr::IsCardAbsent(&context_), 0);
    EXPECT_GT(context_.m_nActivationId.load(), activation);
    EXPECT_FALSE(ctApi_.VerifyAuthCode(CMemBlock(code.c_str()), kHolder)) << "a new card has no code";
}

TEST_F(RequestMgrTest, PinBlocksNeverReachTheLog) {
    InsertCard();
    Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 00 20 00 81 06 31 32 33 34 35 36"));
    Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT,
                "02 00 00 00 08 00 00 00 00 00 00 00 00 02 00 24 00 81 06 31 32 33 34 35 36"));
    const std::string text = log_.Text();
    EXPECT_NE(text.find("00 20 00 81 06 ** "), std::string::npos) << text;
    EXPECT_EQ(text.find("31 32 33 34"), std::string::npos) << text;
}

// A DECIPHER sent as a plain transmit answers the plaintext: the caller gets it, the log only its
// status word.
TEST_F(RequestMgrTest, ADecipheredAnswerNeverReachesTheLog) {
    InsertCard();
    ctapi_.Data("", 0, "53 45 43 52 45 54 90 00");
    EXPECT_NE(Ask(Forward(scard::IOCTL_SMARTCARD_TRANSMIT, "02 00 00 00 08 00 00 00 00 2A 80 86 05 81 0A 0B 0C 0D 00"))
                  .find("53 45 43 52 45 54 90 00"),
              std::string::npos);
    const std::string text = log_.Text();
    EXPECT_EQ(text.find("53 45 43"), std::string::npos) << text;
    EXPECT_NE(text.find("** ** 90 00"), std::string::npos) << text;
}

}  // namespace
