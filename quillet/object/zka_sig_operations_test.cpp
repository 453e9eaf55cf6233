// The operations behind most exports over the scripted card terminal: PIN and password, signing,
// hashing, decipher, device authentication, certificates and keys, display message and notepad. Each
// table shows the bytes sent, the results and errLen/errCode.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "quillet/api/zka_sig_api.h"
#include "quillet/base/byte_string.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/kt/kt_command.h"
#include "testing/quillet/quillet_fixture.h"

namespace {

using quillet_testing::CardAnswer;
using quillet_testing::Hex;
using quillet_testing::HexOf;
using quillet_testing::InitAnswer;
using quillet_testing::KtAnswer;
using quillet_testing::Number;
using quillet_testing::Outcome;
using Strings = std::vector<std::string>;

// An array and not a pointer, because the tests also use its sizeof: that counts the terminating
// zero and gives an OID with one byte too many, while strlen gives the proper length.
const char kSha256WithRsa[] = "1.2.840.113549.1.1.11";
const char kSha256[] = "2.16.840.1.101.3.4.2.1";
const char kSha512[] = "2.16.840.1.101.3.4.2.3";
const char kSha384[] = "2.16.840.1.101.3.4.2.2";

// Card data with signature templates 12 and 42, authentication templates 05 and 46, and the file references.
ByteString RichCardData(const std::string& decryptionReference = "1C 20") {
    // Builds one template: object 81 with the identifier, one or two objects 80 that each hold a
    // complete card command, and then extra, which is appended as raw bytes and must already be
    // encoded. An empty second command leaves its object out.
    const auto templ = [](int tag, const std::string& id, const std::string& first, const std::string& second,
                          const std::string& extra) {
        ByteString value = EncodeTlv(0x81, Hex(id)) + EncodeTlv(0x80, Hex(first));
        if (!second.empty()) value += EncodeTlv(0x80, Hex(second));
        return EncodeTlv(static_cast<std::uint8_t>(tag), value + Hex(extra));
    };
    // In template 12 object 85 names file 0E 04, to which certificates are loaded, and 87 names 0E
    // 02 for the certificate reference. The signature templates hold two commands, one for the
    // signature key (B6) and one for the hash (AA); signing sends both, hash first.
    return templ(0xA4, "12", "00 22 41 B6 03 84 01 84", "00 22 41 AA 03 80 01 10", "85 02 0E 04 87 02 0E 02") +
           templ(0xA4, "42", "00 22 41 B6 06 84 01 84 80 01 42", "00 22 41 AA 03 80 01 40", "") +
           templ(0xA1, "05", "00 22 41 A4 03 84 01 82", "", "85 02 0E 14 87 02 0E 12") +
           templ(0xA1, "46", "00 22 41 A4 06 84 01 82 80 01 46", "", "") +
           templ(0xA1, "66", "00 22 41 A4 06 84 01 82 80 01 66", "", "") +
           EncodeTlv(0xAA, Hex("85 02 0E 24 87 02") + Hex(decryptionReference));
}

// Starts each test with an open application on card data that has templates and file references,
// and gives helpers to read the terminal commands apart from the card commands they carry.
class ZkaSigOperationsTest : public quillet_testing::QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        // Has to come before the restore, which needs the card handle set here.
        card_ = OpenApplicationWith(InitAnswer(RichCardData()));
        RestoreEnvironment();
    }
    // Has environment 1 restored (set at construction), so that the tables need not count the restore.
    void RestoreEnvironment() {
        Answer({});
        Outcome o;
        unsigned char out[8];
        int len = sizeof out;
        // The read serves only to trigger the pending restore, so its result is ignored; the
        // traffic it caused is dropped afterwards.
        zka_sig_get_prot_data(card_, &len, out, &o.errLen, o.err);
        Clear();
    }
    // Opens the application anew with other card data or key lengths. It leaves card_ with a new
    // handle, the traffic record empty and the answer function in place until a test sets its own.
    void Reopen(const ByteString& initAnswer) {
        Outcome o;
        // Needed before the next opening: without FINI an opening returns the handle that is
        // already in use.
        zka_sig_fini_signature_application(card_, &o.errLen, o.err);
        (*kt_)->answer = [initAnswer](const ByteString& command) {
            // The answer is captured by value because the function stays installed after Reopen
            // has returned.
            if (Number(command) == kKtInitSignatureApplication) return KtAnswer(initAnswer);
            return KtAnswer({});
        };
        int errLen = 6;
        unsigned char efId[24], efGdo[12], keyFlag = 0, err[6];
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with whatever handle is left.
        ASSERT_EQ(zka_sig_init_signature_application(1, &card_, efId, efGdo, &keyFlag, &errLen, err), 0);
        Clear();
    }
    // The KT commands sent other than 14, as hex texts.
    Strings KtHex() {
        // Command 14 is the one that carries card commands; those are read through ApdusHex, so
        // tests can check the two kinds of traffic separately.
        Strings out;
        for (const ByteString& command : (*kt_)->sent)
            if (Number(command) != kKtTransparentCmd) out.push_back(HexOf(command));
        return out;
    }
    void Clear() { (*kt_)->sent.clear(); }
    // Searches each log line for a piece of text, with case counting. Log hex is in lower case
    // while HexOf gives upper case, so a text holding letters has to be written as "aa bb", or a
    // check for its absence would prove nothing.
    bool LogHas(const std::string& text) const {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Changes with each Reopen, as ended card handles are not given out again.
    int card_ = 0;
};

// These exports add nothing to the command but the handle: a number byte, the length 00 04 and the
// terminal's card handle 00 00 00 01. A wrong number here would start a different operation on the
// reader.
TEST_F(ZkaSigOperationsTest, PinAndPasswordCommands) {
    struct Case {
        const char* name;
        int (*call)(int, int*, unsigned char*);
        const char* sent;
    };
    const Case cases[] = {
        {"change PIN", zka_sig_change_signature_PIN, "09 00 04 00 00 00 01"},
        {"reset PIN", zka_sig_reset_signature_PIN, "0A 00 04 00 00 00 01"},
        {"verify CSA", zka_sig_verify_CSA_password, "0B 00 04 00 00 00 01"},
        {"change CSA", zka_sig_change_CSA_password, "0C 00 04 00 00 00 01"},
        {"reset card", zka_sig_reset_signature_card, "FD 00 04 00 00 00 01"},
    };
    for (const Case& c : cases) {
        Answer({});
        Clear();
        Outcome o;
        o.code = c.call(card_, &o.errLen, o.err);
        EXPECT_EQ(o.code, 0) << c.name;
        EXPECT_EQ(KtHex(), Strings{c.sent}) << c.name;
    }
    // A PIN entry cancelled or timed out on the reader keeps the terminal's result.
    for (const char* block : {"00 01 02 09 00 00", "00 01 02 08 00 00"}) {
        // The second argument replaces the answer for one terminal command by its number; other
        // commands keep the normal success.
        Answer({}, {{kKtVerifyCsaPassword, KtAnswer({}, Hex(block))}});
        Outcome o;
        o.code = zka_sig_verify_CSA_password(card_, &o.errLen, o.err);
        EXPECT_EQ(o.code, 4) << block;
        EXPECT_EQ(o.Err(), block);
    }
    Answer({}, {{kKtChangeSignaturePin, KtAnswer({}, Hex("00 01 02 09 00 00"))}});
    Outcome o;
    o.code = zka_sig_change_signature_PIN(card_, &o.errLen, o.err);
    EXPECT_EQ(o.code, 4);
    EXPECT_TRUE(LogHas(" , ChangeSignaturePIN failed with '00 01 02 09 00 00 '"));
}

// The old password is typed in a dialog on the computer and travels in the command, unlike the
// plain change, which sends the handle alone. The test therefore checks both what is sent and what
// is logged.
TEST_F(ZkaSigOperationsTest, AlphanumericCsaChangeKeepsTheOldPasswordSecret) {
    struct Case {
        const char* name;
        std::optional<std::string> typed;  // none: cancelled
        int code;
        const char* err;
        const char* sent;  // KT command 12, or nothing
    };
    // 0C 00 0D announces 13 bytes: four of handle, one length byte 08 and the eight characters.
    // Nine characters are refused before the terminal is asked, as is a cancelled dialog, which
    // has its own error 02 01.
    const Case cases[] = {
        {"eight characters", std::string("abcd1234"), 0, "", "0C 00 0D 00 00 00 01 08 61 62 63 64 31 32 33 34"},
        {"cancelled", std::nullopt, 3, "02 01", nullptr},
        {"more than the terminal takes", std::string("abcd12345"), 3, "00 02", nullptr},
    };
    for (const Case& c : cases) {
        // Stands in for the dialog. Returning false means that the user cancelled; otherwise the
        // text is put into password.
        SetAskCsaPassword([&c](std::string& password) {
            if (!c.typed) return false;
            password = *c.typed;
            return true;
        });
        Answer({});
        Clear();
        ClearLog();
        Outcome o;
        o.code = zka_sig_change_alphanum_CSA_password(card_, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ(KtHex(), c.sent ? Strings{c.sent} : Strings{}) << c.name;
        EXPECT_FALSE(LogHas("61 62 63 64")) << c.name << ": the old password is in no log line";
        if (!c.typed) {
            EXPECT_TRUE(LogHas("C_ZKASIG CHANGE_CSA_PASSWORD - leaving by userabort"));
        }
    }
    // The installed function refers to the table entry of the loop, which is gone by now, so it
    // must not stay installed for later tests.
    SetAskCsaPassword(nullptr);
}

TEST_F(ZkaSigOperationsTest, CsaPasswordResetAndRetryCounters) {
    // Four answers for four commands: the master file, file 00 12, the restore of environment 2,
    // and the challenge with its eight random bytes.
    Answer({"90 00", "90 00", "90 00", "01 02 03 04 05 06 07 08 90 00"});
    Clear();
    unsigned char rnd[8] = {};
    Outcome o;
    o.code = zka_sig_reset_CSA_init(card_, rnd, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(HexOf(ByteString(reinterpret_cast<char*>(rnd), 8)), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(kt_->ApdusHex(), (Strings{"00 A4 00 0C", "00 A4 02 0C 02 00 12", "00 22 F3 02", "00 84 00 00 00"}));

    // Environment 2 stays for the reset; a block of 4 + 2 + 13 + 2 + 21 bytes; then environment 1.
    Answer({});
    Clear();
    ClearLog();
    // Five header bytes and eight of data make 13 (0D); the second command has five and sixteen,
    // hence 21 (15 in hex). Each is preceded by its two-byte length in the block sent.
    const ByteString reset = Hex("00 2C 01 03 08 AA BB CC DD EE FF 11 22");
    const ByteString newPassword = ByteString(Hex("00 2C 02 03 10")) + ByteString(16, 'Q');
    o.code = zka_sig_reset_CSA_password(card_, static_cast<int>(reset.size()), reinterpret_cast<const unsigned char*>(reset.data()),
                                        static_cast<int>(newPassword.size()),
                                        reinterpret_cast<const unsigned char*>(newPassword.data()), &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // First the reset, then the card command that brings environment 1 back. In the other order
    // the reset would no longer find the environment that the challenge was made in.
    ASSERT_EQ((*kt_)->sent.size(), 2u);
    EXPECT_EQ(Number((*kt_)->sent[0]), kKtResetCsaPassword);
    EXPECT_EQ(HexOf((*kt_)->sent[0].substr(1, 2)), "00 2A") << "42 bytes of data";
    EXPECT_EQ((*kt_)->sent[0].substr(3), Hex("00 00 00 01 00 0D") + reset + Hex("00 15") + newPassword);
    EXPECT_EQ(kt_->ApdusHex(), Strings{"00 22 F3 01"});
    EXPECT_FALSE(LogHas("aa bb cc")) << "the reset commands are in no log line";
    EXPECT_TRUE(LogHas("<13 bytes> , <21 bytes>"));

    // After the challenge, reading the PIN's counter restores environment 1 first.
    Answer({"90 00", "90 00", "90 00", "01 02 03 04 05 06 07 08 90 00", "90 00", "90 00", "90 00", "01 03 90 00"});
    zka_sig_reset_CSA_init(card_, rnd, &o.errLen, o.err);
    Clear();
    unsigned char counter = 0;
    o.code = zka_sig_get_fbz_signature_pin(card_, &counter, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // The counter is the second byte of the record 01 03. The first byte is not returned.
    EXPECT_EQ(counter, 3);
    EXPECT_EQ(kt_->ApdusHex(), (Strings{"00 A4 04 0C 06 D2 76 00 00 66 01", "00 22 F3 01", "00 A4 02 0C 02 00 16",
                                        "00 B2 01 04 00"}));

    // One counter export with its scripted answers. A value of -1 and an empty apdus list mean
    // that the test does not look at them.
    struct Counter {
        const char* name;
        int (*call)(int, unsigned char*, int*, unsigned char*);
        Strings answers;
        int code;
        int value;
        Strings apdus;
    };
    // The PIN record needs two bytes, so 01 alone is refused with 03 01. For the CSA password byte
    // 4 of the search answer is 02 and record 2 is read next, whose second byte is the counter. An
    // answer without byte 4 ends the call.
    const Counter counters[] = {
        {"PIN record of one byte", zka_sig_get_fbz_signature_pin, {"90 00", "90 00", "01 90 00"}, 3, -1, {}},
        {"CSA password", zka_sig_get_fbz_csa_password, {"90 00", "90 00", "01 9F 0E 03 02 90 00", "90 00", "01 02 90 00"}, 0, 2,
         {"00 A4 00 0C", "00 A4 02 0C 02 00 15", "00 A2 01 07 04 04 02 0E 03 00", "00 A4 02 0C 02 00 16", "00 B2 02 04 00"}},
        {"search answer of four bytes", zka_sig_get_fbz_csa_password, {"90 00", "90 00", "01 9F 0E 03 90 00"}, 3, -1, {}},
    };
    for (const Counter& c : counters) {
        Answer(c.answers);
        Clear();
        // EE is not an expected counter, so a value left over from the previous entry cannot pass
        // for a result.
        counter = 0xEE;
        o.code = c.call(card_, &counter, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        if (c.value >= 0) { EXPECT_EQ(counter, c.value) << c.name; }
        if (c.code == 3) { EXPECT_EQ(o.Err(), "03 01") << c.name; }
        if (!c.apdus.empty()) { EXPECT_EQ(kt_->ApdusHex(), c.apdus) << c.name; }
    }
}

// The card handle outlives the closing of its terminal: the call gets as far as the terminal's
// state and fails there with code 1 and 01, not with an unknown handle.
TEST_F(ZkaSigOperationsTest, ResetOfTheCardNeedsAnOpenedTerminal) {
    Outcome o;
    zka_sig_close(1, &o.errLen, o.err);
    // Drops the CLOSE command, so that the check below sees only what the reset itself sends.
    Clear();
    o.code = zka_sig_reset_signature_card(card_, &o.errLen, o.err);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.Err(), "01");
    EXPECT_TRUE((*kt_)->sent.empty());
}

// Walks through signing in three stages: arguments refused without traffic, terminal answers that
// are taken apart, and signing a hash that is already on the card.
TEST_F(ZkaSigOperationsTest, SignatureArgumentsAndCommands) {
    const ByteString hash32(32, '\x5A');
    struct Case {
        const char* name;
        std::string oid;
        ByteString hash;
        int capacity;
        int code;
        const char* err;
        bool sends;
    };
    // The OID must match to the byte, so its terminating zero makes it unknown. SHA-384 is refused
    // with the same 00 03 because the card data has no template for it. The hash must have the
    // length its algorithm produces, 32 bytes for SHA-256.
    const Case cases[] = {
        {"trailing zero in the OID", std::string(kSha256WithRsa, sizeof kSha256WithRsa), hash32, 256, 3, "00 03", false},
        {"unknown OID", "1.2.3", hash32, 256, 3, "00 03", false},
        {"SHA-256 with a 20-byte hash", kSha256WithRsa, ByteString(20, 'a'), 256, 3, "00 02", false},
        {"no template for SHA-384", "1.2.840.113549.1.1.12", ByteString(48, 'a'), 256, 3, "00 03", false},
        {"empty hash without a hash on the card", kSha256WithRsa, {}, 256, 3, "00 02", false},
        {"buffer below the key length", kSha256WithRsa, hash32, 255, 3, "00 01", false},
    };
    for (const Case& c : cases) {
        Clear();
        Outcome o;
        unsigned char sig[512];
        int sigLen = c.capacity;
        o.code = zka_sig_digital_signature(card_, static_cast<int>(c.oid.size()), c.oid.data(), static_cast<int>(c.hash.size()),
                                           reinterpret_cast<const unsigned char*>(c.hash.data()), &sigLen, sig, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ((*kt_)->sent.empty(), !c.sends) << c.name;
        // A buffer of 255 bytes is one short of the 256-byte key; the call sets the needed length
        // and sends nothing.
        if (c.capacity < 256) { EXPECT_EQ(sigLen, 256) << c.name; }
    }

    // With a hash: handle, hash, hash template, signature template; the answer's length must fit.
    const ByteString signature(256, '\x33');
    struct Answered {
        const char* name;
        ByteString answer;
        int code;
        const char* err;
    };
    // The terminal puts a two-byte length before the signature: 01 00 is 256 and matches the bytes
    // that follow. 01 01 promises one more than there is, and 00 00 is no signature; both give
    // code 1 with 03. A real error block is passed on instead.
    const Answered answers[] = {
        {"signature", KtAnswer(Hex("01 00") + signature), 0, ""},
        {"length too long", KtAnswer(Hex("01 01") + signature), 1, "03"},
        {"length alone", KtAnswer(Hex("00 00")), 1, "03"},
        {"all-zero error block", KtAnswer({}, Hex("00 00 00 00 00 00")), 1, "03"},
        {"PIN entry cancelled", KtAnswer({}, Hex("00 01 02 09 00 00")), 4, "00 01 02 09 00 00"},
    };
    for (const Answered& a : answers) {
        Answer({}, {{kKtDigitalSignature, a.answer}});
        Clear();
        Outcome o;
        unsigned char sig[512];
        int sigLen = sizeof sig;
        o.code = zka_sig_digital_signature(card_, static_cast<int>(std::strlen(kSha256WithRsa)), kSha256WithRsa, 32,
                                           reinterpret_cast<const unsigned char*>(hash32.data()), &sigLen, sig, &o.errLen, o.err);
        EXPECT_EQ(o.code, a.code) << a.name;
        EXPECT_EQ(o.Err(), a.err) << a.name;
        ASSERT_EQ(KtHex().size(), 1u);
        // The first three bytes, command number and length, are skipped. Each part after the
        // handle has a one-byte length: 20 for the hash, 08 and 0B for the templates. The hash
        // template comes first although the card data lists it second.
        EXPECT_EQ((*kt_)->sent.back().substr(3),
                  Hex("00 00 00 01 20") + hash32 + Hex("08 00 22 41 AA 03 80 01 40 0B 00 22 41 B6 06 84 01 84 80 01 42"))
            << a.name;
        if (a.code == 0) {
            EXPECT_EQ(sigLen, 256);
            EXPECT_EQ(ByteString(reinterpret_cast<char*>(sig), 256), signature);
        }
    }

    // Right after a HASH of the same algorithm the card's hash is signed: 00 00 and no hash template.
    Answer({}, {{kKtDigitalSignature, KtAnswer(Hex("01 00") + signature)}});
    unsigned char hash[64];
    int hashLen = sizeof hash;
    Outcome o;
    // The four answers serve the SELECT, the hash template, the opening step of the hash and its
    // last piece, which returns the 32 bytes.
    Answer({"90 00", "90 00", "90 00", HexOf(hash32) + " 90 00"}, {{kKtDigitalSignature, KtAnswer(Hex("01 00") + signature)}});
    // Has the side effect that the next step relies on: the hash stays on the card, and the object
    // remembers that one is ready to sign.
    ASSERT_EQ(zka_sig_hash(card_, static_cast<int>(std::strlen(kSha256)), kSha256, 3, reinterpret_cast<const unsigned char*>("abc"),
                           0, nullptr, nullptr, &hashLen, hash, &o.errLen, o.err), 0);
    Clear();
    unsigned char sig[512];
    int sigLen = sizeof sig;
    o.code = zka_sig_digital_signature(card_, static_cast<int>(std::strlen(kSha256WithRsa)), kSha256WithRsa, 0, nullptr,
                                       &sigLen, sig, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // 12 is 18 bytes: four of handle, 00 for no hash, 00 for no hash template, and 0B with its
    // eleven bytes. Sending the hash template here would set up a new hash instead of using the
    // finished one.
    EXPECT_EQ(KtHex(), Strings{"04 00 12 00 00 00 01 00 00 0B 00 22 41 B6 06 84 01 84 80 01 42"});
    Clear();
    // The same call again is refused: a hash on the card can be signed once, and after that an
    // empty hash is an argument error.
    o.code = zka_sig_digital_signature(card_, static_cast<int>(std::strlen(kSha256WithRsa)), kSha256WithRsa, 0, nullptr,
                                       &sigLen, sig, &o.errLen, o.err);
    EXPECT_EQ(o.code, 3) << "the hash was signed: nothing is left to sign";
    EXPECT_TRUE((*kt_)->sent.empty());
}

// Whatever a caller's text holds, each API entry stays one line of the log, with no zero byte: control
// characters are written as \xNN.
TEST_F(ZkaSigOperationsTest, CallerTextCannotAddLinesToTheLog) {
    // Shaped like a genuine entry, with a line break, fourteen digits and the usual tag, so that
    // written raw it could not be told from a real line.
    const std::string forged = "\n20250101000000 : C_ZKASIG DIGITAL_SIGNATURE - leaving : 1 , forged";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> call;
        std::string text;
        const char* logged;
    };
    // These helpers ignore the result of the call, as most of the texts are refused. What counts
    // is the entry line, which is written with the caller's text in it either way.
    const auto sign = [this](const std::string& oid) {
        Outcome o;
        unsigned char hash[32] = {}, sig[512];
        int sigLen = sizeof sig;
        zka_sig_digital_signature(card_, static_cast<int>(oid.size()), oid.data(), sizeof hash, hash, &sigLen, sig,
                                  &o.errLen, o.err);
    };
    const auto hashOn = [this](const std::string& oid) {
        Outcome o;
        unsigned char counter[8] = {}, hash[64];
        int hashLen = sizeof hash;
        zka_sig_hash(card_, static_cast<int>(oid.size()), oid.data(), 0, nullptr, 0, nullptr, counter, &hashLen, hash,
                     &o.errLen, o.err);
    };
    const auto open = [](const std::string& reader) {
        Outcome o;
        int ct = 0;
        char name[80] = {}, api[20], kt[20], vendor[80];
        // One byte less than the field is copied, so the zeroed buffer always keeps a terminating
        // zero.
        std::memcpy(name, reader.data(), std::min<std::size_t>(reader.size(), sizeof name - 1));
        zka_sig_open(&ct, name, api, kt, vendor, &o.errLen, o.err);
    };
    const auto wait = [](const std::string& reader) {
        Outcome o;
        int event = 0;
        zka_sig_wait_reader_event(reader.c_str(), 1, &event, &o.errLen, o.err);
    };
    const auto cancel = [](const std::string& reader) {
        Outcome o;
        zka_sig_cancel_wait_reader_event(reader.c_str(), &o.errLen, o.err);
    };
    // The doubled backslash in the expected texts stands for a real one: a line feed appears in
    // the log as four characters, \x0A. Only the control byte is replaced, so the [2J after the
    // escape stays as it is, and 7F is treated like the bytes below 20.
    const Case cases[] = {
        {"signature OID with a line feed", sign, kSha256WithRsa + forged,
         "1.2.840.113549.1.1.11\\x0A20250101000000 : C_ZKASIG DIGITAL_SIGNATURE - leaving : 1 , forged"},
        {"signature OID with its zero byte", sign, std::string(kSha256WithRsa, sizeof kSha256WithRsa),
         "1.2.840.113549.1.1.11\\x00 ,"},
        {"hash OID with a carriage return and an escape", hashOn, std::string(kSha256) + "\r\x1b[2J",
         "2.16.840.1.101.3.4.2.1\\x0D\\x1B[2J ,"},
        {"reader name to open", open, "R\nforged\t\x7f", "R\\x0Aforged\\x09\\x7F ,"},
        {"reader name to wait for", wait, "R\x01\x1f", "R\\x01\\x1F ,"},
        {"reader name to cancel", cancel, "R\n", "R\\x0A;"},
    };
    for (const Case& c : cases) {
        ClearLog();
        c.call(c.text);
        // Reads the raw file, as a zero byte or an added line break has to be looked for before
        // the log is split into lines.
        std::ifstream in(Home() / "quillet.log", std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(log.find('\0'), std::string::npos) << c.name;
        EXPECT_EQ(log.find("\n20250101000000"), std::string::npos) << c.name;
        bool found = false;
        for (const std::string& line : LogLines()) {
            // Every line is an entry of its own: fourteen digits of time were cut off, the tag follows.
            EXPECT_EQ(line.rfind("C_ZKASIG ", 0), 0u) << c.name << ": " << line;
            EXPECT_EQ(line.back(), ';') << c.name << ": " << line;
            // The checks above would also pass if the text were dropped altogether, so at least
            // one line has to contain it in its escaped form.
            found = found || line.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name << " is not logged as " << c.logged << "\n" << log;
    }
}

TEST_F(ZkaSigOperationsTest, HashCommands) {
    // One hash call. interim is the size of the chaining value handed in, 0 for a hash from the
    // start, and lenOut is hashLen after the call, whether it succeeds or not.
    struct Case {
        const char* name;
        const char* oid;
        std::size_t data;
        std::size_t interim;
        int capacity;
        int code;
        const char* err;
        int lenOut;
        Strings apdus;  // after SELECT, the restore and the template
    };
    // C3 is 195: three bytes for 80 81 C0 and 192 of data. The leading 10 marks a command that is
    // to be continued; the last one has 00.
    const std::string piece = "10 2A 90 A0 C3 80 81 C0";
    // 400 bytes go out as 192, 192 and 16, the last piece with 12 (18) = 2 + 16. SHA-512 goes on
    // from 64 bytes of state and eight of counter, 72 (48 in hex), and with its two header bytes
    // that makes 4A. A chaining value of the wrong size is refused.
    const Case cases[] = {
        {"capacity 7 for SHA-512", kSha512, 10, 0, 7, 3, "00 01", 64, {}},
        {"SHA-384 interim value of 20 bytes", kSha384, 10, 20, 64, 3, "00 02", 0, {}},
        {"SHA-256 interim value of 20 bytes", kSha256, 10, 20, 64, 3, "00 02", 0, {}},
        {"400 bytes", kSha256, 400, 0, 64, 0, "", 32,
         {"10 2A 90 A0 02 90 00 00", piece, piece, "00 2A 90 A0 12 80 10"}},
        {"no data: an empty last piece", kSha256, 0, 0, 64, 0, "", 32, {"10 2A 90 A0 02 90 00 00", "00 2A 90 A0 02 80 00 00"}},
        {"SHA-512 from its 64-byte chaining state", kSha512, 1, 64, 64, 0, "", 64,
         {"10 2A 90 A0 4A 90 48", "00 2A 90 A0 03 80 01 61 00"}},
    };
    for (const Case& c : cases) {
        const std::string result = c.lenOut == 64 ? HexOf(ByteString(64, '\x44')) : HexOf(ByteString(32, '\x44'));
        // Two commands come before the listed ones. All are answered with a bare 90 00 except the
        // last, which returns the hash.
        Strings answers(2 + c.apdus.size(), "90 00");
        if (!c.apdus.empty()) answers.back() = result + " 90 00";
        Answer(answers);
        Clear();
        const ByteString data(c.data, 'a');
        const ByteString interim(c.interim, '\x11');
        // Passed in each case; without a chaining value it has no effect, as the opening step then
        // is an empty object 90 00.
        const unsigned char counter[8] = {0, 0, 0, 0, 0, 0, 4, 0};
        unsigned char hash[64];
        int hashLen = c.capacity;
        Outcome o;
        o.code = zka_sig_hash(card_, static_cast<int>(std::strlen(c.oid)), c.oid, static_cast<int>(data.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(interim.size()),
                              reinterpret_cast<const unsigned char*>(interim.data()), counter, &hashLen, hash, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ(hashLen, c.lenOut) << c.name;
        Strings apdus = kt_->ApdusHex();
        if (c.apdus.empty()) {
            EXPECT_TRUE(apdus.empty()) << c.name;
            continue;
        }
        // The loop below reads two entries further on than the table, so a wrong count has to end
        // the test here.
        ASSERT_EQ(apdus.size(), c.apdus.size() + 2) << c.name;
        EXPECT_EQ(apdus[1].substr(0, 20), "00 22 41 AA 03 80 01") << c.name;
        for (std::size_t i = 0; i < c.apdus.size(); ++i)
            EXPECT_EQ(apdus[2 + i].substr(0, c.apdus[i].size()), c.apdus[i]) << c.name << " " << i;
        // The last command ends with 00, which asks the card for the hash.
        EXPECT_EQ(apdus.back().substr(apdus.back().size() - 2), "00") << c.name;
    }
    // An empty answer to the last step is no hash.
    Answer({"90 00", "90 00", "90 00"});
    unsigned char hash[64];
    int hashLen = 64;
    Outcome o;
    o.code = zka_sig_hash(card_, static_cast<int>(std::strlen(kSha256)), kSha256, 1, reinterpret_cast<const unsigned char*>("a"),
                          0, nullptr, nullptr, &hashLen, hash, &o.errLen, o.err);
    // The card reported success but sent no hash, so the call fails with code 1 instead of
    // returning a length of zero.
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.Err(), "03");
}

// Covers the length of the ciphertext, which must equal that of the key, the switch to long length
// fields, and the single repeat after the card asks for the CSA password.
TEST_F(ZkaSigOperationsTest, DecipherLengthsAndTheCsaPassword) {
    struct Case {
        std::size_t keyLength;
        std::size_t cryptLength;
        int code;
        const char* head;  // of the DECIPHER command
    };
    // A byte 81 goes before the ciphertext, so 254 bytes need a length of 255, FF, the last that
    // fits one byte. With 255 the length is 256 and takes the three-byte form 00 01 00. A key of
    // 257 bytes is refused even with matching data.
    const Case cases[] = {
        {256, 255, 3, nullptr},       // one byte short of the key length
        {254, 254, 0, "00 2A 80 86 FF 81"},
        {255, 255, 0, "00 2A 80 86 00 01 00 81"},
        {256, 256, 0, "00 2A 80 86 00 01 01 81"},
        {257, 257, 3, nullptr},
    };
    for (const Case& c : cases) {
        // The last three numbers are key lengths: the second belongs to the authentication key,
        // the third to the decryption key varied here.
        Reopen(InitAnswer(RichCardData(), 256, 256, static_cast<int>(c.keyLength)));
        Answer({"90 00", "90 00", "70 6C 61 69 6E 90 00"});
        ClearLog();
        const ByteString crypt(c.cryptLength, '\x07');
        unsigned char plain[300];
        int plainLen = sizeof plain;
        Outcome o;
        o.code = zka_sig_decrypt(card_, static_cast<int>(crypt.size()), reinterpret_cast<const unsigned char*>(crypt.data()),
                                 &plainLen, plain, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.cryptLength;
        const Strings apdus = kt_->ApdusHex();
        if (!c.head) {
            EXPECT_EQ(o.Err(), "00 02");
            EXPECT_TRUE(apdus.empty());
            continue;
        }
        ASSERT_EQ(apdus.size(), 3u);
        EXPECT_EQ(apdus[1], "00 22 41 B8 06 84 01 83 80 01 1A") << "key flag 1: key reference 83";
        EXPECT_EQ(apdus[2].substr(0, std::strlen(c.head)), c.head);
        // Counts characters: the head, a space, three for each ciphertext byte, and the closing
        // length, which is "00" in the short form or "00 00" in the long one. For 254 bytes the
        // closing part has 2 characters, for 255 it has 5.
        EXPECT_EQ(apdus[2].size(), (std::strlen(c.head) + 1 + 3 * c.cryptLength + (c.cryptLength > 254 ? 5 : 2)));
        EXPECT_EQ(plainLen, 5);
        EXPECT_FALSE(LogHas("70 6c 61")) << "plaintext is never logged";
        EXPECT_TRUE(LogHas("C_ZKASIG DECRYPT - result : 0 , ''"));
    }
    // 69 82: the CSA password once on the PIN pad, then the DECIPHER alone once more.
    Reopen(InitAnswer(RichCardData("1C 50"), 256, 128, 256));
    Answer({"90 00", "90 00", "69 82", "70 90 00"});
    const ByteString crypt(128, '\x07');
    unsigned char plain[300];
    int plainLen = sizeof plain;
    Outcome o;
    o.code = zka_sig_decrypt(card_, 128, reinterpret_cast<const unsigned char*>(crypt.data()), &plainLen, plain, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    const Strings apdus = kt_->ApdusHex();
    ASSERT_EQ(apdus.size(), 4u);
    EXPECT_EQ(apdus[1], "00 22 41 B8 06 84 01 82 80 01 1A") << "key flag 0: key reference 82";
    // Only the DECIPHER is repeated; the application and the key chosen before it are still in
    // force after the password check.
    EXPECT_EQ(apdus[2], apdus[3]);
    EXPECT_EQ(KtHex(), Strings{"0B 00 04 00 00 00 01"});
    // A second refusal is the result.
    Answer({"90 00", "90 00", "69 82", "69 82"});
    Clear();
    o.code = zka_sig_decrypt(card_, 128, reinterpret_cast<const unsigned char*>(crypt.data()), &plainLen, plain, &o.errLen, o.err);
    EXPECT_EQ(o.code, 5);
    EXPECT_EQ(o.Err(), "00 2A 80 86 69 82");
    // One password entry and no more: a second 69 82 is returned as code 5, so a caller cannot run
    // into a loop of PIN pad requests.
    EXPECT_EQ(KtHex().size(), 1u);
}

// The selector is the template identifier as a plain number: 5 is 05, 70 is 46, 102 is 66 and 22
// is 16. The template together with the key length decides how much data is allowed.
TEST_F(ZkaSigOperationsTest, AuthenticationLengthRules) {
    struct Case {
        int authLength;
        int selector;
        std::size_t data;
        int code;
        const char* err;
        const char* head;
    };
    // With a 128-byte key 51 bytes pass and 52 do not. The 384-byte key needs the long length form
    // even for 20 bytes of data, 00 00 14, because an answer of more than 256 bytes cannot be
    // asked for with a short length.
    const Case cases[] = {
        {128, 5, 51, 0, "", "00 88 00 00 33"},
        {128, 5, 52, 3, "00 02", nullptr},
        {128, 70, 32, 0, "", "00 88 00 00 20"},  // selector 70 (template 46): L = 32
        {128, 102, 64, 3, "00 02", nullptr},     // selector 102 needs a key of 160 bytes
        {160, 102, 64, 0, "", "00 88 00 00 40"},
        {256, 22, 20, 3, "00 03", nullptr},      // no template 16 on the card
        {384, 5, 20, 0, "", "00 88 00 00 00 00 14"},
        {256, 9, 20, 3, "00 03", nullptr},
    };
    for (const Case& c : cases) {
        // The key length is part of the opening's answer, so the application has to be opened
        // again for each entry.
        Reopen(InitAnswer(RichCardData(), 256, c.authLength, 256));
        Answer({"90 00", "90 00", "0A 0B 90 00"});
        const ByteString data(c.data, '\x01');
        unsigned char sig[512];
        int sigLen = c.authLength;
        Outcome o;
        o.code = zka_sig_cs_authentication_selPad(card_, c.selector, static_cast<int>(data.size()),
                                                  reinterpret_cast<const unsigned char*>(data.data()), &sigLen, sig, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.authLength << " " << c.data;
        EXPECT_EQ(o.Err(), c.err) << c.authLength << " " << c.data;
        if (c.head) { EXPECT_EQ(kt_->ApdusHex().back().substr(0, std::strlen(c.head)), c.head); }
    }
    // A buffer below the key length: the needed size, no card command.
    Clear();
    unsigned char sig[512];
    // Ten bytes are far below the 256-byte key of the last table entry, whose opening is still in
    // force.
    int sigLen = 10;
    Outcome o;
    o.code = zka_sig_cs_authentication(card_, 1, sig, &sigLen, sig, &o.errLen, o.err);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "00 01");
    EXPECT_EQ(sigLen, 256);
    EXPECT_TRUE((*kt_)->sent.empty());
}

// Follows one device authentication: the certificate goes to the card, keys are chosen, the card
// signs the caller's random number, and a new challenge is fetched. The answers below must stay in
// this order.
TEST_F(ZkaSigOperationsTest, DeviceAuthenticationCommands) {
    // Builds a certificate whose two inner objects have exactly the sizes asked for, as the way it
    // is sent depends on them.
    const auto certificate = [](std::size_t signature, std::size_t key) {
        // Value lengths that make whole objects of the sizes asked (tag 2 bytes, length 1 or 2).
        const auto value = [](std::size_t whole) { return whole - (whole - 3 < 128 ? 3 : 4); };
        const ByteString s37 = EncodeTlvElement(Hex("5F 37"), ByteString(value(signature), 'S'), value(signature));
        const ByteString s38 = EncodeTlvElement(Hex("5F 38"), ByteString(value(key), 'K'), value(key));
        return EncodeTlvElement(Hex("7F 21"), s37 + s38, s37.size() + s38.size());
    };
    struct Case {
        std::size_t s37, s38;
        Strings heads;
    };
    // Only the two inner objects are sent, without the 7F 21 around them. 259 + 40 bytes go out as
    // two chained commands, one for each object; 250 + 30 = 280 (01 18) fit in a single one.
    const Case cases[] = {
        {259, 40, {"10 2A 00 AE 00 01 03", "00 2A 00 AE 28"}},
        {250, 30, {"00 2A 00 AE 00 01 18"}},
    };
    const ByteString keyRef = Hex("00 00 00 00 11 22 33 44 55 66 77 88");
    const ByteString random = Hex("01 02 03 04 05 06 07 08");
    for (const Case& c : cases) {
        Strings answers(c.heads.size() + 1, "90 00");
        answers.push_back("70 71 90 00");
        answers.push_back("C1 C2 C3 C4 C5 C6 C7 C8 90 00");
        Answer(answers);
        Clear();
        const ByteString cert = certificate(c.s37, c.s38);
        unsigned char rnd[8];
        std::memcpy(rnd, random.data(), 8);
        unsigned char token[300];
        int tokenLen = sizeof token;
        Outcome o;
        // The same buffer serves as random number in and challenge out, so the input has to be
        // used up before the output is written.
        o.code = zka_sig_icc_aut(card_, static_cast<int>(cert.size()), reinterpret_cast<const unsigned char*>(cert.data()),
                                 reinterpret_cast<const unsigned char*>(keyRef.data()), rnd, rnd, &tokenLen, token, &o.errLen, o.err);
        EXPECT_EQ(o.code, 0) << c.s37;
        const Strings apdus = kt_->ApdusHex();
        ASSERT_EQ(apdus.size(), c.heads.size() + 3);
        for (std::size_t i = 0; i < c.heads.size(); ++i) EXPECT_EQ(apdus[i].substr(0, c.heads[i].size()), c.heads[i]);
        // 11 is 17 bytes: 83 0C with the twelve bytes of the key reference, and 84 01 05.
        EXPECT_EQ(apdus[c.heads.size()], "00 22 C1 A4 11 83 0C 00 00 00 00 11 22 33 44 55 66 77 88 84 01 05");
        // The card is given 16 bytes: the eight random ones and then the last eight of the key
        // reference, without its four leading zeros.
        EXPECT_EQ(apdus[c.heads.size() + 1], "00 88 00 00 10 01 02 03 04 05 06 07 08 11 22 33 44 55 66 77 88 00");
        EXPECT_EQ(HexOf(ByteString(reinterpret_cast<char*>(rnd), 8)), "C1 C2 C3 C4 C5 C6 C7 C8");
        EXPECT_EQ(tokenLen, 2);
    }
    const ByteString token(300, '\x09');
    Answer({});
    Clear();
    Outcome o;
    o.code = zka_sig_ifd_aut(card_, 300, reinterpret_cast<const unsigned char*>(token.data()), &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // 300 bytes are 01 2C, more than one length byte can hold, so the long form is used.
    EXPECT_EQ(kt_->ApdusHex()[0].substr(0, 20), "00 82 00 00 00 01 2C");
}

TEST_F(ZkaSigOperationsTest, LoadingCertificates) {
    const ByteString first(200, '\x01'), second(10, '\x02');
    ZkaSigBlob blobs[] = {{200, reinterpret_cast<const unsigned char*>(first.data())},
                          {10, reinterpret_cast<const unsigned char*>(second.data())}};
    Answer({});
    Clear();
    Outcome o;
    // Number 0 takes the way through the terminal: the commands are packed into one block, with
    // the target file 0E 04 in front.
    o.code = zka_sig_load_certificate(card_, 0, 2, blobs, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    ASSERT_EQ(KtHex().size(), 1u);
    // The 221 bytes are 4 of handle, 2 of file, 1 of count, and 2 + 200 and 2 + 10 for the
    // commands with their lengths. The last 00 compared is the upper half of the first length.
    EXPECT_EQ((*kt_)->sent[0].substr(0, 11), Hex("05 00 DD 00 00 00 01 0E 04 02 00") ) << "221 bytes, count 02";
    EXPECT_EQ(kt_->ApdusHex().size(), 0u);

    Clear();
    // An F in the high nibble sends the commands to the card one by one, while the low nibble
    // still gives the certificate number.
    o.code = zka_sig_load_certificate(card_, 0xF0, 2, blobs, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(KtHex().empty()) << "straight to the card";
    const Strings apdus = kt_->ApdusHex();
    // SELECT of the application, SELECT of the file, and the two commands handed in.
    ASSERT_EQ(apdus.size(), 4u);
    EXPECT_EQ(apdus[0], "00 A4 04 0C 06 D2 76 00 00 66 01");
    EXPECT_EQ(apdus[1], "00 A4 02 0C 02 0E 04");

    // Refusals, each with the reader selection's dialog and no traffic.
    std::vector<ZkaSigBlob> many(256, ZkaSigBlob{1, reinterpret_cast<const unsigned char*>("x")});
    const ByteString big(8193, 'b');
    ZkaSigBlob tooBig[] = {{8193, reinterpret_cast<const unsigned char*>(big.data())}};
    ZkaSigBlob negative[] = {{-1, reinterpret_cast<const unsigned char*>("x")}};
    struct Case {
        const char* name;
        int number;
        unsigned count;
        const ZkaSigBlob* blobs;
        const char* err;
    };
    // The number of commands travels in one byte, so 256 cannot be expressed. Certificate 5 is a
    // valid number that the card data has no file for, hence 01 01, while 6 is no valid number,
    // hence 00 04, with or without the F.
    const Case cases[] = {
        {"low nibble 6", 0x06, 2, blobs, "00 04"},
        {"F6", 0xF6, 2, blobs, "00 04"},
        {"256 commands", 0, 256, many.data(), "00 02"},
        {"8193 bytes", 0, 1, tooBig, "00 02"},
        {"negative length", 0, 1, negative, "00 02"},
        {"no file for certificate 5", 5, 2, blobs, "01 01"},
    };
    PickReader(0, "");
    for (const Case& c : cases) {
        Clear();
        o.code = zka_sig_load_certificate(card_, c.number, c.count, c.blobs, &o.errLen, o.err);
        EXPECT_EQ(o.code, 3) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_TRUE((*kt_)->sent.empty()) << c.name;
    }
    EXPECT_EQ(PickCalls(1), 6) << "the certificate error dialog after every failed load";

    // The reference: KT command 6, or straight to the card.
    const ByteString reference = Hex("00 D6 00 00 02 01 02");
    Clear();
    o.code = zka_sig_load_certificate_reference(card_, 0, 7, reinterpret_cast<const unsigned char*>(reference.data()), &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    // 0F is 15 bytes: four of handle, file 0E 02, the length 00 07 and the seven-byte command.
    EXPECT_EQ(KtHex(), Strings{"06 00 0F 00 00 00 01 0E 02 00 07 00 D6 00 00 02 01 02"});
    o.code = zka_sig_load_certificate_reference(card_, 1, 7, reinterpret_cast<const unsigned char*>(reference.data()), &o.errLen, o.err);
    EXPECT_EQ(o.Err(), "00 04");
}

TEST_F(ZkaSigOperationsTest, ReadingFiles) {
    // One full read: 256 bytes, the most that a single short command returns, with its status
    // word.
    const std::string full = HexOf(ByteString(256, '\x30')) + " 90 00";
    struct Case {
        const char* name;
        int certNo;
        Strings answers;  // after SELECT application, restore (first call only) and SELECT file
        int code;
        const char* err;
        int length;
        Strings reads;
    };
    // 30 82 04 B0: 1204 bytes in all.
    const std::string head = "30 82 04 B0 " + HexOf(ByteString(252, '\x01')) + " 90 00";
    const std::string piece = HexOf(ByteString(256, '\x01')) + " 90 00";
    // 1204 bytes are four full reads and one of 180 (B4). 30 82 01 00 announces 260 bytes, so
    // after five the next read asks for 255 (FF) from offset 5, and an empty answer then is an
    // error. Bytes beyond the announced length are cut, and a three-byte length (83) is refused.
    const Case cases[] = {
        {"1204 bytes", 0, {"90 00", "90 00", head, piece, piece, piece, HexOf(ByteString(180, '\x01')) + " 90 00"}, 0, "", 1204,
         {"00 B0 00 00 00", "00 B0 01 00 00", "00 B0 02 00 00", "00 B0 03 00 00", "00 B0 04 00 B4"}},
        {"length byte 83", 0, {"90 00", "90 00", "30 83 01 00 00 90 00"}, 3, "01 04", 0, {"00 B0 00 00 00"}},
        {"a card that answers nothing", 0, {"90 00", "90 00", "30 82 01 00 01 90 00", "90 00"}, 3, "01 04", 0,
         {"00 B0 00 00 00", "00 B0 00 05 FF"}},
        {"longer than said: cut", 0, {"90 00", "90 00", "04 02 AA BB CC 90 00"}, 0, "", 4, {"00 B0 00 00 00"}},
        {"no file named: empty", 3, {}, 0, "", 0, {}},
        {"number 6", 6, {}, 3, "00 04", 0, {}},
    };
    Outcome o;
    unsigned char out[2048];
    int len = 0;
    for (const Case& c : cases) {
        Answer(c.answers);
        Clear();
        // Set again for each entry, as the previous call has replaced the capacity with a result.
        len = sizeof out;
        o.code = zka_sig_read_certificate(card_, c.certNo, &len, out, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.name;
        EXPECT_EQ(o.Err(), c.err) << c.name;
        EXPECT_EQ(len, c.length) << c.name;
        Strings reads;
        // Keeps the READ BINARY commands only, so the table need not repeat the selections.
        for (const std::string& apdu : kt_->ApdusHex())
            if (apdu.rfind("00 B0", 0) == 0) reads.push_back(apdu);
        EXPECT_EQ(reads, c.reads) << c.name;
    }

    // The whole file: 256 bytes, 44 more with 62 82, then 6B 00; an empty answer ends it too; offsets stop at 7FFF.
    struct Whole {
        const char* name;
        int keySel;
        Strings answers;
        int code;
        const char* err;
        int length;
    };
    const std::string key = "81 03 01 00 01 82 01 03 FF FF";
    // Selector 6 reads up to the end of the file, which 62 82, 6B 00 or an empty answer may mark.
    // A read answered with 62 81 is repeated up to three times. Selector 0 keeps just the two key
    // objects, 5 + 3 = 8 bytes, and drops the FF filling; an object that claims more than is left
    // gives 01 05.
    const Whole wholes[] = {
        {"300 bytes", 6, {"90 00", "90 00", full, HexOf(ByteString(44, '\x30')) + " 62 82", "6B 00"}, 0, "", 300},
        {"empty answer ends", 6, {"90 00", "90 00", "01 02 90 00", "90 00"}, 0, "", 2},
        {"corrupted thrice", 6, {"90 00", "90 00", "62 81", "62 81", "62 81", "01 90 00", "6B 00"}, 0, "", 1},
        {"corrupted four times", 6, {"90 00", "90 00", "62 81", "62 81", "62 81", "62 81"}, 5, "00 B0 00 00 62 81", 0},
        {"two objects of a key file", 0, {"90 00", "90 00", key + " 90 00", "6B 00"}, 0, "", 8},
        {"an object past the file", 0, {"90 00", "90 00", "81 03 01 00 01 82 05 03 90 00", "6B 00"}, 3, "01 05", 0},
        {"selector 1", 1, {}, 3, "00 04", 0},
    };
    for (const Whole& w : wholes) {
        Answer(w.answers);
        Clear();
        len = sizeof out;
        o.code = zka_sig_read_public_key(card_, w.keySel, &len, out, &o.errLen, o.err);
        EXPECT_EQ(o.code, w.code) << w.name;
        EXPECT_EQ(o.Err(), w.err) << w.name;
        EXPECT_EQ(len, w.length) << w.name;
    }
    // A file that never ends stops at offset 7FFF.
    auto never = std::make_shared<int>(0);
    (*kt_)->answer = [never](const ByteString& command) {
        if (Number(command) != kKtTransparentCmd) return KtAnswer({});
        // The first two commands are the selections and get a bare success; from then on each read
        // is answered with 256 more bytes.
        return ++*never <= 2 ? CardAnswer("90 00") : CardAnswer(HexOf(ByteString(256, '\x01')) + " 90 00");
    };
    // Larger than the 32768 bytes that the offsets can reach, so the refusal comes from the offset
    // limit and not from the buffer.
    std::vector<unsigned char> huge(70000);
    len = static_cast<int>(huge.size());
    o.code = zka_sig_read_public_key(card_, 7, &len, huge.data(), &o.errLen, o.err);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "01 04");
}

TEST_F(ZkaSigOperationsTest, KeyUsageCountersAndKeyAgreementCommands) {
    struct Case {
        int keySel;
        const char* record;
        int code;
        const char* err;
        int counter;
    };
    // Selectors 0 and 2 read records 1 and 2. Selector 4 depends on the key flag: record 3 with
    // flag 1, and record 2 with flag 0 as checked further down.
    const Case cases[] = {
        {4, "00 B2 03 04 00", 0, "", 300},  // key flag 1
        {0, "00 B2 01 04 00", 0, "", 300},
        {2, "00 B2 02 04 00", 0, "", 300},
        {1, nullptr, 3, "00 04", -1},
    };
    for (const Case& c : cases) {
        // The counter is object 91, found by stepping over A0 and its two bytes. 00 00 01 2C is
        // 300.
        Answer({"90 00", "90 00", "A0 02 01 02 91 04 00 00 01 2C 90 00"});
        Clear();
        int counter = -1;
        Outcome o;
        o.code = zka_sig_read_key_usage_counter(card_, c.keySel, &counter, &o.errLen, o.err);
        EXPECT_EQ(o.code, c.code) << c.keySel;
        EXPECT_EQ(o.Err(), c.err) << c.keySel;
        EXPECT_EQ(counter, c.counter) << c.keySel;
        if (c.record) { EXPECT_EQ(kt_->ApdusHex().back(), c.record) << c.keySel; }
    }
    Answer({"90 00", "90 00", "A0 00 90 00"});
    int counter = 0;
    Outcome o;
    o.code = zka_sig_read_key_usage_counter(card_, 0, &counter, &o.errLen, o.err);
    EXPECT_EQ(o.code, 5);
    // The record was read without trouble but has no object 91, which is reported as 01 02 and not
    // as a status word of the card.
    EXPECT_EQ(o.Err(), "01 02");
    Reopen(InitAnswer(RichCardData("1C 50")));
    // The counter may be shorter than four bytes: a single 07 is read as 7.
    Answer({"90 00", "90 00", "91 01 07 90 00"});
    o.code = zka_sig_read_key_usage_counter(card_, 4, &counter, &o.errLen, o.err);
    EXPECT_EQ(counter, 7);
    EXPECT_EQ(kt_->ApdusHex().back(), "00 B2 02 04 00") << "key flag 0";

    const ByteString select = Hex("0C A4 02 0C 05 01 02 03 04 05"), read = Hex("0C B0 00 00 04 99"), write = Hex("08 D6 00 00 01 55");
    const auto blob = [](const ByteString& b) { return ZkaSigBlob{static_cast<int>(b.size()), reinterpret_cast<const unsigned char*>(b.data())}; };
    // The second command is a read and has no place in a writing sequence. It is refused with 00
    // 07 only when its turn comes, so the SELECT before it has already been carried out.
    ZkaSigBlob writes[] = {blob(select), blob(read)};
    Answer({});
    Clear();
    o.code = zka_sig_write_public_key_ka(card_, 2, writes, &o.errLen, o.err);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.Err(), "00 07");
    EXPECT_EQ(kt_->ApdusHex().size(), 1u) << "the first command was sent";
    ZkaSigBlob reads[] = {blob(select), blob(read), blob(read)};
    // One entry fewer than there are commands: the SELECT comes first and returns no key, so
    // keys[0] belongs to the second command.
    ZkaSigKeyBuf keys[2] = {};
    Answer({"90 00", "AA 90 00", "BB CC 90 00"});
    o.code = zka_sig_read_public_key_ka(card_, 3, reads, keys, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(keys[0].len, 1);
    EXPECT_EQ(keys[1].len, 2);
    EXPECT_EQ(keys[1].data[1], 0xCC);
    Clear();
    o.code = zka_sig_read_public_key_ka(card_, 0, reads, keys, &o.errLen, o.err);
    EXPECT_EQ(o.Err(), "00 02") << "count 0 has no output buffer";
    ZkaSigBlob writesOk[] = {blob(select), blob(write)};
    o.code = zka_sig_write_public_key_ka(card_, 0, writesOk, &o.errLen, o.err);
    EXPECT_EQ(o.Err(), "00 02");
    EXPECT_TRUE((*kt_)->sent.empty());
    const ByteString oneByte = Hex("0C");
    // A single byte is too short to be a card command, which ends in 03 01 and not in the argument
    // error 00 02.
    ZkaSigBlob shortOne[] = {blob(oneByte)};
    o.code = zka_sig_write_public_key_ka(card_, 1, shortOne, &o.errLen, o.err);
    EXPECT_EQ(o.Err(), "03 01");
}

TEST_F(ZkaSigOperationsTest, DisplayMessageAndNotepad) {
    // The zero ends the text, so the x and y after it must not reach the terminal: everything from
    // the zero on is replaced by spaces.
    char message[8] = {'H', 'a', 'l', 'l', 'o', '\0', 'x', 'y'};
    Answer({});
    Clear();
    Outcome o;
    o.code = zka_sig_change_display_message(card_, message, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(std::string(message, 8), "Hallo   ") << "the caller's buffer is padded too";
    EXPECT_EQ(KtHex(), Strings{"08 00 0C 00 00 00 01 48 61 6C 6C 6F 20 20 20"});

    struct Read {
        ByteString answer;
        int code;
        const char* text;
    };
    // Reading treats the text alike: what follows a zero is dropped and the field is filled with
    // spaces. Nine bytes are too many and give code 3, yet the first eight are still copied.
    for (const Read& r : {Read{KtAnswer(Hex("41 42 00 43")), 0, "AB      "}, Read{KtAnswer(Hex("41 42 43 44 45 46 47 48 49")), 3, "ABCDEFGH"}}) {
        Answer({}, {{kKtReadDisplayMessage, r.answer}});
        char text[8] = {};
        o.code = zka_sig_read_display_message(card_, text, &o.errLen, o.err);
        EXPECT_EQ(o.code, r.code);
        EXPECT_EQ(std::string(text, 8), r.text);
    }

    // Notepad: the CSA password once on 69 82, then the READ RECORD alone once more; contents never logged.
    Answer({"90 00", "69 82", "53 45 43 52 45 54 90 00"});
    Clear();
    ClearLog();
    unsigned char data[300];
    int len = sizeof data;
    o.code = zka_sig_read_notepad(card_, 3, &len, data, &o.errLen, o.err);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(len, 6);
    // The application is selected once, and the record command is sent again unchanged after the
    // password check.
    EXPECT_EQ(kt_->ApdusHex(), (Strings{"00 A4 04 0C 09 D2 76 00 00 25 4E 50 01 00", "00 B2 03 D4 00", "00 B2 03 D4 00"}));
    EXPECT_EQ(KtHex(), (Strings{"0B 00 04 00 00 00 01"}));
    EXPECT_FALSE(LogHas("53 45 43") || LogHas("53 45 43 52"));
    EXPECT_TRUE(LogHas("<6 bytes>"));
    // The password refused on the PIN pad ends the read.
    Answer({"90 00", "69 82"}, {{kKtVerifyCsaPassword, KtAnswer({}, Hex("00 01 02 09 00 00"))}});
    o.code = zka_sig_read_notepad(card_, 3, &len, data, &o.errLen, o.err);
    // The terminal's refusal becomes the result, code 4, in place of the card's 69 82.
    EXPECT_EQ(o.code, 4);

    const ByteString note(256, 'n');
    // The two sizes lie on either side of the one-byte length: 255 is sent as FF, and 256 is
    // refused before the SELECT.
    for (int size : {255, 256}) {
        Answer({});
        Clear();
        ClearLog();
        o.code = zka_sig_write_notepad(card_, 1, size, reinterpret_cast<const unsigned char*>(note.data()), &o.errLen, o.err);
        if (size == 255) {
            EXPECT_EQ(o.code, 0);
            EXPECT_EQ(kt_->ApdusHex()[1].substr(0, 14), "00 DC 01 D4 FF");
            EXPECT_FALSE(LogHas("6e 6e 6e"));
        } else {
            EXPECT_EQ(o.Err(), "00 02");
            EXPECT_TRUE((*kt_)->sent.empty());
        }
    }
}

}  // namespace
