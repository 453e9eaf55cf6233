// The signature-application object through its exports, over the scripted card terminal: opening and
// closing the terminal, the handles, the application's opening, the card-command primitive, the bytes
// sent, the results, errLen/errCode and the log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_config.h"
#include "quillet/kt/kt_command.h"
#include "testing/quillet/quillet_fixture.h"

namespace {

using quillet_testing::CardAnswer;
using quillet_testing::CardData;
using quillet_testing::ConfText;
using quillet_testing::Hex;
using quillet_testing::HexOf;
using quillet_testing::InitAnswer;
using quillet_testing::KtAnswer;
using quillet_testing::kReader;

using Strings = std::vector<std::string>;

using quillet_testing::Number;
using quillet_testing::Outcome;

// Wraps the exports so that a test gets the result code, errLen and errCode of one call together
// in an Outcome.
class ZkaSigObjectTest : public quillet_testing::QuilletTest {
protected:
    // Opens with the given name in the 80-byte reader field, which the export reads and then
    // overwrites with the name in use. The handle starts at -1, so a call that leaves it alone
    // shows up in ct.
    Outcome OpenNamed(const std::string& name, int* ct = nullptr, std::string* nameOut = nullptr) {
        Outcome o;
        int handle = -1;
        char reader[80] = {}, api[20], kt[20], vendor[80];
        // The field is zeroed first, so a shorter name ends with a zero. A name of 80 bytes fills
        // it and has no terminator, which is why the copy back is bounded by strnlen.
        std::memcpy(reader, name.data(), std::min<std::size_t>(80, name.size()));
        o.code = zka_sig_open(&handle, reader, api, kt, vendor, &o.errLen, o.err);
        if (ct) *ct = handle;
        if (nameOut) *nameOut = std::string(reader, strnlen(reader, 80));
        return o;
    }
    Outcome Alive(int card) {
        Outcome o;
        o.code = zka_sig_alive(card, &o.errLen, o.err);
        return o;
    }
    // Reads the protected data with a caller-chosen capacity. The length is used both ways:
    // capacity going in, data length or needed length coming out.
    Outcome ProtData(int card, int capacity, ByteString& out) {
        Outcome o;
        unsigned char buffer[64] = {};
        int len = capacity;
        o.code = zka_sig_get_prot_data(card, &len, buffer, &o.errLen, o.err);
        // The returned length may be the size needed and not the size written, so it is held
        // between 0 and the real 64 bytes of the buffer before it is used for the copy.
        out = ByteString(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(std::clamp(len, 0, 64)));
        return o;
    }
};

// The handle belongs to the reader and not to one opening: closing and opening again gives 1 once
// more, while the terminal really sees OPEN, CLOSE, OPEN.
TEST_F(ZkaSigObjectTest, OpenCloseAndTheirHandles) {
    int ct = 0;
    EXPECT_EQ(OpenNamed("", &ct).code, 0);
    EXPECT_EQ(ct, 1);
    EXPECT_EQ(OpenNamed(kReader, &ct).code, 0);
    EXPECT_EQ(ct, 1);
    // A terminal command is one number byte, a two-byte data length and the data. FE 00 00 is
    // therefore command FE without data.
    EXPECT_EQ(kt_.value().SentHex(), Strings{"FE 00 00"}) << "the second open sends nothing";
    Outcome close;
    close.code = zka_sig_close(1, &close.errLen, close.err);
    EXPECT_EQ(close.code, 0);
    EXPECT_EQ(OpenNamed("", &ct).code, 0);
    EXPECT_EQ(ct, 1);
    EXPECT_EQ(kt_.value().SentHex(), (Strings{"FE 00 00", "FF 00 00", "FE 00 00"}));
    EXPECT_EQ((*kt_)->opens, 2);
    EXPECT_EQ((*kt_)->closes, 1);
    // Handle 7 was never given out, so the close ends with code 3 and 00 05.
    close.code = zka_sig_close(7, &close.errLen, close.err);
    EXPECT_EQ(close.code, 3);
    EXPECT_EQ(close.Err(), "00 05");
}

TEST_F(ZkaSigObjectTest, OpenOfAnotherReaderAddsNoObject) {
    int ct = 0;
    const Outcome wrong = OpenNamed("VARNOX Kavira pinpad/vinta USB 01", &ct);
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(wrong.Err(), "00 05");
    std::string name;
    EXPECT_EQ(OpenNamed("", &ct, &name).code, 0);
    // Handle 1 goes to the first successful open, which shows that the refused name above used up
    // no handle.
    EXPECT_EQ(ct, 1);
    EXPECT_EQ(name, kReader) << "an empty name stands for the configured reader";
    EXPECT_EQ(LogLines().back(), "C_ZKASIG OPEN - result : 0 , '';");
}

TEST_F(ZkaSigObjectTest, OpenEdgeCases) {
    // A failing KT OPEN leaves the object, not opened; the next open sends OPEN again.
    (*kt_)->answer = [](const ByteString&) { return KtAnswer({}, Hex("00 01 02 02 00 00")); };
    int ct = 0;
    Outcome o = OpenNamed("", &ct);
    // The terminal's six error bytes are passed on unchanged with code 4. The handle is set all
    // the same, so the caller can use it although the opening failed.
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.Err(), "00 01 02 02 00 00");
    EXPECT_EQ(ct, 1);
    (*kt_)->answer = nullptr;
    Outcome available;
    available.code = zka_sig_card_available(1, &available.errLen, available.err);
    EXPECT_EQ(available.code, 1) << "the terminal is not opened";
    EXPECT_EQ(available.Err(), "01");
    EXPECT_EQ(OpenNamed("", &ct).code, 0);
    // Two OPEN commands and nothing between them: the availability query was answered without the
    // terminal, and the failed open was not followed by a CLOSE.
    EXPECT_EQ(kt_.value().SentHex(), (Strings{"FE 00 00", "FE 00 00"}));

    // Texts that fill their fields get no terminating zero.
    ZkaSigLibraryUnload();
    // Seven characters and 80 more make 87, so the name cannot fit the 80-byte field and is cut
    // there.
    const std::string longName = "VARNOX " + std::string(80, 'x');
    // The configuration object goes away with the unload, so a changed file has to be written
    // between unload and load to take effect.
    WriteConf(ConfText(longName));
    ZkaSigLibraryLoad();
    int handle = 0;
    char reader[80] = {}, api[20], kt[20], vendor[80];
    o.code = zka_sig_open(&handle, reader, api, kt, vendor, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // The length is given explicitly because the full field has no zero at which a plain string
    // conversion would stop.
    EXPECT_EQ(std::string(reader, 80), longName.substr(0, 80));
    EXPECT_STREQ(api, "1.9.20.0");
    EXPECT_STREQ(kt, "2.1");
    EXPECT_STREQ(vendor, "Varnox");

    // A reader of another maker gets no transport: nothing reaches any reader.
    ZkaSigLibraryUnload();
    WriteConf(ConfText("Other Maker Reader 0"));
    ZkaSigLibraryLoad();
    (*kt_)->sent.clear();
    o = OpenNamed("", &ct);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "00 05");
    EXPECT_TRUE((*kt_)->sent.empty());
}

// Shows how errLen works in both directions. On entry it limits how much is copied to errCode; on
// return it holds the full length of the error, even where less or nothing was copied.
TEST_F(ZkaSigObjectTest, UnknownCardHandles) {
    Open();
    struct Case {
        int card;
        int errLenIn;
        // Bytes the export did not write still show the EE filling, so the text reveals exactly
        // how far the copy went: with capacity 1 only the leading 00 of 00 05 or 00 06 arrives.
        const char* err;  // errCode after the call, 6 bytes
    };
    const Case cases[] = {
        {99, 6, "00 06 EE EE EE EE"},
        {99, 1, "00 EE EE EE EE EE"},  // errLen on entry is errCode's capacity
        {99, 0, "EE EE EE EE EE EE"},
        {99, -3, "EE EE EE EE EE EE"},
        {0, 6, "00 06 EE EE EE EE"},  // 0 never reaches the object without an open application
    };
    for (const Case& c : cases) {
        Outcome o;
        o.errLen = c.errLenIn;
        o.code = zka_sig_alive(c.card, &o.errLen, o.err);
        EXPECT_EQ(o.code, 3) << c.card;
        EXPECT_EQ(o.errLen, 2) << c.errLenIn;
        EXPECT_EQ(HexOf(ByteString(reinterpret_cast<const char*>(o.err), 6)), c.err) << c.errLenIn;
    }
    // Only the OPEN from the start of the test is there: an unknown card handle is turned down
    // before anything goes to the terminal.
    EXPECT_EQ(kt_.value().SentHex(), Strings{"FE 00 00"});
    ClearLog();
    EXPECT_EQ(zka_sig_alive(5, nullptr, nullptr), 3) << "without errLen and errCode: the code alone";
    EXPECT_EQ(LogLines(), (Strings{"C_ZKASIG GETZKASIGBYCARDHANDLE - enter : 5;",
                                   "C_ZKASIG GETZKASIGBYCARDHANDLE - leaving : missed;"}));
}

TEST_F(ZkaSigObjectTest, ApplicationOpeningAndItsHandles) {
    const int ct = Open();
    int card = -1, errLen = 6;
    unsigned char efId[24] = {}, efGdo[12] = {}, keyFlag = 9, err[6];
    (*kt_)->answer = [](const ByteString& command) {
        // Only the opening command gets card data; other commands, such as those of the FINI
        // below, get an empty success.
        return Number(command) == kKtInitSignatureApplication ? KtAnswer(InitAnswer(CardData("1C 20"))) : KtAnswer({});
    };
    ClearLog();
    ASSERT_EQ(zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err), 0);
    EXPECT_EQ(card, 1);
    // The decryption key reference 1C 20 in the card data yields key flag 1. A reference of 1C 50
    // yields 0, which later decides the key that DECIPHER uses.
    EXPECT_EQ(keyFlag, 1);
    EXPECT_EQ(errLen, 0);
    EXPECT_EQ(ByteString(reinterpret_cast<char*>(efId), 24), ByteString(24, '\x11'));
    EXPECT_EQ(ByteString(reinterpret_cast<char*>(efGdo), 12), ByteString(12, '\x22'));
    EXPECT_EQ(kt_.value().SentHex().back(), "01 00 00");
    const std::string ids = " , '" + std::string(24 * 3, ' ') + "'";
    const Strings log = LogLines();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "C_ZKASIG INIT_SIGNATURE_APPLICATION - enter : 1 , 0 , '' , '' , '00 ';");
    EXPECT_EQ(log[2], "C_ZKASIG INIT_SIGNATURE_APPLICATION - result : 0 , '';");

    // Again without FINI: the same handle. After FINI: a new one, never reused.
    ASSERT_EQ(zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err), 0);
    EXPECT_EQ(card, 1);
    EXPECT_EQ(zka_sig_fini_signature_application(1, &errLen, err), 0);
    EXPECT_EQ(Alive(1).code, 3) << "the card handle ended with FINI";
    ASSERT_EQ(zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &errLen, err), 0);
    EXPECT_EQ(card, 2);
}

// Sorts the ways in which the opening can fail: the terminal's own verdict, an answer that cannot
// be taken apart, and card data that lacks something needed. Each has its own code and error
// bytes.
TEST_F(ZkaSigObjectTest, ApplicationOpeningFailures) {
    const int ct = Open();
    struct Case {
        const char* name;
        ByteString answer;
        int code;
        const char* err;
    };
    // A terminal answer begins with a two-byte data length. 00 05 00 promises five bytes and holds
    // one, giving code 1 with 03. 00 01 00 does hold its one byte but then lacks the error length,
    // giving code 3 with 03 01.
    const Case cases[] = {
        {"no card", KtAnswer({}, Hex("00 01 05 00 00 00")), 2, ""},
        {"all-zero error block: no card data", KtAnswer({}, Hex("00 00 00 00 00 00")), 1, "03"},
        {"short answer", KtAnswer(InitAnswer({}).substr(0, 48)), 1, "03"},
        {"no decryption key reference", KtAnswer(InitAnswer({})), 3, "01 01"},
        {"malformed KT answer", Hex("00 05 00"), 1, "03"},
        {"answer ends before its error length", Hex("00 01 00"), 3, "03 01"},
    };
    for (const Case& c : cases) {
        (*kt_)->answer = [&c](const ByteString&) { return c.answer; };
        int card = -1, errLen = 6;
        // The 77 marks the output buffer, so a copy made in spite of a failure would be noticed.
        unsigned char efId[24] = {0x77}, efGdo[12], keyFlag = 0, err[6];
        Outcome o;
        o.code = zka_sig_init_signature_application(ct, &card, efId, efGdo, &keyFlag, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ(efId[0], 0x77) << c.name << ": nothing copied on failure";
        (void)errLen;
        (void)err;
    }
    Outcome o;
    int card = 0;
    unsigned char efId[24], efGdo[12], keyFlag = 0;
    // Terminal handle 42 does not exist, which gives 00 05; the valid handle with a null card
    // pointer below gives 00 02 instead.
    o.code = zka_sig_init_signature_application(42, &card, efId, efGdo, &keyFlag, &o.errLen, o.err);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "00 05");
    o.code = zka_sig_init_signature_application(ct, nullptr, efId, efGdo, &keyFlag, &o.errLen, o.err);
    EXPECT_EQ(o.Err(), "00 02");
}

TEST_F(ZkaSigObjectTest, CardCommandsStatusWordsAndEnvironment) {
    const int card = OpenApplication();
    ClearLog();
    // Environment 1 is restored before the first command, as the flag is set at construction; once.
    Answer({"90 00", "01 02 90 00"});
    ByteString out;
    // The scripted answers are used up in order: the first 90 00 goes to the restore, 01 02 90 00
    // to the GET DATA. A further command in between would shift them.
    EXPECT_EQ(ProtData(card, 64, out).code, 0);
    EXPECT_EQ(HexOf(out.substr(0, 2)), "01 02");
    EXPECT_EQ(LogLines(), (Strings{"C_ZKASIG GETZKASIGBYCARDHANDLE - enter : 1;",
                                   "C_ZKASIG GETZKASIGBYCARDHANDLE - leaving : found;",
                                   "C_ZKASIG GET_PROTDATA - enter : 1;",
                                   "C_ZKASIG TRANSPARENTCMD - enter : 1 , '00 22 f3 01 ';",
                                   "C_ZKASIG TRANSPARENTCMD - leaving : 1 , '' , '90 00 ';",
                                   "C_ZKASIG TRANSPARENTCMD - enter : 1 , '00 ca df 20 00 ';",
                                   "C_ZKASIG TRANSPARENTCMD - leaving : 1 , '01 02 ' , '90 00 ';",
                                   "C_ZKASIG GET_PROTDATA - leaving : 1 , '01 02 ';"}));
    // One scripted card answer and what the export makes of it. The answer includes its status
    // word; lenOut is the length after the call, which for a buffer that is too small is the size
    // needed.
    struct Case {
        const char* name;
        const char* cardAnswer;
        int capacity;
        int code;
        const char* err;
        const char* out;
        int lenOut;
    };
    // A refusal is reported as code 5 with the first four command bytes and then the status word:
    // 00 CA DF 20 and 6A 82. The status 62 82 still delivers its data, and a caller may pass
    // capacity 0 to learn the size.
    const Case cases[] = {
        {"end of file before Le counts as success", "03 62 82", 64, 0, "", "03", 1},
        {"status word only", "90 00", 64, 0, "", "", 0},
        {"refused", "6A 82", 64, 5, "00 CA DF 20 6A 82", "", 0},
        {"too short an answer is all status word", "90", 64, 5, "00 CA DF 20 90", "", 0},
        {"buffer too small: the needed length", "01 02 03 90 00", 2, 3, "00 01", "", 3},
        {"capacity 0", "01 90 00", 0, 3, "00 01", "", 1},
    };
    for (const Case& c : cases) {
        Answer({c.cardAnswer});
        (*kt_)->sent.clear();
        int len = c.capacity;
        unsigned char buffer[64] = {};
        Outcome o;
        o.code = zka_sig_get_prot_data(card, &len, buffer, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ(len, c.lenOut) << c.name;
        // Turns the expected hex text into a byte count, as a text of n bytes has 3n - 1
        // characters: "03" gives 2 / 3 + 1 = 1, and an empty text gives 0. Only that many bytes
        // are compared.
        EXPECT_EQ(HexOf(ByteString(reinterpret_cast<const char*>(buffer), std::strlen(c.out) / 3 + (*c.out ? 1 : 0))), c.out) << c.name;
        // One command per call: environment 1 was restored at the start of the test and is not
        // restored again.
        EXPECT_EQ(kt_.value().ApdusHex(), Strings{"00 CA DF 20 00"}) << c.name;
    }

    // Key information: select the application, restore (not needed now), B0 EE with the selectors.
    Answer({"90 00", "0A 0B 90 00"});
    (*kt_)->sent.clear();
    unsigned char info[8];
    int len = sizeof info;
    Outcome o;
    // Only the low byte of the first selector travels: 0x181 goes out as 81, followed by the
    // second selector 02.
    o.code = zka_sig_get_key_info(card, 0x181, 2, &len, info, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(kt_.value().ApdusHex(), (Strings{"00 A4 04 0C 06 D2 76 00 00 66 01", "B0 EE 81 02 00"}));
    EXPECT_EQ(LogLines().back(), "C_ZKASIG GET_KEY_INFO  - leaving : 1 , '0a 0b ';");
}

// Each call gets one bad argument among good ones. The restore of environment 1 is still pending
// here, so the check on traffic also shows that the arguments are tested before the restore.
TEST_F(ZkaSigObjectTest, CallerLengthsAndBuffersAreCheckedFirst) {
    const int card = OpenApplication();
    unsigned char buffer[4];
    struct Case {
        const char* name;
        std::function<int(Outcome&)> call;
    };
    // Shared by the calls below through reference captures: one length that is invalid, and one
    // that is good so that the null pointer beside it is what gets refused.
    int negative = -1, some = 4;
    const Case cases[] = {
        {"negative capacity", [&](Outcome& o) { return zka_sig_get_prot_data(card, &negative, buffer, &o.errLen, o.err); }},
        {"null length", [&](Outcome& o) { return zka_sig_get_prot_data(card, nullptr, buffer, &o.errLen, o.err); }},
        {"null buffer", [&](Outcome& o) { return zka_sig_get_key_info(card, 0, 0, &some, nullptr, &o.errLen, o.err); }},
        {"null info", [&](Outcome& o) { return zka_sig_get_info(0, &some, nullptr, &o.errLen, o.err); }},
        {"null flag", [&](Outcome& o) { return zka_sig_card_account_connected(card, nullptr, &o.errLen, o.err); }},
        {"null handle", [&](Outcome& o) { return zka_sig_open(nullptr, nullptr, nullptr, nullptr, nullptr, &o.errLen, o.err); }},
    };
    for (const Case& c : cases) {
        Outcome o;
        o.code = c.call(o);
        EXPECT_EQ(o.code, 3) << c.name;
        EXPECT_EQ(o.Err(), "00 02") << c.name;
    }
    EXPECT_TRUE((*kt_)->sent.empty()) << "nothing reached the card";
}

TEST_F(ZkaSigObjectTest, TerminalQueries) {
    const int card = OpenApplication();
    // Alive sends the KT card handle; the terminal's verdicts translate.
    struct Case {
        const char* name;
        ByteString answer;
        int code;
        int errLen;
        const char* err;
    };
    // The block 00 01 02 00 00 01 becomes code 6 with no error bytes, whereas a block without a
    // meaning of its own becomes code 4 and is handed on. Of eight bytes six are copied, and
    // errLen still says 8.
    const Case cases[] = {
        {"alive", KtAnswer({}), 0, 0, ""},
        {"card handle no longer valid", KtAnswer({}, Hex("00 01 02 00 00 01")), 6, 0, ""},
        {"eight error bytes: six copied, the length whole", KtAnswer({}, Hex("01 02 03 04 05 06 07 08")), 4, 8,
         "01 02 03 04 05 06"},
    };
    for (const Case& c : cases) {
        (*kt_)->answer = [&c](const ByteString&) { return c.answer; };
        (*kt_)->sent.clear();
        const Outcome o = Alive(card);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.errLen, c.errLen) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        // Command 03 with four bytes of data, the terminal's own card handle 1.
        EXPECT_EQ(kt_.value().SentHex(), Strings{"03 00 04 00 00 00 01"}) << c.name;
    }
    // Whatever the road throws stays inside the export.
    (*kt_)->answer = [](const ByteString&) -> ByteString { throw std::runtime_error("broken road"); };
    ClearLog();
    Outcome o = Alive(card);
    EXPECT_EQ(o.code, 3);
    // An exception from the transport ends as code 3 with 03 01, and the log gets a closing line
    // for it too.
    EXPECT_EQ(o.Err(), "03 01");
    EXPECT_EQ(LogLines().back(), "C_ZKASIG ALIVE - leaving bad : ;");

    // Card available: result 0 means a card is in the reader.
    (*kt_)->answer = nullptr;
    ClearLog();
    o.code = zka_sig_card_available(1, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(LogLines(), (Strings{"C_ZKASIG CARD_AVAILABLE - enter : 1;", "C_ZKASIG CARD_AVAILASBLE - leaving : 1;",
                                   "C_ZKASIG CARD_AVAILABLE - result : 0 , '';"}));
    (*kt_)->answer = [](const ByteString&) { return KtAnswer({}, Hex("00 01 05 00 00 00")); };
    ClearLog();
    o.code = zka_sig_card_available(1, &o.errLen, o.err);
    EXPECT_EQ(o.code, 2);
    // The caller gets code 2 and no error bytes; the six bytes from the terminal are kept in the
    // log only.
    EXPECT_EQ(o.errLen, 0);
    EXPECT_EQ(LogLines()[1], "C_ZKASIG CARD AVAILABLE - leaving bad : 1;");
    EXPECT_EQ(LogLines()[2], "C_ZKASIG CARD AVAILABLE - result : '' , '00 01 05 00 00 00 ';");
    // Only handle 1 exists, so the numbers on both sides of it are refused.
    for (int ct : {0, 2}) {
        o.code = zka_sig_card_available(ct, &o.errLen, o.err);
        EXPECT_EQ(o.code, 3);
        EXPECT_EQ(o.Err(), "00 05");
    }

    // Account connection: byte 4 of the search answer; an answer without it is refused.
    Answer({});
    ByteString out;
    ProtData(card, 64, out);  // environment 1 is restored from now on
    // A search answer and the flag expected from it. A connected of -1 means that the call fails
    // and its error bytes are checked in place of the flag.
    struct Search {
        const char* answer;
        int code;
        int connected;
    };
    // Byte 4, counted from 0, follows 01 9F 0E 03: a 03 there means not connected and a 05
    // connected. The last answer has only four bytes before its status word, so byte 4 is absent.
    for (const Search s : {Search{"01 9F 0E 03 03 90 00", 0, 0}, Search{"01 9F 0E 03 05 90 00", 0, 1},
                           Search{"01 9F 0E 03 90 00", 3, -1}}) {
        Answer({"90 00", "90 00", s.answer});
        (*kt_)->sent.clear();
        unsigned char connected = 0xFF;
        o.code = zka_sig_card_account_connected(card, &connected, &o.errLen, o.err);
        EXPECT_EQ(o.code, s.code) << s.answer;
        if (s.connected >= 0) {
            EXPECT_EQ(connected, s.connected) << s.answer;
        } else {
            EXPECT_EQ(o.Err(), "03 01");
        }
        // The search runs in file 00 15, so the master file and that file are selected first. The
        // same three commands are sent whichever answer comes back.
        EXPECT_EQ(kt_.value().ApdusHex(), (Strings{"00 A4 00 0C", "00 A4 02 0C 02 00 15", "00 A2 01 07 04 04 02 0E 03 00"}));
    }
}

TEST_F(ZkaSigObjectTest, InfoText) {
    char info[512];
    const std::string bare = "APISPECVERSION=1.9h\r\nQUILLETVERSION=1.9.20.0\r\nQUILLETVENDOR=Varnox\r\n"
                             "APILOGFILE=quillet.log\r\nAPILOGLEVEL=1\r\n";
    Outcome o;
    // Exactly the text without its terminating zero, hence one byte short. The call refuses, sets
    // len to the needed size, and the second call succeeds with that same len.
    int len = static_cast<int>(bare.size());
    o.code = zka_sig_get_info(1, &len, info, &o.errLen, o.err);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "00 01");
    EXPECT_EQ(len, static_cast<int>(bare.size()) + 1);
    o.code = zka_sig_get_info(1, &len, info, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.errLen, 0);
    EXPECT_EQ(std::string(info), bare);
    EXPECT_EQ(info[bare.size()], '\0');

    Open();
    len = sizeof info;
    ASSERT_EQ(zka_sig_get_info(1, &len, info, &o.errLen, o.err), 0);
    // The lines about the terminal are added only once one is open; before that the same call gave
    // the library's part alone.
    EXPECT_EQ(std::string(info), bare + "KTVERSION=2.1\r\nKTVENDOR=Varnox\r\nKTNAME=" + kReader +
                                     "\r\nKTLOGFILE=kt.log\r\nKTLOGLEVEL=0\r\n");
}

TEST_F(ZkaSigObjectTest, UnloadDestroysEachObjectOnce) {
    Open();
    // The counter runs on across tests in the process, so the test compares with its value here
    // and not with zero.
    const int releases = C_ZkaSigConfig::ReleaseCount();
    ClearLog();
    ZkaSigLibraryUnload();
    EXPECT_EQ((*kt_)->destroyed, 1) << "the object and with it its transport";
    EXPECT_EQ(C_ZkaSigConfig::ReleaseCount(), releases + 1);
    EXPECT_FALSE(C_ZkaSigConfig::Exists());
    EXPECT_TRUE(LogLines().empty()) << "nothing of the unload is written";
    // A second unload finds nothing to destroy, so both counts stay where they were.
    ZkaSigLibraryUnload();
    EXPECT_EQ((*kt_)->destroyed, 1);
    EXPECT_EQ(C_ZkaSigConfig::ReleaseCount(), releases + 1);
    // Leaves the library loaded again, as the test found it.
    ZkaSigLibraryLoad();
}

// Eight threads make 150 calls each, 1200 in all, against one terminal and one card handle. The
// empty script lets each command succeed, so a nonzero code or another terminal handle can only
// come from calls disturbing one another.
TEST_F(ZkaSigObjectTest, ConcurrentExportsAreSerialised) {
    const int card = OpenApplication();
    Answer({});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                Outcome o;
                int code = 0;
                // Adding the thread number shifts the sequence, so that different exports meet at
                // the same time instead of the threads running in step.
                switch ((t + i) % 4) {
                    case 0: code = zka_sig_alive(card, &o.errLen, o.err); break;
                    case 1: {
                        char info[512];
                        int len = sizeof info;
                        code = zka_sig_get_info(1, &len, info, &o.errLen, o.err);
                        break;
                    }
                    case 2: {
                        int ct = 0;
                        char name[80] = {}, api[20], kt[20], vendor[80];
                        code = zka_sig_open(&ct, name, api, kt, vendor, &o.errLen, o.err);
                        if (ct != 1) ++failures;
                        break;
                    }
                    default: {
                        ByteString out;
                        unsigned char buffer[16];
                        int len = sizeof buffer;
                        code = zka_sig_get_prot_data(card, &len, buffer, &o.errLen, o.err);
                        (void)out;
                    }
                }
                if (code != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Read only after the joins, when no thread can still add to it.
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
