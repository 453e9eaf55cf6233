// Secure messaging on the signature card, from the terminal's side: a session from GET CHALLENGE,
// a file selected, read and updated under it, and the commands that end it.
#include <gtest/gtest.h>

#include <functional>

#include "simulator/core/apdu.h"
#include "simulator/core/ber_tlv.h"
#include "simulator/core/sig_card_secure_messaging.h"
#include "simulator/core/sig_card_sm_terminal.h"
#include "simulator/core/signature_card.h"

namespace sim {
namespace {

using Terminal = SigCardSmTerminal;

class SecureMessagingTest : public ::testing::Test {
protected:
    SecureMessagingTest() { card_.PowerOn(); }
    Bytes Ask(const std::string& command) { return card_.Transmit(ParseHex(command)); }
    Terminal Session() {
        Bytes challenge = Ask("00 84 00 00 08");
        challenge.resize(challenge.size() - 2);
        return Terminal(challenge);
    }
    std::string Secured(Terminal& terminal, std::uint8_t cla, const std::string& header, const Bytes& data = {},
                        std::optional<std::uint8_t> le = std::nullopt) {
        return HexText(terminal.Unwrap(card_.Transmit(terminal.Wrap(cla, header, data, le))));
    }

    SignatureCard card_;
};

TEST_F(SecureMessagingTest, AFileIsSelectedReadAndUpdatedUnderSecureMessaging) {
    Terminal terminal = Session();
    EXPECT_EQ(Secured(terminal, 0x0C, "00 A4 04 0C", ParseHex("D2 76 00 00 66 01")), "90 00");
    EXPECT_EQ(Secured(terminal, 0x0C, "00 A4 02 0C", ParseHex("C0 00")), "90 00");
    EXPECT_EQ(Secured(terminal, 0x08, "00 D6 00 10", ParseHex("AB CD EF")), "90 00") << "class 08: header not in the MAC";
    EXPECT_EQ(Secured(terminal, 0x0C, "00 B0 00 10", {}, 3), "AB CD EF 90 00");
    // An error inside comes back secured too.
    EXPECT_EQ(Secured(terminal, 0x0C, "00 A4 02 0C", ParseHex("AB AB")), "6A 82");
    // Only file commands are taken under secure messaging.
    EXPECT_EQ(Secured(terminal, 0x0C, "00 20 00 81", ParseHex("24 12 34 FF FF FF FF FF")), "6D 00");
    // Plain, the same file shows the update.
    EXPECT_EQ(HexText(Ask("00 A4 04 0C 06 D2 76 00 00 66 01")), "90 00");
    EXPECT_EQ(HexText(Ask("00 A4 02 0C 02 C0 00")), "90 00");
    EXPECT_EQ(HexText(Ask("00 B0 00 10 03")), "AB CD EF 90 00");
}

TEST_F(SecureMessagingTest, AWrongCommandEndsTheSession) {
    struct Case {
        const char* what;
        std::function<Bytes(Terminal&)> command;
    };
    const Case cases[] = {
        {"MAC flipped", [](Terminal& t) { Bytes c = t.Wrap(0x0C, "00 A4 02 0C", ParseHex("C0 00")); c[c.size() - 2] ^= 1; return c; }},
        {"header changed after the MAC", [](Terminal& t) { Bytes c = t.Wrap(0x0C, "00 A4 02 0C", ParseHex("C0 00")); c[3] = 0x00; return c; }},
        {"counter replayed", [](Terminal& t) { t.Wrap(0x0C, "00 A4 00 0C"); return t.Wrap(0x0C, "00 A4 00 0C"); }},
        {"no MAC", [](Terminal&) { return ParseHex("0C A4 02 0C 04 97 01 00 00"); }},
    };
    for (const auto& c : cases) {
        Terminal terminal = Session();
        EXPECT_EQ(HexText(card_.Transmit(c.command(terminal))), "69 88") << c.what;
        // The session is gone: even a right command now has no keys (the challenge was used).
        EXPECT_EQ(HexText(card_.Transmit(terminal.Wrap(0x0C, "00 A4 00 0C"))), "69 82") << c.what;
    }
}

TEST_F(SecureMessagingTest, NoSessionWithoutChallengeNorAfterAPlainCommandOrReset) {
    EXPECT_EQ(HexText(Ask("0C A4 00 0C 0A 8E 08 00 00 00 00 00 00 00 00")), "69 82");
    Terminal terminal = Session();
    EXPECT_EQ(Secured(terminal, 0x0C, "00 A4 00 0C"), "90 00");
    EXPECT_EQ(HexText(Ask("00 A4 00 0C")), "90 00");
    EXPECT_EQ(HexText(card_.Transmit(terminal.Wrap(0x0C, "00 A4 00 0C"))), "69 82") << "a plain command ended it";
    Terminal again = Session();
    card_.PowerOff();
    card_.PowerOn();
    EXPECT_EQ(HexText(card_.Transmit(again.Wrap(0x0C, "00 A4 00 0C"))), "69 82") << "a reset forgets the challenge";
}

}  // namespace
}  // namespace sim
