// The card terminal: CT-BCS commands and answers, the keypad and display dialogues, the module
// unit and the terminal's own files. Time is given by the test.
#include <gtest/gtest.h>

#include <memory>

#include "simulator/core/apdu.h"
#include "simulator/core/ct_terminal.h"
#include "simulator/core/memory_card.h"
#include "simulator/core/processor_card.h"

namespace sim {
namespace {

class CtTerminalTest : public ::testing::Test {
protected:
    explicit CtTerminalTest(const char* model = "vinta") : terminal_(*FindModel(model), [](const std::string&) {}) {}

    // The answer as "<unit>: <hex>", or "pending".
    std::string Do(std::uint8_t dad, const std::string& command) {
        return Show(terminal_.Command(dad, ParseHex(command), now_));
    }
    std::string Ct(const std::string& command) { return Do(unit::kTerminal, command); }
    static std::string Show(const std::optional<UnitAnswer>& a) {
        return a ? std::to_string(a->unit) + ": " + HexText(a->bytes) : "pending";
    }
    std::string Keys(const std::string& keys) {
        std::optional<UnitAnswer> last;
        for (char c : keys) {
            auto r = terminal_.PressKey(*KeyFromChar(c), now_);
            if (r.answer) last = r.answer;
        }
        return Show(last);
    }
    ProcessorCard* InsertProcessorCard() {
        auto card = std::make_unique<ProcessorCard>("1234");
        ProcessorCard* raw = card.get();
        terminal_.InsertCard(std::move(card), now_);
        return raw;
    }

    std::uint64_t now_ = 1000;
    CtTerminal terminal_;
};

TEST_F(CtTerminalTest, GetStatusAndTheCardSlot) {
    EXPECT_EQ(Ct("20 13 00 80 00"), "1: 80 01 00 90 00");
    EXPECT_EQ(Ct("20 13 00 81 00"), "1: 81 03 01 40 50 90 00");
    EXPECT_EQ(Ct("20 13 00 46 00").substr(0, 11), "1: 46 30 58");  // 48 bytes of identification
    EXPECT_EQ(Ct("20 13 00 47 00"), "1: 6A 00");
    EXPECT_EQ(Ct("20 12 01 01 00"), "1: 62 00");  // no card, no time to wait
    EXPECT_EQ(Do(unit::kIcc1, "00 A4 00 00"), "1: 64 A1");
    InsertProcessorCard();
    EXPECT_EQ(Ct("20 13 00 80 00"), "1: 80 01 03 90 00");
    EXPECT_EQ(Do(unit::kIcc1, "00 A4 00 00"), "1: 64 A2");
    std::string atr = HexText(ProcessorCard().Atr());
    EXPECT_EQ(Ct("20 12 01 01 00"), "1: " + atr + " 90 01");
    EXPECT_EQ(Ct("20 13 00 80 00"), "1: 80 01 05 90 00");
    EXPECT_EQ(Ct("20 12 01 00 00"), "1: 62 01");  // already active
    EXPECT_EQ(Ct("20 11 01 02 00"), "1: 80 31 80 73 C0 21 C0 52 4B 56 90 01");  // reset, historical bytes
    EXPECT_EQ(Do(unit::kIcc1, "00 A4 00 0C 02 3F 00"), "0: 90 00");
    EXPECT_EQ(Ct("20 10 01 00 00"), "1: 90 01");  // the reader library's cold reset
    EXPECT_EQ(Ct("20 13 00 80 00"), "1: 80 01 05 90 00");
    EXPECT_EQ(Ct("20 15 01 00"), "1: 90 00");  // eject without waiting: powered down
    EXPECT_EQ(Ct("20 13 00 80 00"), "1: 80 01 03 90 00");
    EXPECT_EQ(Ct("20 11 00 00"), "1: 90 00");
    terminal_.RemoveCard(now_);
    EXPECT_EQ(Ct("20 11 01 00"), "1: 64 00");  // nothing to reset
    terminal_.InsertCard(std::make_unique<MemoryCard>(), now_);
    EXPECT_EQ(Ct("20 12 01 01 00"), "1: A2 13 10 91 90 00");  // a synchronous card
    EXPECT_EQ(Do(unit::kIcc2, "00 A4 00 00"), "3: 64 A1");
}

TEST_F(CtTerminalTest, RequestIccWaitsForACardOrItsTime) {
    EXPECT_EQ(Ct("20 12 01 01 07 50 02 48 69 80 01 05"), "pending");
    EXPECT_EQ(terminal_.Display()[0], "Hi");
    EXPECT_EQ(terminal_.NextDueMs(), now_ + 5000);
    EXPECT_EQ(Ct("20 13 00 80 00"), "pending");  // busy: no second command
    auto answer = terminal_.InsertCard(std::make_unique<ProcessorCard>(), now_ + 100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(HexText(std::span(answer->bytes).last(2)), "90 01");
    EXPECT_EQ(terminal_.Display()[0], "Kavira vinta");
    terminal_.RemoveCard(now_);
    EXPECT_EQ(Ct("20 12 01 00 03 80 01 02"), "pending");
    EXPECT_FALSE(terminal_.Poll(now_ + 1999));
    EXPECT_EQ(Show(terminal_.Poll(now_ + 2000)), "1: 62 00");
    EXPECT_EQ(Ct("20 12 01 00 03 80 01 02"), "pending");
    EXPECT_EQ(Keys("c"), "1: 64 01");
}

TEST_F(CtTerminalTest, EjectWaitsForTheCardToBeTaken) {
    InsertProcessorCard();
    EXPECT_EQ(Ct("20 15 01 00 03 80 01 0A"), "pending");
    EXPECT_EQ(terminal_.Display()[0], "Karte entnehmen");
    EXPECT_EQ(Show(terminal_.RemoveCard(now_ + 10)), "1: 90 01");
    InsertProcessorCard();
    EXPECT_EQ(Ct("20 15 01 00 03 80 01 0A"), "pending");
    EXPECT_EQ(Show(terminal_.Poll(now_ + 10000)), "1: 62 00");
}

TEST_F(CtTerminalTest, OutputInputContrastAndBacklight) {
    EXPECT_EQ(Ct("20 17 40 00 16 50 14 48 61 6C 6C 6F 20 57 65 6C 74 2C 20 7A 77 65 69 74 65 20 5A"), "1: 90 00");
    EXPECT_EQ(terminal_.Display()[0], "Hallo Welt, zwei");
    EXPECT_EQ(terminal_.Display()[1], "te Z");
    EXPECT_EQ(Ct("20 17 50 00"), "1: 6A 00");
    EXPECT_EQ(Ct("20 16 50 00 05 50 03 4E 72 3F 00"), "pending");
    EXPECT_EQ(Keys("12"), "pending");
    EXPECT_EQ(terminal_.Display()[1], "12");  // P2 00 echoes the digits
    EXPECT_EQ(Keys("x7o"), "1: 37 90 00");    // clear, then 7, then OK
    EXPECT_EQ(Ct("20 16 50 01 00"), "pending");
    EXPECT_EQ(Keys("9"), "pending");
    EXPECT_EQ(terminal_.Display()[1], "*");
    EXPECT_EQ(Show(terminal_.Poll(now_ + 15000)), "1: 64 00");
    EXPECT_EQ(Ct("80 60 00 00 04 7F 20 01 28"), "1: 90 00");
    EXPECT_EQ(terminal_.ContrastValue(), 0x28);
    EXPECT_EQ(Ct("80 60 00 00 04 7F 21 01 08"), "1: 90 00");
    EXPECT_EQ(terminal_.BacklightValue(), 0x08);
    EXPECT_EQ(Ct("80 60 00 00 04 7F 21 01 00"), "1: 6A 80");  // back-light level 6 does not exist
    // The PC/SC service's form: the value byte and a 00.
    EXPECT_EQ(Ct("80 60 00 00 05 7F 20 02 10 00"), "1: 90 00");
    EXPECT_EQ(terminal_.ContrastValue(), 0x10);
    EXPECT_EQ(Ct("80 60 00 00 05 7F 21 02 10 00"), "1: 90 00");
    EXPECT_EQ(terminal_.BacklightValue(), 0x10);
    EXPECT_EQ(Ct("80 60 00 00 05 7F 20 02 10 01"), "1: 6A 80");
    EXPECT_EQ(Ct("80 60 00 00 03 11 01 07"), "1: 90 00");
    EXPECT_EQ(Ct("80 60 00 00 03 14 01 00"), "1: 6A 85");
}

// PIN commands: control byte (fixed length high nibble, coding low bits), position, command.
struct PinCase {
    const char* name;
    const char* command;  // to the terminal
    const char* keys;     // digits, o(K), c(ancel), x (clear)
    const char* answer;
    const char* pinAfter;
};

class PinDialogueTest : public CtTerminalTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinDialogueTest, KeypadDialogue) {
    ProcessorCard* card = InsertProcessorCard();
    ASSERT_EQ(Ct("20 12 01 00 00"), "1: 90 01");
    ASSERT_EQ(Ct(GetParam().command), "pending");
    EXPECT_EQ(Keys(GetParam().keys), GetParam().answer);
    EXPECT_FALSE(terminal_.Busy());
    EXPECT_EQ(card->Pin(), GetParam().pinAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Pins, PinDialogueTest,
    ::testing::Values(
        PinCase{"ascii", "20 18 01 00 11 52 0F 01 06 00 20 00 81 08 FF FF FF FF FF FF FF FF", "1234o", "0: 90 00", "1234"},
        PinCase{"format2", "20 18 01 00 11 52 0F 02 06 00 20 00 81 08 20 FF FF FF FF FF FF FF", "1234o", "0: 90 00", "1234"},
        PinCase{"bcd_header_only", "20 18 01 00 08 52 06 00 06 00 20 00 81", "1234o", "0: 90 00", "1234"},
        PinCase{"wrong_pin", "20 18 01 00 0A 52 08 01 06 00 20 00 81 00 00", "9999o", "0: 63 C2", "1234"},
        PinCase{"clear_and_retype", "20 18 01 00 08 52 06 01 06 00 20 00 81", "99x1234o", "0: 90 00", "1234"},
        PinCase{"too_short_ok_ignored", "20 18 01 00 08 52 06 01 06 00 20 00 81", "12o34o", "0: 90 00", "1234"},
        PinCase{"fixed_length", "20 18 01 00 08 52 06 51 06 00 20 00 81", "1234o5o", "0: 63 C2", "1234"},
        PinCase{"cancel", "20 18 01 00 08 52 06 01 06 00 20 00 81", "12c", "1: 64 01", "1234"},
        PinCase{"modify", "20 19 01 00 0A 52 08 01 06 0A 00 24 00 81 00", "1234o5678o5678o", "0: 90 00", "5678"},
        PinCase{"modify_mismatch", "20 19 01 00 0A 52 08 01 06 0A 00 24 00 81 00", "1234o5678o5679o", "1: 64 02",
                "1234"},
        PinCase{"modify_flexible", "20 19 01 00 0A 52 08 01 06 00 00 24 00 81 00", "1234o4321o4321o", "0: 90 00",
                "4321"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CtTerminalTest, PinEntryTimesOutSinceTheLastKeyAndNeedsAnActiveCard) {
    EXPECT_EQ(Ct("20 18 01 00 08 52 06 01 06 00 20 00 81"), "1: 64 A1");
    InsertProcessorCard();
    EXPECT_EQ(Ct("20 18 01 00 08 52 06 01 06 00 20 00 81"), "1: 64 A2");
    Ct("20 12 01 00 00");
    EXPECT_EQ(Ct("20 18 01 00 0B 52 06 01 06 00 20 00 81 80 01 1E"), "pending");
    now_ += 20000;
    Keys("1");
    EXPECT_FALSE(terminal_.Poll(now_ + 29999));
    EXPECT_EQ(Show(terminal_.Poll(now_ + 30000)), "1: 64 00");
    EXPECT_EQ(Ct("20 18 01 00 08 52 06 01 06 00 20 00 81"), "pending");
    EXPECT_EQ(Show(terminal_.RemoveCard(now_)), "1: 64 A1");
}

TEST_F(CtTerminalTest, ModuleUnitListsTheFirmwareModules) {
    EXPECT_EQ(Do(unit::kModules, "20 13 00 00"), "13: 69 86");
    EXPECT_EQ(Do(unit::kModules, "00 A4 00 00"), "13: 90 00");
    std::string first = Do(unit::kModules, "20 13 00 00");
    EXPECT_EQ(first.substr(0, 30), "13: D8 01 01 C0 06 4B 45 52 4E");  // module 1, "KERN..."
    EXPECT_EQ(Do(unit::kModules, "00 A4 05 00"), "13: 90 00");
    EXPECT_EQ(Do(unit::kModules, "00 A4 05 00"), "13: 90 00");
    EXPECT_NE(Do(unit::kModules, "20 13 00 00").find("CA 02 00 18"), std::string::npos);  // the display's contrast
    EXPECT_EQ(Do(unit::kModules, "00 A4 05 00"), "13: 6A 82");
}

TEST_F(CtTerminalTest, VendorCommandsForModulesReaderInformationAndStore) {
    std::string list = Ct("FF 80 00 00 00");
    EXPECT_EQ(list.size(), 3 + (3 * 84 + 2) * 3 - 1);
    EXPECT_EQ(list.substr(3, 11), "54 00 00 00");  // each record starts with its size, 84
    std::string info = Ct("FF 80 01 00 00");
    EXPECT_EQ(info.substr(3, 11), "F4 02 00 00");  // 756
    EXPECT_EQ(Ct("FF B1 00 00 00"), "1: 03 04 0C 00 01 00 00 00 00 00 00 00 90 00");
    EXPECT_EQ(Ct("FF B1 01 00 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C"), "1: 90 00");
    EXPECT_EQ(Ct("FF B1 00 00 00"), "1: 01 02 03 04 05 06 07 08 09 0A 0B 0C 90 00");
    EXPECT_EQ(Ct("FF B1 01 00 02 01 02"), "1: 67 00");
}

// The reader information record's product name: the host makes the reader's display name of it and
// the line and index ("Kavira vinta (a) USB 03"), so it names the product without the line.
TEST(CtTerminalReaderInfo, ProductNameLeavesTheLineToTheHost) {
    const struct {
        const char* model;
        const char* product;
    } cases[] = {{"vinta-a", "Kavira vinta (a)"}, {"lumen", "Kavira Lumen"}, {"secoder", "Kavira secoder"},
                 {"secoder-tls", "Kavira secoder TLS"}, {"keyboard-usb", "Kavira keyboard"}};
    for (const auto& c : cases) {
        CtTerminal terminal(*FindModel(c.model), [](const std::string&) {});
        auto answer = terminal.Command(unit::kTerminal, ParseHex("FF 80 01 00 00"), 0);
        ASSERT_TRUE(answer) << c.model;
        ASSERT_EQ(answer->bytes.size(), 756u + 2) << c.model;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->bytes.data() + 175)), c.product) << c.model;
    }
}

TEST_F(CtTerminalTest, TerminalFilesAnswerSelectAndRead) {
    EXPECT_EQ(Ct("00 A4 00 00 02 7F 60"), "1: 6A 82");
    EXPECT_EQ(Ct("00 A4 00 00 02 3F 00"), "1: 00 2D 00 2D 88 00 00 00 00 00 90 00");
    EXPECT_EQ(Ct("00 B0 00 00 00"), "1: 6A 82");
    EXPECT_EQ(Ct("00 A4 00 00 02 7F 70"), "1: 00 19 00 19 88 00 00 00 00 00 90 00");
    InsertProcessorCard();
    EXPECT_EQ(Ct("00 A4 00 00 02 70 21"), "1: 00 10 00 10 08 00 00 00 00 00 90 00");
    EXPECT_EQ(Ct("00 B0 00 00 00"), "1: 03 02 20 00 21 02 01 89 22 06 01 02 03 80 81 82 90 00");
    EXPECT_EQ(Ct("00 A4 00 00 02 7F 60"), "1: 6A 82");  // not a child of 7F70
}

class TrxTerminalTest : public CtTerminalTest {
protected:
    TrxTerminalTest() : CtTerminalTest("vinta-a") {}
};

// The TRX platform: the staple signature count, the escape with its reader options, and a back-light
// in the reader information; secoder commands are unknown everywhere.
TEST_F(TrxTerminalTest, StapleCountEscapeAndReaderOptions) {
    EXPECT_EQ(Ct("80 61 82 00 00"), "1: 00 14 90 00");
    EXPECT_EQ(Ct("20 70 00 00 00"), "1: 6D 00");
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        // Read the buzzer and the display time-out, set the time-out to 0x2C, read it back.
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 31 00 FF", "1: 00 00 00 00 00 00 00 00 01"},
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 32 00 FF", "1: 00 00 00 00 00 00 00 00 1E"},
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 32 00 2C", "1: 00 00 00 00 00 00 00 00 2C"},
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 32 00 FF", "1: 00 00 00 00 00 00 00 00 2C"},
        // An unknown option and an unknown code: not supported; a malformed option: invalid.
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 33 00 FF", "1: BB 00 00 C0"},
        {"FF 80 04 00 04 30 37 31 00 04 20 00 00", "1: BB 00 00 C0"},
        {"FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00", "1: 0D 00 00 C0"},
        {"FF 80 04 00 04 7C 30", "1: 0D 00 00 C0"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ct(c.command), c.answer) << c.command;
    EXPECT_EQ(terminal_.DisplayTimeoutValue(), 0x2C);
    // The display feature and back-light bits of the fourth word.
    const std::string info = Ct("FF 80 01 00 00");
    EXPECT_EQ(info.substr(3 + 12 * 3, 11), "03 40 04 00");
}

class BasicTerminalTest : public CtTerminalTest {
protected:
    BasicTerminalTest() : CtTerminalTest("basic") {}
};

TEST_F(BasicTerminalTest, AReaderWithoutKeypadOrDisplayRefusesTheirCommands) {
    EXPECT_EQ(Ct("20 18 01 00 08 52 06 01 06 00 20 00 81"), "1: 6D 00");
    EXPECT_EQ(Ct("20 16 50 00 00"), "1: 6D 00");
    EXPECT_EQ(Ct("20 17 40 00 03 50 01 41"), "1: 6D 00");
    EXPECT_EQ(Ct("20 13 00 81 00"), "1: 81 01 01 90 00");
    EXPECT_EQ(Do(unit::kModules, "00 A4 00 00"), "13: 6A 82");
    EXPECT_EQ(Ct("FF 80 00 00 00"), "1: 90 00");
    // No staple signature module, no escape outside the TRX platform, no secoder.
    EXPECT_EQ(Ct("80 61 82 00 00"), "1: 6D 00");
    EXPECT_EQ(Ct("FF 80 04 00 04 7C 30 31 00 04 20 00 00 01 00 00 01 31 00 FF"), "1: 67 00");
    EXPECT_EQ(Ct("20 72 00 00 00"), "1: 6D 00");
}

class BoxTerminalTest : public CtTerminalTest {
protected:
    BoxTerminalTest() : CtTerminalTest("palvio-box") {}
};

// The box reader's two slots: ICC 2 in P1 of the card commands and unit 3 for the card's own
// commands reach the second slot only, whichever slot holds a card.
TEST_F(BoxTerminalTest, TheSecondSlotAnswersForItsOwnCardOnly) {
    EXPECT_EQ(Ct("20 13 00 81 00"), "1: 81 04 01 02 40 50 90 00");
    terminal_.InsertSlotCard(2, std::make_unique<ProcessorCard>("1234"));
    EXPECT_EQ(Ct("20 13 01 80 00"), "1: 80 01 00 90 00");  // slot 1 empty
    EXPECT_EQ(Ct("20 13 02 80 00"), "1: 80 01 03 90 00");
    const std::string atr = HexText(ProcessorCard().Atr());
    EXPECT_EQ(Ct("20 12 01 01 00"), "1: 62 00");
    EXPECT_EQ(Ct("20 12 02 01 00"), "1: " + atr + " 90 01");
    EXPECT_EQ(Do(unit::kIcc2, "00 A4 00 0C 02 3F 00"), "3: 90 00");
    EXPECT_EQ(Do(unit::kIcc1, "00 A4 00 0C 02 3F 00"), "1: 64 A1");
    InsertProcessorCard();
    EXPECT_EQ(Ct("20 13 01 80 00"), "1: 80 01 03 90 00");  // slot 1's card is not powered by slot 2's
    EXPECT_EQ(Ct("20 15 02 00"), "1: 90 00");
    EXPECT_EQ(Ct("20 13 02 80 00"), "1: 80 01 03 90 00");
    // Each slot keeps the protocol chosen for it.
    EXPECT_EQ(Ct("80 60 02 00 03 22 01 01"), "1: 90 00");
    EXPECT_EQ(Ct("20 13 02 00"), "1: 01 04 00 00 00 00 90 00");
    EXPECT_EQ(Ct("20 13 01 00"), "1: 01 04 00 00 00 01 90 00");
    // Waiting for a card belongs to the first slot: the second answers at once.
    terminal_.RemoveSlotCard(2);
    EXPECT_EQ(Ct("20 12 02 01 03 80 01 05"), "1: 62 00");
    EXPECT_FALSE(terminal_.Busy());
    EXPECT_EQ(Ct("20 13 02 80 00"), "1: 80 01 00 90 00");
}

// A card put into an occupied first slot replaces the one there (through either form of the call),
// and the slot forms for slot 1 act on the first slot.
TEST_F(BoxTerminalTest, AnOccupiedSlotTakesTheNewCard) {
    InsertProcessorCard();
    InsertProcessorCard();
    terminal_.InsertSlotCard(1, std::make_unique<ProcessorCard>("1234"));
    EXPECT_TRUE(terminal_.HasCard(1));
    EXPECT_FALSE(terminal_.HasCard(2));
    terminal_.RemoveSlotCard(1);
    EXPECT_FALSE(terminal_.HasCard());
}

}  // namespace
}  // namespace sim
