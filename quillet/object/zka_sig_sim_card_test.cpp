// The signature API against the simulator's signature card, through a small terminal in process: real card
// answers for hashing, signing, decipher, authentication, counters, the notepad and device authentication,
// checked with Crypto++.
#include <gtest/gtest.h>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstring>

#include "quillet/api/zka_sig_api.h"
#include "quillet/base/ber_tlv_reader.h"
#include "quillet/base/byte_string.h"
#include "simulator/core/card_hash.h"
#include "simulator/core/sig_card_keys.h"
#include "simulator/core/sig_card_sm_terminal.h"
#include "simulator/core/sim_test_ca.h"
#include "testing/quillet/quillet_fixture.h"
#include "testing/quillet/sim_card_terminal.h"

namespace {

using quillet_testing::Hex;
using quillet_testing::HexOf;
using quillet_testing::Outcome;

// A view, not a copy: the pointer holds only as long as the string lives and is not changed.
const unsigned char* U(const ByteString& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }
// Copies, so the result outlives the buffer an API call has filled.
ByteString B(const unsigned char* bytes, int length) {
    return ByteString(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// Each instance has the same plain signature, so the hash test can keep them in its table as
// function pointers.
template <class Hash>
ByteString Digest(const ByteString& message) {
    Hash hash;
    // Sized before the call, because CalculateDigest writes a full digest straight into the
    // string.
    ByteString out(hash.DigestSize(), '\0');
    hash.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out.data()), U(message), message.size());
    return out;
}

// The element of `data` at the top level with that tag.
ByteString Element(const ByteString& data, const ByteString& tag, bool whole = false) {
    C_BerTlvReader reader(data);
    C_BerTlvElement element;
    // A missing tag gives an empty string, which the callers see as a wrong key or a failed check
    // further on.
    if (!reader.FindTag(tag, element)) return {};
    return whole ? element.whole : element.value;
}

// A key file: 81 modulus, 82 exponent.
CryptoPP::RSA::PublicKey KeyOfFile(const ByteString& file) {
    const ByteString n = Element(file, Hex("81")), e = Element(file, Hex("82"));
    CryptoPP::RSA::PublicKey key;
    // Integer reads the bytes as unsigned and big-endian, so a modulus with its top bit set stays
    // positive without a leading zero.
    key.Initialize(CryptoPP::Integer(U(n), n.size()), CryptoPP::Integer(U(e), e.size()));
    return key;
}

// An X.509 certificate's key: the seventh field of its TBS part.
CryptoPP::RSA::PublicKey KeyOfCertificate(const ByteString& der) {
    C_BerTlvReader tbs(Element(Element(der, Hex("30")), Hex("30")));
    C_BerTlvElement field;
    // The seven are version, serial number, signature algorithm, issuer, validity, subject and
    // public key. The count relies on the version field being present, as it is in a version 3
    // certificate.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(tbs.Next(field));
    CryptoPP::RSA::PublicKey key;
    // The whole element is passed with its tag and length, since Load parses a complete
    // SubjectPublicKeyInfo.
    CryptoPP::StringSource source(U(field.whole), field.whole.size(), true);
    key.Load(source);
    return key;
}

bool SameKey(const CryptoPP::RSA::PublicKey& a, const CryptoPP::RSA::PublicKey& b) {
    return a.GetModulus() == b.GetModulus() && a.GetPublicExponent() == b.GetPublicExponent();
}

// Gives each test a fresh simulated terminal and an initialised signature card, with card_ as the
// handle for all API calls. The helpers wrap calls whose lengths go in as capacity and come back
// as the real size. Those returning a value use EXPECT, because ASSERT works only in functions
// that return void.
class ZkaSigSimCardTest : public quillet_testing::QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        // Built here and not in the constructor, so that the base fixture is set up before the
        // terminal exists.
        terminal_.emplace();
        Open();
        int errLen = 6;
        unsigned char efId[24], efGdo[12], keyFlag = 0, err[6];
        // Fills in card_, which the tests then pass on. keyFlag starts at 0, so the 1 checked
        // below must come from the call.
        ASSERT_EQ(zka_sig_init_signature_application(1, &card_, efId, efGdo, &keyFlag, &errLen, err), 0);
        ASSERT_EQ(keyFlag, 1);
    }
    void TearDown() override {
        // The reverse of SetUp: the base fixture is taken down while the terminal still exists.
        QuilletTest::TearDown();
        terminal_.reset();
    }
    ByteString PublicKeyFile(int selector) {
        unsigned char key[1024];
        int len = sizeof key;
        Outcome o;
        EXPECT_EQ(zka_sig_read_public_key(card_, selector, &len, key, &o.errLen, o.err), 0);
        return B(key, len);
    }
    ByteString Certificate(int number) {
        std::vector<unsigned char> cert(4096);
        int len = static_cast<int>(cert.size());
        Outcome o;
        EXPECT_EQ(zka_sig_read_certificate(card_, number, &len, cert.data(), &o.errLen, o.err), 0);
        return B(cert.data(), len);
    }
    int Counter(int selector) {
        // Starts at -1, so a failed read cannot pass for a key that was not used yet.
        int counter = -1;
        Outcome o;
        EXPECT_EQ(zka_sig_read_key_usage_counter(card_, selector, &counter, &o.errLen, o.err), 0);
        return counter;
    }
    // Hands the outcome back without judging it, so each test asserts the code itself. An empty
    // hash asks for a signature over the hash the card holds.
    Outcome Sign(const char* oid, const ByteString& hash, ByteString& signature) {
        unsigned char sig[512];
        int sigLen = sizeof sig;
        Outcome o;
        o.code = zka_sig_digital_signature(card_, static_cast<int>(std::strlen(oid)), oid, static_cast<int>(hash.size()), U(hash),
                                           &sigLen, sig, &o.errLen, o.err);
        // On failure the length is forced to 0, so no bytes of the uninitialised buffer get into
        // signature.
        signature = B(sig, o.code == 0 ? sigLen : 0);
        return o;
    }

    std::optional<quillet_testing::SimCardTerminal> terminal_;
    int card_ = 0;
};

// Proves that the card can finish a hash the caller began. For each algorithm the caller hashes a
// megabyte in software, the card adds the tail, and the result must equal the digest of both parts
// together.
TEST_F(ZkaSigSimCardTest, HashResumesFromTheCallersInterimValue) {
    using Algorithm = sim::CardHash::Algorithm;
    struct Case {
        const char* oid;
        Algorithm algorithm;
        ByteString (*digest)(const ByteString&);
    };
    const Case cases[] = {
        {"1.3.14.3.2.26", Algorithm::kSha1, Digest<CryptoPP::SHA1>},
        {"1.3.36.3.2.1", Algorithm::kRipemd160, Digest<CryptoPP::RIPEMD160>},
        {"2.16.840.1.101.3.4.2.1", Algorithm::kSha256, Digest<CryptoPP::SHA256>},
        {"2.16.840.1.101.3.4.2.2", Algorithm::kSha384, Digest<CryptoPP::SHA384>},
        {"2.16.840.1.101.3.4.2.3", Algorithm::kSha512, Digest<CryptoPP::SHA512>},
    };
    ByteString message(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. The second term adds one per 512 bytes, so byte 0 is 0
    // but byte 512 is 1, and blocks that far apart differ.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + (i >> 9));
    // 66 characters of text and 400 more make 466 bytes, which HASH sends in three pieces of 192,
    // 192 and 82.
    const ByteString tail = "Ueberweisung 100 EUR an Kavira, Verwendungszweck: Miete Dezember, " + ByteString(400, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oid);
        // The caller hashed the megabyte; the card goes on from its chaining state and bit counter.
        sim::CardHash caller(c.algorithm);
        // 2^20 bytes are whole blocks for 64-byte and 128-byte algorithms alike, so no unfinished
        // block stays behind with the caller.
        caller.Update(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        const sim::Bytes interim = caller.Interim();
        ByteString counter;
        // The counter is in bits, not bytes: 1048576 * 8 = 8388608, sent as 00 00 00 00 00 80 00
        // 00.
        AppendBigEndian(counter, caller.BitsDone(), 8);
        unsigned char hash[64];
        int hashLen = sizeof hash;
        Outcome o;
        o.code = zka_sig_hash(card_, static_cast<int>(std::strlen(c.oid)), c.oid, static_cast<int>(tail.size()), U(tail),
                              static_cast<int>(interim.size()), interim.data(), U(counter), &hashLen, hash, &o.errLen, o.err);
        ASSERT_EQ(o.code, 0) << o.Err();
        EXPECT_EQ(B(hash, hashLen), c.digest(message + tail));
        // From the start, with no data at all: the hash of nothing.
        hashLen = sizeof hash;
        o.code = zka_sig_hash(card_, static_cast<int>(std::strlen(c.oid)), c.oid, 0, nullptr, 0, nullptr, nullptr, &hashLen,
                              hash, &o.errLen, o.err);
        ASSERT_EQ(o.code, 0) << o.Err();
        // Compares with the digest of an empty string, which covers the single empty piece HASH
        // sends when there is no data.
        EXPECT_EQ(B(hash, hashLen), c.digest({}));
    }
}

// Ties together three views of one key: the key file, the certificate and the signatures made with
// it. Both paddings are tried with a hash passed in, then one signature is made from the hash left
// on the card.
TEST_F(ZkaSigSimCardTest, Sha256SignaturesVerifyWithTheKeyFileAndCertificateZero) {
    const auto key = KeyOfFile(PublicKeyFile(0));
    ASSERT_TRUE(SameKey(key, KeyOfCertificate(Certificate(0))));
    const ByteString message = "Ueberweisung 100 EUR an Kavira";
    const ByteString hash = Digest<CryptoPP::SHA256>(message);
    const int before = Counter(0);
    ByteString signature;
    ASSERT_EQ(Sign("1.2.840.113549.1.1.11", hash, signature).code, 0);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier pkcs1(key);
    // VerifyMessage hashes the message itself, so it passes only if the card signed the SHA-256
    // value handed over.
    EXPECT_TRUE(pkcs1.VerifyMessage(U(message), message.size(), U(signature), signature.size()));
    ASSERT_EQ(Sign("1.2.840.113549.1.1.10-SHA-256", hash, signature).code, 0);
    // Crypto++ expects a PSS salt as long as the digest, so this also fixes the card's salt at 32
    // bytes.
    CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier pss(key);
    EXPECT_TRUE(pss.VerifyMessage(U(message), message.size(), U(signature), signature.size()));
    EXPECT_EQ(Counter(0), before + 2) << "one per signature";
    // The PIN is asked for anew with each signature, unlike the CSA password in the tests below.
    EXPECT_EQ((*terminal_)->pinEntries, 2);

    // The card's own hash, signed right after it was made.
    unsigned char cardHash[64];
    int hashLen = sizeof cardHash;
    Outcome o;
    // 22 is the number of characters in the object identifier, not of bytes in an encoded form.
    ASSERT_EQ(zka_sig_hash(card_, 22, "2.16.840.1.101.3.4.2.1", static_cast<int>(message.size()), U(message), 0, nullptr,
                           nullptr, &hashLen, cardHash, &o.errLen, o.err), 0);
    EXPECT_EQ(B(cardHash, hashLen), hash);
    // No card call may be put between the hash and this line, not even Counter(0):
    // DIGITAL_SIGNATURE accepts an empty hash only if the command count has not moved since.
    ASSERT_EQ(Sign("1.2.840.113549.1.1.11", {}, signature).code, 0);
    EXPECT_TRUE(pkcs1.VerifyMessage(U(message), message.size(), U(signature), signature.size()));
}

// Encrypts in software with the card's public key and lets the card decipher it. The size is
// chosen to reach the long command form in DECRYPT.
TEST_F(ZkaSigSimCardTest, DecipherRoundTripWithA2048BitKey) {
    const auto key = KeyOfFile(PublicKeyFile(4));
    ASSERT_TRUE(SameKey(key, KeyOfCertificate(Certificate(4))));
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(key);
    CryptoPP::AutoSeededRandomPool rng;
    const ByteString plain = "session key 0123456789abcdef";
    ByteString cryptogram(encryptor.CiphertextLength(plain.size()), '\0');
    // The padding is random, so the cryptogram differs on each run and only the deciphered text
    // can be compared.
    encryptor.Encrypt(rng, U(plain), plain.size(), reinterpret_cast<CryptoPP::byte*>(cryptogram.data()));
    // The call below passes 256 as a literal. With the indicator byte the body is 257 bytes, over
    // the 255 of a short command.
    ASSERT_EQ(cryptogram.size(), 256u);
    const int before = Counter(4);
    unsigned char out[300];
    int outLen = sizeof out;
    Outcome o;
    o.code = zka_sig_decrypt(card_, 256, U(cryptogram), &outLen, out, &o.errLen, o.err);
    ASSERT_EQ(o.code, 0) << o.Err();
    EXPECT_EQ(B(out, outLen), plain);
    EXPECT_EQ((*terminal_)->csaEntries, 1) << "the card asked for the CSA password once";
    EXPECT_EQ(Counter(4), before + 1);
}

// Runs each selector that SelectorInputLength knows, with its matching input, and checks the
// result with the public key. The key usage counter must go up by one per signature.
TEST_F(ZkaSigSimCardTest, AuthenticationPerPaddingSelector) {
    const auto key = KeyOfFile(PublicKeyFile(2));
    ASSERT_TRUE(SameKey(key, KeyOfCertificate(Certificate(2))));
    const ByteString message = "client hello 2026";
    struct Case {
        int selector;
        ByteString data;
        // Takes std::function because the entries are lambdas of different types that capture the
        // key and message.
        std::function<bool(const ByteString& signature)> verify;
    };
    // The scheme object is passed only for its type. The returned check refers to key and message
    // in the test's scope and must not outlive them.
    const auto verifier = [&](auto scheme) {
        using Scheme = decltype(scheme);
        return [&](const ByteString& signature) {
            typename Scheme::Verifier v(key);
            return v.VerifyMessage(U(message), message.size(), U(signature), signature.size());
        };
    };
    // For the hash selectors only the bare digest is sent. The PKCS #1 verifiers also expect the
    // hash's algorithm prefix in the signed block, so it has to be added after the call.
    const Case cases[] = {
        {5, message, [&](const ByteString& signature) {
             // The public operation gives back the type-1 block around the data as sent.
             const CryptoPP::Integer m = key.ApplyFunction(CryptoPP::Integer(U(signature), signature.size()));
             // Encode fills up on the left to 256 bytes. Without the fixed size the leading 00 of
             // the block would be lost, as a number has no leading zeros.
             ByteString block(256, '\0');
             m.Encode(reinterpret_cast<CryptoPP::byte*>(block.data()), block.size());
             return block.substr(0, 2) == Hex("00 01") && TailBytes(block, message.size()) == message;
         }},
        {22, Digest<CryptoPP::SHA1>(message), verifier(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>())},
        {38, Digest<CryptoPP::RIPEMD160>(message), verifier(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::RIPEMD160>())},
        {70, Digest<CryptoPP::SHA256>(message), verifier(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>())},
        {86, Digest<CryptoPP::SHA384>(message), verifier(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA384>())},
        {102, Digest<CryptoPP::SHA512>(message), verifier(CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA512>())},
    };
    int counter = Counter(2);
    for (const Case& c : cases) {
        unsigned char sig[512];
        int sigLen = sizeof sig;
        Outcome o;
        o.code = zka_sig_cs_authentication_selPad(card_, c.selector, static_cast<int>(c.data.size()), U(c.data), &sigLen, sig,
                                                  &o.errLen, o.err);
        ASSERT_EQ(o.code, 0) << c.selector << " " << o.Err();
        EXPECT_TRUE(c.verify(B(sig, sigLen))) << c.selector;
        // The expected value is raised on each round, so a counter that jumps or stands still is
        // reported with its selector.
        EXPECT_EQ(Counter(2), ++counter) << c.selector;
    }
}

// Reads, writes and reads again to show that the first access brings up the password entry and the
// later ones do not.
TEST_F(ZkaSigSimCardTest, NotepadAsksForTheCsaPasswordOnce) {
    const ByteString note = "Konto 1234567890";
    unsigned char data[300];
    int len = sizeof data;
    Outcome o;
    o.code = zka_sig_read_notepad(card_, 1, &len, data, &o.errLen, o.err);
    ASSERT_EQ(o.code, 0) << o.Err();
    EXPECT_EQ((*terminal_)->csaEntries, 1);
    o.code = zka_sig_write_notepad(card_, 1, static_cast<int>(note.size()), U(note), &o.errLen, o.err);
    ASSERT_EQ(o.code, 0) << o.Err();
    // The first read has overwritten len with what it returned, so the full capacity is put back.
    len = sizeof data;
    ASSERT_EQ(zka_sig_read_notepad(card_, 1, &len, data, &o.errLen, o.err), 0);
    // Only the first 16 bytes are compared, as the record may be longer than the note.
    EXPECT_EQ(B(data, len).substr(0, note.size()), note);
    EXPECT_EQ((*terminal_)->csaEntries, 1) << "the card keeps the password for the session";
}

// Mutual authentication in both directions: the card proves itself with a certificate and a signed
// token, then the terminal answers the card's challenge. It runs once with a damaged token and
// once with the right one.
TEST_F(ZkaSigSimCardTest, DeviceAuthenticationWithTheTestCa) {
    // Twelve bytes, of which the last eight enter the signed data further down.
    const ByteString terminalChr = Hex("00 00 00 00 11 22 33 44 55 66 77 88");
    const auto& terminalKey = sim::SigCardPrivateKey(sim::SigCardKey::kTerminal);
    const sim::Bytes issued = sim::SimTestCa::IssueCv(std::span(reinterpret_cast<const std::uint8_t*>(terminalChr.data()), 12),
                                                      CryptoPP::RSA::PublicKey(terminalKey));
    const ByteString terminalCert(issued.begin(), issued.end());
    const ByteString random = Hex("01 02 03 04 05 06 07 08");

    // Runs the three steps with the terminal's token made by `spoil` from the right one.
    const auto authenticate = [&](bool spoil, Outcome& ifd) {
        std::vector<unsigned char> cert(2048);
        int certLen = static_cast<int>(cert.size());
        Outcome o;
        // A failed ASSERT leaves only this lambda, which therefore returns nothing and hands its
        // outcome back through ifd.
        ASSERT_EQ(zka_sig_icc_ifd_init(card_, &certLen, cert.data(), &o.errLen, o.err), 0) << o.Err();
        const ByteString cardCert = B(cert.data(), certLen);
        const ByteString body = Element(cardCert, Hex("7F 21"));
        const ByteString s37 = Element(body, Hex("5F 37")), s38 = Element(body, Hex("5F 38"));
        // The certificate's signature and its remainder go in together, and the verified result
        // carries the card's public key used for the token below.
        const auto cardKey = sim::SimTestCa::VerifyCv(std::span(reinterpret_cast<const std::uint8_t*>(s37.data()), s37.size()),
                                                      std::span(reinterpret_cast<const std::uint8_t*>(s38.data()), s38.size()));
        ASSERT_TRUE(cardKey) << "the card's certificate verifies under the test CA";

        unsigned char rnd[8];
        // Copied on each run, because the call below overwrites rnd with the card's challenge.
        std::memcpy(rnd, random.data(), 8);
        unsigned char token[512];
        int tokenLen = sizeof token;
        // The same buffer serves as input and output: the terminal's random number goes in and the
        // card's challenge comes back.
        o.code = zka_sig_icc_aut(card_, static_cast<int>(terminalCert.size()), U(terminalCert), U(terminalChr), rnd, rnd,
                                 &tokenLen, token, &o.errLen, o.err);
        ASSERT_EQ(o.code, 0) << o.Err();
        // Uses random and not rnd, which by now holds the challenge. Eight random bytes and the
        // last eight of terminalChr make the 16 bytes the card signed.
        const ByteString signedData = random + terminalChr.substr(4);
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(cardKey->key);
        EXPECT_TRUE(verifier.VerifyMessage(U(signedData), signedData.size(), token, static_cast<std::size_t>(tokenLen)));

        // The terminal's token over the card's challenge and the card's serial.
        const ByteString challenge = B(rnd, 8);
        // The first two bytes of the simulator's serial are left out of what the terminal signs.
        const ByteString serial(sim::SignatureCard::kSerial.begin() + 2, sim::SignatureCard::kSerial.end());
        const ByteString toSign = challenge + serial;
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(terminalKey);
        CryptoPP::AutoSeededRandomPool rng;
        ByteString terminalToken(signer.MaxSignatureLength(), '\0');
        signer.SignMessage(rng, U(toSign), toSign.size(), reinterpret_cast<CryptoPP::byte*>(terminalToken.data()));
        // Flips one bit and keeps the length, so the token is refused for its content and not for
        // its size.
        if (spoil) terminalToken[10] = static_cast<char>(terminalToken[10] ^ 0x40);
        ifd.code = zka_sig_ifd_aut(card_, static_cast<int>(terminalToken.size()), U(terminalToken), &ifd.errLen, ifd.err);
    };
    Outcome wrong;
    // The damaged run comes first, so the good one also shows that a refusal does not block a new
    // attempt with a fresh challenge.
    authenticate(true, wrong);
    EXPECT_EQ(wrong.code, 5);
    // The four header bytes of EXTERNAL AUTHENTICATE followed by the card's status word 63 00.
    EXPECT_EQ(wrong.Err(), "00 82 00 00 63 00");
    Outcome right;
    authenticate(false, right);
    EXPECT_EQ(right.code, 0) << right.Err();
    // Asks the simulated card itself, so a success code alone is not enough.
    EXPECT_NE((*terminal_)->card.State().find("terminal-authenticated yes"), std::string::npos);
}

}  // namespace

namespace {

// The key-agreement pass-through with secure messaging the caller builds: the card's file written
// under one session and read back under the next.
TEST_F(ZkaSigSimCardTest, KeyAgreementCommandsPassThroughUnderSecureMessaging) {
    // Each session starts from a new challenge of the card, so the reader shares no state with the
    // writer.
    const auto session = [&] {
        unsigned char challenge[8];
        Outcome o;
        EXPECT_EQ(zka_sig_get_challenge(card_, challenge, &o.errLen, o.err), 0) << o.Err();
        return sim::SigCardSmTerminal(sim::Bytes(challenge, challenge + 8));
    };
    // The blob only points at the command's bytes. The wrapped commands are kept in named
    // variables so that they live until the API call is over.
    const auto blob = [](const sim::Bytes& command) { return ZkaSigBlob{static_cast<int>(command.size()), command.data()}; };

    sim::SigCardSmTerminal writer = session();
    const sim::Bytes select = writer.Wrap(0x0C, "00 A4 02 0C", {0xC0, 0x00});
    writer.Unwrap({});  // the commands are built ahead: each answer, which the API drops, still counts
    // Writes three bytes at offset 0010 of the file selected just before. The commands must be
    // sent in the order they were wrapped.
    const sim::Bytes update = writer.Wrap(0x0C, "00 D6 00 10", {0xAB, 0xCD, 0xEF});
    const ZkaSigBlob writes[] = {blob(select), blob(update)};
    Outcome written;
    ASSERT_EQ(zka_sig_write_public_key_ka(card_, 2, writes, &written.errLen, written.err), 0) << written.Err();

    sim::SigCardSmTerminal reader = session();
    // The file is selected again because the second session is built from its own commands alone.
    const sim::Bytes again = reader.Wrap(0x0C, "00 A4 02 0C", {0xC0, 0x00});
    reader.Unwrap({});
    // Same offset as the write, asking for exactly the three bytes put there.
    const sim::Bytes read = reader.Wrap(0x0C, "00 B0 00 10", {}, 3);
    const ZkaSigBlob reads[] = {blob(again), blob(read)};
    // Two commands but one buffer: only the answer to the read comes back, and the one to the
    // select is dropped.
    ZkaSigKeyBuf answers[1] = {};
    Outcome o;
    ASSERT_EQ(zka_sig_read_public_key_ka(card_, 2, reads, answers, &o.errLen, o.err), 0) << o.Err();
    // The API hands the answer on without its status word (90 00, or it would have failed).
    sim::Bytes answer(answers[0].data, answers[0].data + answers[0].len);
    answer.insert(answer.end(), {0x90, 0x00});
    // Works only because the select's answer was already counted by the empty Unwrap above;
    // otherwise the reader would be one step behind the card.
    EXPECT_EQ(sim::HexText(reader.Unwrap(answer)), "AB CD EF 90 00") << sim::HexText(answer);
}

}  // namespace
