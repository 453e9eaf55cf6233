// The signature card command by command group: its files as a terminal reads them at the start,
// PIN and password, signatures checked with the card's own key file and certificate, hashing on
// the card, decipher, authentication per padding selector, device authentication, counters and
// the refusals a real card gives.
#include <gtest/gtest.h>

#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "simulator/core/apdu.h"
#include "simulator/core/ber_tlv.h"
#include "simulator/core/signature_card.h"

namespace sim {
namespace {

using Algorithm = CardHash::Algorithm;

std::string Hex(const Bytes& b) { return HexText(b); }

// A short or extended command.
Bytes Apdu(const std::string& header, const Bytes& data = {}, std::optional<std::uint32_t> le = std::nullopt) {
    Bytes out = ParseHex(header);
    // Length and Le share one form, so one long part makes both extended. With 257 bytes of data
    // and Le 0 the header is followed by 00 01 01, the data and 00 00.
    bool extended = data.size() > 255 || (le && *le > 256);
    if (!data.empty()) {
        if (extended) {
            out.push_back(0x00);
            out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
        }
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    if (le) {
        if (extended) {
            // Without data no length field has announced the extended form yet, so this 00 does
            // it; after data the 00 in front of the length already has.
            if (data.empty()) out.push_back(0x00);
            out.push_back(static_cast<std::uint8_t>(*le >> 8));
        }
        // The cast keeps the low byte, which gives the codes for the largest answer: Le 256 is
        // sent as 00 in the short form, and 0x10000 as 00 00 in the extended one.
        out.push_back(static_cast<std::uint8_t>(*le));
    }
    return out;
}

// The first argument is taken by value and returned, so the caller's bytes stay as they were, and
// a braced tag and length such as {0x90, 32} can be put in front of a value.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Format-2 PIN block.
Bytes Pin2(const std::string& digits) {
    Bytes block(8, 0xFF);
    // The low nibble holds the number of digits and unused places stay F: "123456" becomes 26 12
    // 34 56 FF FF FF FF, and "24680" becomes 25 24 68 0F FF FF FF FF.
    block[0] = static_cast<std::uint8_t>(0x20 | digits.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::uint8_t d = static_cast<std::uint8_t>(digits[i] - '0');
        std::uint8_t& b = block[1 + i / 2];
        // An even index fills the high nibble and leaves F below it; the odd index after it
        // replaces that F. An odd number of digits thus ends in a filler.
        b = i % 2 ? static_cast<std::uint8_t>((b & 0xF0) | d) : static_cast<std::uint8_t>((d << 4) | 0x0F);
    }
    return block;
}

// Hashes with Crypto++ directly instead of CardHash, so the expected digests do not come from the
// class being tested. The generic lambda is needed because each hash is a type of its own.
Bytes Digest(Algorithm a, const Bytes& m) {
    auto run = [&](auto hash) {
        Bytes out(hash.DigestSize());
        hash.CalculateDigest(out.data(), m.data(), m.size());
        return out;
    };
    switch (a) {
    case Algorithm::kSha1: return run(CryptoPP::SHA1());
    case Algorithm::kRipemd160: return run(CryptoPP::RIPEMD160());
    case Algorithm::kSha256: return run(CryptoPP::SHA256());
    case Algorithm::kSha384: return run(CryptoPP::SHA384());
    default: return run(CryptoPP::SHA512());
    }
}

// The public key of a key file: 81 modulus, 82 exponent.
CryptoPP::RSA::PublicKey KeyOfFile(const Bytes& file) {
    auto objects = ParseBerPrefix(file);
    const BerObject* n = FindBer(objects, 0x81);
    const BerObject* e = FindBer(objects, 0x82);
    CryptoPP::RSA::PublicKey key;
    // If either object is missing, the key stays as constructed, without the card's modulus, and
    // the comparisons with the real key fail.
    if (n && e)
        key.Initialize(CryptoPP::Integer(n->value.data(), n->value.size()), CryptoPP::Integer(e->value.data(), e->value.size()));
    return key;
}

// The public key of an X.509 certificate (SubjectPublicKeyInfo, the seventh field of the TBS).
CryptoPP::RSA::PublicKey KeyOfCertificate(const Bytes& der) {
    // Goes down two levels, certificate to TBS, and takes index 6: version, serial, algorithm,
    // issuer, validity and subject come before it. This counts on the version field being present;
    // without it the key would be at index 5.
    auto cert = ParseBerPrefix(der);
    auto parts = ParseBer(cert.at(0).value);
    auto tbs = ParseBer(parts->at(0).value);
    // Parsing took the SEQUENCE header off, but Load expects the whole SubjectPublicKeyInfo, so
    // the header is built again.
    Bytes spki = Ber(0x30, tbs->at(6).value);
    CryptoPP::RSA::PublicKey key;
    CryptoPP::StringSource source(spki.data(), spki.size(), true);
    key.Load(source);
    return key;
}

bool SameKey(const CryptoPP::RSA::PublicKey& a, const CryptoPP::RSA::PublicKey& b) {
    return a.GetModulus() == b.GetModulus() && a.GetPublicExponent() == b.GetPublicExponent();
}

template <class Hash, class Scheme = CryptoPP::PKCS1v15>
bool VerifyOver(const CryptoPP::RSA::PublicKey& key, const Bytes& message, const Bytes& signature) {
    // The verifier hashes the message itself, so callers pass the message and not its digest. With
    // PSS, Crypto++ uses MGF1 over the same hash and a salt as long as the digest, which the
    // card's signature has to match.
    typename CryptoPP::RSASS<Scheme, Hash>::Verifier verifier(key);
    return signature.size() == verifier.SignatureLength() &&
           verifier.VerifyMessage(message.data(), message.size(), signature.data(), signature.size());
}

// Turns the run-time algorithm into the template arguments of VerifyOver. SHA-1 and RIPEMD-160
// ignore pss and are checked as PKCS #1 v1.5; the default branch stands for SHA-512.
bool VerifySignature(Algorithm a, bool pss, const CryptoPP::RSA::PublicKey& key, const Bytes& message, const Bytes& sig) {
    switch (a) {
    case Algorithm::kSha1: return VerifyOver<CryptoPP::SHA1>(key, message, sig);
    case Algorithm::kRipemd160: return VerifyOver<CryptoPP::RIPEMD160>(key, message, sig);
    case Algorithm::kSha256: return pss ? VerifyOver<CryptoPP::SHA256, CryptoPP::PSS>(key, message, sig) : VerifyOver<CryptoPP::SHA256>(key, message, sig);
    case Algorithm::kSha384: return pss ? VerifyOver<CryptoPP::SHA384, CryptoPP::PSS>(key, message, sig) : VerifyOver<CryptoPP::SHA384>(key, message, sig);
    default: return pss ? VerifyOver<CryptoPP::SHA512, CryptoPP::PSS>(key, message, sig) : VerifyOver<CryptoPP::SHA512>(key, message, sig);
    }
}

class SignatureCardTest : public ::testing::Test {
protected:
    // The assertion in Insert returns from the function it is in, which a constructor does not
    // allow, so the work is done there. A failed parse leaves card_ null or, on a later call, the
    // earlier card in place.
    explicit SignatureCardTest(const std::string& options = "") { Insert(options); }

    void Insert(const std::string& options) {
        std::string error;
        auto o = SignatureCardOptions::Parse(options, error);
        ASSERT_TRUE(o) << error;
        // Replaces the whole card, so a test that calls Insert again starts with fresh secrets,
        // files and counters, not with those of the default card.
        card_ = std::make_unique<SignatureCard>(*o);
        card_->PowerOn();
    }

    std::string Ask(const Bytes& command) { return Hex(card_->Transmit(command)); }
    std::string Ask(const std::string& command) { return Ask(ParseHex(command)); }
    std::string Sw(const Bytes& command) {
        std::string a = Ask(command);
        // Two bytes in spaced hex take five characters, "90 00". The answer must therefore have at
        // least the two status bytes.
        return a.substr(a.size() - 5);
    }
    std::string Sw(const std::string& command) { return Sw(ParseHex(command)); }
    // The data of an answer that must end 90 00.
    Bytes Data(const Bytes& command) {
        Bytes a = card_->Transmit(command);
        EXPECT_GE(a.size(), 2u);
        // EXPECT_GE records the failure but goes on, so this return keeps the iterators below from
        // going in front of the first byte.
        if (a.size() < 2) return {};
        EXPECT_EQ(Hex(Bytes(a.end() - 2, a.end())), "90 00") << Hex(command);
        return Bytes(a.begin(), a.end() - 2);
    }
    Bytes Data(const std::string& command) { return Data(ParseHex(command)); }
    void Ok(const std::string& command) { EXPECT_EQ(Sw(command), "90 00") << command; }
    void Ok(const Bytes& command) { EXPECT_EQ(Sw(command), "90 00") << Hex(command); }

    void SelectApp() { Ok("00 A4 04 0C 06 D2 76 00 00 66 01"); }
    // A whole transparent file of the current DF, read in pieces as a terminal does until 6B 00.
    Bytes ReadFile(const std::string& fid) {
        Ok("00 A4 02 0C 02 " + fid);
        Bytes all;
        // The bytes read so far are the next offset, sent in P1 and P2, and Le 00 asks for up to
        // 256. A file of 7100 bytes takes 27 full pieces (6912), one of 188 and a last read that
        // gets 6B 00. The limit of 64 rounds stops a file that never ends; at 256 bytes each it
        // reaches 16384, still below 8000 hex, where P1 would stop being an offset.
        for (int i = 0; i < 64; ++i) {
            Bytes a = card_->Transmit(Apdu("00 B0 " + Hex({static_cast<std::uint8_t>(all.size() >> 8), static_cast<std::uint8_t>(all.size())}), {}, 0x00));
            std::string sw = Hex(Bytes(a.end() - 2, a.end()));
            if (sw == "6B 00") return all;
            EXPECT_TRUE(sw == "90 00" || sw == "62 82") << sw;
            all.insert(all.end(), a.begin(), a.end() - 2);
        }
        ADD_FAILURE() << "file does not end";
        return all;
    }
    std::vector<BerObject> CardData() {
        // Selecting the application changes the current directory and, like other commands between
        // two links, ends an open hash chain. Call this before a command sequence and not in the
        // middle of one.
        SelectApp();
        return ParseBerPrefix(ReadFile("1F 00"));
    }
    // The two commands of the signature template (signature template, hash template).
    std::pair<Bytes, Bytes> SignatureTemplate(std::uint8_t id) {
        for (const auto& o : CardData()) {
            if (o.tag != 0xA4) continue;
            auto inner = ParseBer(o.value);
            const BerObject* alg = FindBer(*inner, 0x81);
            if (!alg || alg->value != Bytes{id}) continue;
            std::vector<Bytes> commands;
            // The card data holds ready-made commands under tag 80, and their order decides their
            // role: the first sets the signature template, the second the hash template. An entry
            // with another number of commands is passed over.
            for (const auto& i : *inner)
                if (i.tag == 0x80) commands.push_back(i.value);
            if (commands.size() == 2) return {commands[0], commands[1]};
        }
        ADD_FAILURE() << "no template " << int(id);
        return {};
    }
    void VerifyPin(const std::string& pin = "123456") { Ok(Apdu("00 20 00 81", Pin2(pin))); }
    void VerifyCsa(const std::string& password = "12345") { Ok(Apdu("00 20 00 03", ToBytes(password))); }
    // Sends hash and templates as the terminal does for a signature, and the signature command.
    Bytes Sign(std::uint8_t id, const Bytes& hash) {
        // The lookup comes first because it selects the application and reads a file. Then the
        // order matters again: setting the hash template clears a stored hash, so it must precede
        // the hash, while the signature template leaves the hash alone and may follow it.
        auto [signTemplate, hashTemplate] = SignatureTemplate(id);
        Ok(hashTemplate);
        Ok(Apdu("00 2A 90 A0", Cat({0x90, static_cast<std::uint8_t>(hash.size())}, hash)));
        Ok(signTemplate);
        return Data("00 2A 9E 9A 00");
    }
    std::string State() { return card_->State(); }
    // The line breaks put around both texts make this a match of whole lines, the first and last
    // included: "signatures 1" is not found in "signatures 12" or in "signatures-left 1".
    bool StateHas(const std::string& line) { return ("\n" + State() + "\n").find("\n" + line + "\n") != std::string::npos; }

    std::unique_ptr<SignatureCard> card_;
};

TEST_F(SignatureCardTest, AnswerToResetIsTheSignatureCardsT1Atr) {
    Bytes atr = card_->Atr();
    ASSERT_EQ(atr.size(), 25u);
    EXPECT_EQ(atr[0], 0x3B);
    // FF announces four interface bytes in its high nibble and 15 historical bytes in its low one,
    // which the last check of this test counts.
    EXPECT_EQ(atr[1], 0xFF);
    // The signature card test of a terminal, from k = n - 22.
    EXPECT_EQ(Hex(Bytes(atr.begin() + 3, atr.begin() + 7)), "00 FF 81 31");
    EXPECT_EQ(Hex(Bytes(atr.begin() + 8, atr.begin() + 11)), "45 65 63");
    // The check byte at the end makes the XOR of all bytes after the first come to zero.
    EXPECT_EQ(XorCheck(std::span(atr).subspan(1)), 0x00);
    EXPECT_EQ(HistoricalBytes(atr).size(), 15u);
}

TEST_F(SignatureCardTest, FilesAsATerminalReadsThemAtTheStart) {
    Ok("00 A4 02 0C 02 00 03");
    EXPECT_EQ(Data("00 B2 01 04 00").size(), 24u);
    Ok("00 A4 02 0C 02 2F 02");
    EXPECT_EQ(Ask("00 B0 00 00 00"), "5A 0A 67 28 01 99 00 00 00 01 23 45 90 00");  // exactly 12 bytes, 90 00
    Ok("00 A4 02 0C 02 00 15");
    // One record answers all three readings: byte 4 the counter record (01: linked to an account),
    // a tag-89 object after the first byte (length class 5 of the password).
    EXPECT_EQ(Ask("00 A2 01 07 04 04 02 0E 03 00"), "01 9F 0E 03 01 03 01 89 02 03 50 90 00");
    Ok("00 A4 02 0C 02 00 16");
    EXPECT_EQ(Ask("00 B2 01 04 00"), "03 03 03 90 00");
    // The record file of short identifier 17 (EF.ID) from the master file.
    Ok("00 A4 00 0C");
    // P2 joins the short identifier and the way of reading: 17 hex shifted left by three is B8,
    // and 4 for the record number in P1 makes BC.
    EXPECT_EQ(Data("00 B2 01 BC 00").size(), 24u);

    SelectApp();
    Ok("00 A4 02 0C 02 00 15");
    EXPECT_EQ(Ask("00 B2 01 04 00"), "89 02 81 60 90 00");  // the PIN's minimum length 6
    Ok("00 A4 02 0C 02 00 13");
    for (const char* record : {"01", "02", "03"})
        EXPECT_EQ(Ask(std::string("00 B2 ") + record + " 04 00"), "D0 08 81 82 01 00 82 02 00 03 91 04 00 00 00 00 90 00");
    Ok("00 A4 02 0C 02 00 35");
    EXPECT_EQ(Ask("00 B2 01 04 00"), "89 02 90 80 90 00");  // reset code 0, minimum length 8

    auto data = CardData();
    int a4 = 0, a1 = 0;
    for (const auto& o : data) {
        a4 += o.tag == 0xA4;
        a1 += o.tag == 0xA1;
    }
    // One A4 entry for each algorithm identifier and one A1 entry for each padding selector that
    // the parameterised tests below go through.
    EXPECT_EQ(a4, 7);
    EXPECT_EQ(a1, 6);
    ASSERT_TRUE(FindBer(data, 0xAA));
    // The parsed objects are temporaries that live until the end of the statement. The nested
    // lookups therefore stay in one expression; a pointer kept from them would dangle on the next
    // line.
    EXPECT_EQ(Hex(FindBer(*ParseBer(FindBer(data, 0xAA)->value), 0x87)->value), "1C 20");
    EXPECT_EQ(Hex(FindBer(*ParseBer(FindBer(data, 0xA0)->value), 0x5F2F)->value), "00 01");
}

TEST_F(SignatureCardTest, WithoutAnAccountTheSearchNamesCounterRecordThree) {
    // Each option shows up in one of the checks below: the counter record 03 in the search, the
    // key reference 1C 50, the usage count 00 05 and the file length of 7100.
    Insert("account=no keyflag=0 sigs=5 carddata=7100");
    Ok("00 A4 02 0C 02 00 15");
    EXPECT_EQ(Ask("00 A2 01 07 04 04 02 0E 03 00"), "01 9F 0E 03 03 03 01 89 02 03 50 90 00");
    Ok("00 A4 02 0C 02 00 16");
    EXPECT_EQ(Ask("00 B2 03 04 00"), "03 03 03 90 00");
    EXPECT_EQ(Ask("00 A2 01 07 04 04 02 0E 04 00"), "6A 83");  // no record matches
    SelectApp();
    EXPECT_EQ(ReadFile("1F 00").size(), 7100u);
    auto data = CardData();
    EXPECT_EQ(Hex(FindBer(*ParseBer(FindBer(data, 0xAA)->value), 0x87)->value), "1C 50");
    EXPECT_EQ(Hex(FindBer(*ParseBer(FindBer(data, 0xA0)->value), 0x5F2F)->value), "00 05");
}

TEST_F(SignatureCardTest, TransparentFilesEndsOffsetsAndRights) {
    Ok("00 A4 02 0C 02 2F 02");
    // The file has 12 bytes, so offset 0C is the first one behind it. Le 00 means whatever is
    // there and ends in 90 00, while Le 10 asks for 16 bytes and gets the 12 with a warning. The
    // refused commands leave the file selected for the cases after them.
    const std::pair<const char*, const char*> cases[] = {
        {"00 B0 00 00 0C", "90 00"},  // exactly what there is
        {"00 B0 00 00 10", "62 82"},  // a number past the end: what there is, and 62 82
        {"00 B0 00 05 00", "90 00"},
        {"00 B0 00 0C 00", "6B 00"},  // at the end
        {"00 B0 7F FF 00", "6B 00"},
        {"00 B0 A0 00 00", "6A 86"},  // P1 1010 xxxx: neither an offset nor a short identifier
        {"00 B0 82 00 00", "6A 82"},  // no file of short identifier 2
        {"00 D6 00 00 01 00", "69 82"},
    };
    for (auto [command, sw] : cases) EXPECT_EQ(Sw(command), sw) << command;
    Ok("00 A4 00 0C");
    Ok("00 A4 02 0C 02 00 12");
    EXPECT_EQ(Sw("00 B0 00 00 00"), "69 82");  // the reset key never leaves the card
    // Issues the certificate a second time and compares the bytes, which works only as long as
    // IssueCv gives the same result for the same reference and key.
    EXPECT_EQ(ReadFile("2F 03"), SimTestCa::IssueCv(SignatureCard::HolderReference(), SignatureCard::PublicKey(SigCardKey::kDevice)));

    // Certificate files take anyone's update; key files none.
    SelectApp();
    Ok("00 A4 02 0C 02 C0 00");
    Ok("00 D6 00 10 02 AB CD");
    EXPECT_EQ(Ask("00 B0 00 10 02"), "AB CD 90 00");
    // The two bytes would go to offsets 07FF and 0800.
    EXPECT_EQ(Sw("00 D6 07 FF 02 AB CD"), "6A 84");  // beyond the file's room
    Ok("00 A4 02 0C 02 0E 04");
    EXPECT_EQ(Sw("00 D6 00 00 01 00"), "69 82");
}

TEST_F(SignatureCardTest, MalformedCommandsGetAStatusWord) {
    // The cases run in order on one card in its starting state: environment 1, no template, no
    // PIN, no challenge. Each is refused; a case that succeeded and changed this state could alter
    // the answers to those after it.
    const std::pair<const char*, const char*> cases[] = {
        {"00", "67 00"},
        {"00 A4 04", "67 00"},
        {"00 A4 04 0C 05 D2 76", "67 00"},        // Lc beyond the data
        {"00 A4 04 0C 00 00 05 D2", "67 00"},     // extended Lc beyond the data
        {"0C A4 00 0C", "69 82"},                 // secure messaging before a challenge
        {"80 A4 00 0C", "6E 00"},
        {"10 A4 00 0C", "68 84"},                 // chaining only for hash and certificate
        {"00 FF 00 00", "6D 00"},
        {"00 2A 12 34", "6A 86"},
        {"00 22 41 B6 03 84 02 84", "6A 80"},     // object runs past the end
        {"00 22 F3 03", "6A 88"},
        {"00 2A 9E 9A 00", "69 82"},              // no PIN
        {"00 2A 90 A0 02 90 14 00", "69 85"},     // no hash template
        {"00 84 00 00 04", "67 00"},              // the challenge is 8 bytes
        {"00 88 00 00 02 01 02 00", "69 82"},
        {"00 82 00 00 02 01 02", "69 85"},
        {"B0 EE 04 00 00", "6A 86"},
        {"00 CA 01 01 00", "6A 88"},
        {"00 A2 01 04 02 0E 03 00", "6A 81"},     // only the enhanced search
    };
    for (auto [command, sw] : cases) EXPECT_EQ(Sw(command), sw) << command;
}

TEST_F(SignatureCardTest, SignaturePinVerifyChangeAndResetCodes) {
    Insert("reset=12345678,87654321");
    SelectApp();
    // Without data the command only asks: 63 Cx gives the tries left, and 90 00 says that the PIN
    // is already verified. It costs no try.
    EXPECT_EQ(Sw("00 20 00 81"), "63 C3");
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("654321"))), "63 C2");
    // The right PIN brings the counter back from 2 to 3, as the state shows below.
    VerifyPin();
    EXPECT_EQ(Sw("00 20 00 81"), "90 00");
    EXPECT_TRUE(StateHas("pin-tries 3"));
    Ok("00 A4 02 0C 02 00 16");
    // The record holds the reference 81, the tries left and the tries it starts with. The file
    // stays selected during the PIN commands, so the same read shows 81 00 03 once the PIN is
    // blocked.
    EXPECT_EQ(Ask("00 B2 01 04 00"), "81 03 03 90 00");

    EXPECT_EQ(Sw(Apdu("00 24 00 81", Cat(Pin2("123456"), Pin2("24680")))), "6A 80");  // shorter than 6
    Ok(Apdu("00 24 00 81", Cat(Pin2("123456"), Pin2("2468013"))));
    // The old PIN now counts as wrong, which proves the change. After three failures even the
    // right PIN gets 69 83, and only a reset code helps.
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("123456"))), "63 C2");
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("123456"))), "63 C1");
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("123456"))), "63 C0");
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("2468013"))), "69 83");
    EXPECT_EQ(Ask("00 B2 01 04 00"), "81 00 03 90 00");

    // Reset code 1 (P1 = 1 x 16), then code 0; a wrong code counts down that code's tries.
    EXPECT_EQ(Sw(Apdu("00 2C 10 81", Cat(Pin2("12345678"), Pin2("111111")))), "63 C2");
    EXPECT_EQ(Ask("00 B2 03 04 00"), "91 02 03 90 00");
    // The right code ends the block and sets the new PIN in one command: two blocks of 8 bytes,
    // the code first.
    Ok(Apdu("00 2C 10 81", Cat(Pin2("87654321"), Pin2("111111"))));
    VerifyPin("111111");
    Ok(Apdu("00 2C 00 81", Cat(Pin2("12345678"), Pin2("222222"))));
    VerifyPin("222222");
    EXPECT_EQ(Sw(Apdu("00 2C 20 81", Cat(Pin2("12345678"), Pin2("222222")))), "6A 88");  // no code 2
    EXPECT_EQ(Sw(Apdu("00 2C 01 81", Cat(Pin2("12345678"), Pin2("222222")))), "6A 86");
    EXPECT_EQ(Sw(Apdu("00 20 00 81", ToBytes("222222"))), "6A 80");  // the PIN travels as a format-2 block
}

TEST_F(SignatureCardTest, CsaPasswordVerifyChangeAndResetWithTheMac) {
    EXPECT_EQ(Sw("00 20 00 03"), "63 C3");
    VerifyCsa();
    // Change: the password in use and the new one one after the other.
    EXPECT_EQ(Sw(Apdu("00 24 00 03", ToBytes("12345" "abcdefghi"))), "6A 80");  // 9 characters
    EXPECT_EQ(Sw(Apdu("00 24 00 03", ToBytes("54321" "abcde"))), "63 C2");
    Ok(Apdu("00 24 00 03", ToBytes("12345" "abc123")));
    VerifyCsa("abc123");

    // Reset: in environment 2, the MAC over the challenge, then the new password at once.
    EXPECT_EQ(Sw(Apdu("00 2C 01 03", Bytes(8, 0))), "69 85");  // environment 1
    Ok("00 A4 00 0C");
    Ok("00 A4 02 0C 02 00 12");
    Ok("00 22 F3 02");
    Bytes challenge = Data("00 84 00 00 00");
    ASSERT_EQ(challenge.size(), 8u);
    EXPECT_EQ(Sw(Apdu("00 2C 02 03", ToBytes("99999"))), "69 82");  // no MAC before
    // Flipping one bit gives a wrong MAC of the right length, so the refusal comes from the
    // comparison. The failed attempt still uses up the challenge, and the correct MAC then gets 69
    // 85 until a new one is fetched.
    Bytes wrong = SignatureCard::CsaResetMac(challenge);
    wrong[0] ^= 1;
    EXPECT_EQ(Sw(Apdu("00 2C 01 03", wrong)), "63 00");
    EXPECT_EQ(Sw(Apdu("00 2C 01 03", SignatureCard::CsaResetMac(challenge))), "69 85");  // the challenge is used up
    challenge = Data("00 84 00 00 08");
    // P1 01 proves knowledge of the key and P1 02 sets the password. The permission covers just
    // the command that follows directly.
    Ok(Apdu("00 2C 01 03", SignatureCard::CsaResetMac(challenge)));
    Ok(Apdu("00 2C 02 03", ToBytes("99999")));
    EXPECT_EQ(Sw(Apdu("00 2C 02 03", ToBytes("88888"))), "69 82");  // once only
    Ok("00 22 F3 01");
    VerifyCsa("99999");

    // A command between the MAC and the new password ends the permission.
    Ok("00 22 F3 02");
    challenge = Data("00 84 00 00 00");
    Ok(Apdu("00 2C 01 03", SignatureCard::CsaResetMac(challenge)));
    Ok("00 A4 00 0C");
    EXPECT_EQ(Sw(Apdu("00 2C 02 03", ToBytes("77777"))), "69 82");
}

struct SignatureCase {
    std::uint8_t id;
    Algorithm hash;
    bool pss;
};

// Each parameter gets a fixture of its own and so a new card, which is why the test can expect
// counters of exactly 1.
class SignatureCardSignatureTest : public SignatureCardTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(SignatureCardSignatureTest, VerifiesWithKeyFileAndCertificateZero) {
    const SignatureCase c = GetParam();
    SelectApp();
    const auto key = KeyOfFile(ReadFile("0E 04"));
    // With both keys equal, the one verification below holds for the key file and for the
    // certificate.
    ASSERT_TRUE(SameKey(key, KeyOfCertificate(card_->Certificate(0))));
    VerifyPin();
    const Bytes message = ToBytes("Ueberweisung 100 EUR an Kavira");
    // The card sees only the digest. The check gets the message and hashes it again, so a
    // signature over another digest would fail.
    Bytes signature = Sign(c.id, Digest(c.hash, message));
    EXPECT_TRUE(VerifySignature(c.hash, c.pss, key, message, signature));
    EXPECT_TRUE(StateHas("signatures 1"));
    Ok("00 A4 02 0C 02 00 13");
    // The ten bytes before tag 91 take 30 characters in spaced hex; what is left is the usage
    // counter of the signature key, now 1, and the status.
    EXPECT_EQ(Ask("00 B2 01 04 00").substr(30), "91 04 00 00 00 01 90 00");
    EXPECT_EQ(Ask("00 CA DF 20 00"), "00 00 00 01 90 00");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SignatureCardSignatureTest,
                         ::testing::Values(SignatureCase{0x12, Algorithm::kSha1, false},
                                           SignatureCase{0x42, Algorithm::kSha256, false},
                                           SignatureCase{0x52, Algorithm::kSha384, false},
                                           SignatureCase{0x62, Algorithm::kSha512, false},
                                           SignatureCase{0x45, Algorithm::kSha256, true},
                                           SignatureCase{0x55, Algorithm::kSha384, true},
                                           SignatureCase{0x65, Algorithm::kSha512, true}));

TEST_F(SignatureCardTest, SignatureRefusals) {
    Insert("sigs=2");
    SelectApp();
    const Bytes hash = Digest(Algorithm::kSha256, ToBytes("x"));
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 82");  // no PIN
    VerifyPin();
    // The card checks the PIN before templates and hash, so the same command moves from 69 82 to
    // 69 85 as soon as the PIN is in.
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 85");  // no template, no hash
    Ok("00 22 41 AA 03 80 01 40");
    EXPECT_EQ(Sw(Apdu("00 2A 90 A0", Cat({0x90, 20}, Bytes(20, 1)))), "6A 80");  // 20 bytes for SHA-256
    Ok("00 22 41 B6 06 84 01 84 80 01 42");
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 85");  // no hash
    EXPECT_EQ(Sw("00 22 41 B6 06 84 01 83 80 01 42"), "6A 88");
    EXPECT_EQ(Sw("00 22 41 B6 06 84 01 84 80 01 21"), "6A 80");  // no template for 21
    Ok(Apdu("00 2A 90 A0", Cat({0x90, 32}, hash)));
    Data("00 2A 9E 9A 00");
    // A signature clears the stored hash. One of the two signatures of this PIN entry is still
    // left, so the answer is 69 85 and not 69 82.
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 85");  // the same hash twice
    // A RIPEMD-160 hash is not one SHA-1 with RSA signs, though as long.
    Ok("00 22 41 AA 03 80 01 20");
    Ok(Apdu("00 2A 90 A0", Cat({0x90, 20}, Bytes(20, 7))));
    Ok("00 22 41 B6 06 84 01 84 80 01 12");
    // The card remembers which algorithm a hash was sent for and compares it with that of the
    // signature template, since 20 bytes alone would fit both. The refusal comes before the
    // counter is touched, so the entry keeps its second signature.
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 85");
    // The second signature of this PIN entry, then the PIN again.
    Ok("00 22 41 AA 03 80 01 40");
    Ok(Apdu("00 2A 90 A0", Cat({0x90, 32}, hash)));
    Ok("00 22 41 B6 06 84 01 84 80 01 42");
    Data("00 2A 9E 9A 00");
    // With sigs=2 the counter goes from 2 to 1 to 0, and reaching 0 also takes back the PIN
    // verification.
    EXPECT_TRUE(StateHas("signatures-left 0"));
    // Storing a hash needs only the hash template, so it works without the PIN; the signature is
    // what gets refused.
    Ok(Apdu("00 2A 90 A0", Cat({0x90, 32}, hash)));
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 82");
    // Signature commands belong to environment 1.
    Ok("00 22 F3 02");
    EXPECT_EQ(Sw("00 22 41 AA 03 80 01 40"), "6A 88");
}

TEST_F(SignatureCardTest, HashChainFromAnInterimValueThenSigned) {
    SelectApp();
    const Bytes message = [] {
        Bytes m(600);
        for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
        return m;
    }();
    // The terminal hashed two blocks; the card takes the interim value and the bit counter.
    CardHash terminal(Algorithm::kSha256);
    // The terminal takes bytes 0 to 127, the card then 192 and 280 bytes: 128 + 192 + 280 = 600.
    // The interim value must end on a block boundary, and 128 bytes are two blocks of 64.
    terminal.Update(std::span(message).first(128));
    Bytes interim = terminal.Interim();
    Bytes first = Cat(interim, ParseHex("00 00 00 00 00 00 04 00"));  // 1024 bits
    Ok("00 22 41 AA 03 80 01 40");
    Ok(Apdu("10 2A 90 A0", Ber(0x90, first), 0x00));
    Ok(Apdu("10 2A 90 A0", Ber(0x80, Bytes(message.begin() + 128, message.begin() + 320)), 0x00));
    // The first command without the chaining bit ends the chain and answers the digest. At 280
    // bytes this piece no longer fits a short command, so Apdu changes to the extended form.
    Bytes digest = Data(Apdu("00 2A 90 A0", Ber(0x80, Bytes(message.begin() + 320, message.end())), 0x00));
    EXPECT_EQ(digest, Digest(Algorithm::kSha256, message));

    // The signature of a hash the card holds.
    VerifyPin();
    Ok("00 22 41 B6 06 84 01 84 80 01 42");
    // The last command of the chain stored its hash, so none is sent here. Setting the hash
    // template again in between would have cleared it.
    Bytes signature = Data("00 2A 9E 9A 00");
    EXPECT_TRUE(VerifySignature(Algorithm::kSha256, false, SignatureCard::PublicKey(SigCardKey::kSignature), message, signature));

    // A fresh chain (90 00), and chains the card refuses.
    Ok(Apdu("10 2A 90 A0", ParseHex("90 00"), 0x00));
    EXPECT_EQ(Hex(Data(Apdu("00 2A 90 A0", Ber(0x80, ToBytes("abc")), 0x00))), Hex(Digest(Algorithm::kSha256, ToBytes("abc"))));
    EXPECT_EQ(Sw(Apdu("10 2A 90 A0", Ber(0x90, Cat(interim, ParseHex("00 00 00 00 00 00 01 00"))), 0x00)), "6A 80");  // 256 bits: part of a block
    // The refusal before this one happened at the start of a chain and left none open, so this
    // command is judged as a new start and fails on its own length: 32 bytes instead of 32 + 8.
    EXPECT_EQ(Sw(Apdu("10 2A 90 A0", Ber(0x90, interim), 0x00)), "6A 80");  // no counter
    Ok(Apdu("10 2A 90 A0", Ber(0x90, first), 0x00));
    EXPECT_EQ(Sw(Apdu("10 2A 90 A0", Ber(0x90, first), 0x00)), "6A 80");  // a second interim value breaks it
    // A chain another command interrupts is gone, and there is no hash to sign.
    Ok(Apdu("10 2A 90 A0", ParseHex("90 00"), 0x00));
    Ok(Apdu("10 2A 90 A0", Ber(0x80, ToBytes("abc")), 0x00));
    SelectApp();
    EXPECT_EQ(Sw(Apdu("00 2A 90 A0", Ber(0x80, ToBytes("def")), 0x00)), "90 00");  // a new one-piece hash
    Ok("00 22 F3 01");
    // The default card allows one signature per PIN entry, and the signature above used it.
    // Without this the last command would answer 69 82 and say nothing about the missing hash.
    VerifyPin();
    Ok("00 22 41 AA 03 80 01 40");
    // Starting a chain drops the stored hash and only its last command stores a new one. Breaking
    // it off by the selection leaves nothing to sign.
    Ok(Apdu("10 2A 90 A0", ParseHex("90 00"), 0x00));
    SelectApp();
    Ok("00 22 41 B6 06 84 01 84 80 01 42");
    EXPECT_EQ(Sw("00 2A 9E 9A 00"), "69 85");
    // SHA-384 interim values are the whole 64-byte state.
    Ok("00 22 41 AA 03 80 01 50");
    EXPECT_EQ(Sw(Apdu("10 2A 90 A0", Ber(0x90, Cat(Bytes(20, 1), Bytes(8, 0))), 0x00)), "6A 80");
    // The state of a new SHA-384 object with a counter of 0 bits is the same as a fresh start. Its
    // length is 64 + 8 = 72 bytes, whereas the 28 bytes above are refused.
    Ok(Apdu("10 2A 90 A0", Ber(0x90, Cat(CardHash(Algorithm::kSha384).Interim(), Bytes(8, 0))), 0x00));
    EXPECT_EQ(Data(Apdu("00 2A 90 A0", Ber(0x80, ToBytes("abc")), 0x00)), Digest(Algorithm::kSha384, ToBytes("abc")));
}

class SignatureCardDecipherTest : public SignatureCardTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignatureCardDecipherTest, RoundTripWithTheKeyOfTheKeyFlag) {
    const int flag = GetParam();
    Insert("keyflag=" + std::to_string(flag));
    SelectApp();
    const auto key = KeyOfFile(ReadFile(flag ? "0E 03" : "0E 02"));
    // Certificate 4 has to follow the key flag as well: it holds the key of 0E 03 with flag 1 and
    // that of 0E 02 with flag 0.
    EXPECT_TRUE(SameKey(key, KeyOfCertificate(card_->Certificate(4))));
    CryptoPP::RSAES_PKCS1v15_Encryptor encryptor(key);
    CryptoPP::AutoSeededRandomPool rng;
    const Bytes plain = ToBytes("session key 0123456789abcdef");
    Bytes cryptogram(encryptor.CiphertextLength(plain.size()));
    encryptor.Encrypt(rng, plain.data(), plain.size(), cryptogram.data());
    ASSERT_EQ(cryptogram.size(), 256u);

    const std::string reference = flag ? "83" : "82";
    // The reference of the other key is refused, so a terminal cannot decipher with the key that
    // the flag does not name.
    EXPECT_EQ(Sw("00 22 41 B8 06 84 01 " + std::string(flag ? "82" : "83") + " 80 01 1A"), "6A 88");
    Ok("00 22 41 B8 06 84 01 " + reference + " 80 01 1A");
    // The padding indicator and 256 bytes of cryptogram make 257, too many for a short command, so
    // Le is sent as 00 00.
    const Bytes command = Apdu("00 2A 80 86", Cat({0x81}, cryptogram), 0x10000);  // extended
    EXPECT_EQ(Sw(command), "69 82");
    VerifyCsa();
    EXPECT_EQ(Data(command), plain);
    EXPECT_EQ(Sw(Apdu("00 2A 80 86", Cat({0x82}, cryptogram), 0x10000)), "6A 80");
    // With 254 bytes of cryptogram the data is 255 long and still fits a short command; it is
    // refused because the cryptogram is shorter than the key.
    EXPECT_EQ(Sw(Apdu("00 2A 80 86", Cat({0x81}, Bytes(cryptogram.begin(), cryptogram.begin() + 254)), 0)), "6A 80");
    // The counters stand for signature, authentication and decryption key. With flag 0 the
    // authentication key does the work and is counted, and refused attempts add nothing.
    EXPECT_TRUE(StateHas(flag ? "key-usage 0 0 1" : "key-usage 0 1 0"));
}

INSTANTIATE_TEST_SUITE_P(KeyFlags, SignatureCardDecipherTest, ::testing::Values(0, 1));

class SignatureCardAuthenticationTest : public SignatureCardTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(SignatureCardAuthenticationTest, SignatureOfEachPaddingSelector) {
    const std::uint8_t selector = GetParam();
    Bytes command;
    for (const auto& o : CardData()) {
        if (o.tag != 0xA1) continue;
        auto inner = ParseBer(o.value);
        // Takes the command for this selector from the card's own data, as a terminal would, so
        // the test also covers that the stored command is accepted.
        if (FindBer(*inner, 0x81)->value == Bytes{selector}) command = FindBer(*inner, 0x80)->value;
    }
    ASSERT_FALSE(command.empty());
    const auto key = SignatureCard::PublicKey(SigCardKey::kAuthentication);
    SelectApp();
    EXPECT_TRUE(SameKey(KeyOfFile(ReadFile("0E 02")), key));
    Ok(command);
    const Bytes message = ToBytes("client hello 2026");
    if (selector == 0x05) {
        EXPECT_EQ(Sw(Apdu("00 88 00 00", message, 0)), "69 82");
        VerifyCsa();
        Bytes signature = Data(Apdu("00 88 00 00", message, 0));
        // The public operation gives back the type-1 block around the data as it was sent.
        CryptoPP::Integer m = key.ApplyFunction(CryptoPP::Integer(signature.data(), signature.size()));
        Bytes block(256);
        m.Encode(block.data(), block.size());
        EXPECT_EQ(Hex(Bytes(block.begin(), block.begin() + 2)), "00 01");
        EXPECT_EQ(Bytes(block.end() - static_cast<std::ptrdiff_t>(message.size()), block.end()), message);
        // The block is 00 01, filler, 00 and the data, so the byte in front of the message must be
        // the separator.
        EXPECT_EQ(block[block.size() - message.size() - 1], 0x00);
        // Three fixed bytes and at least eight of filler leave 256 - 11 = 245 bytes for data, so
        // 246 is the first length that does not fit.
        EXPECT_EQ(Sw(Apdu("00 88 00 00", Bytes(246, 1), 0)), "6A 80");  // leaves too little padding
    } else {
        // The high nibble of the selector is the hash identifier, so 46 gives 40, SHA-256. The
        // card adds the DigestInfo and takes only data of exactly the digest's length.
        const Algorithm a = *CardHash::FromByte(static_cast<std::uint8_t>(selector & 0xF0));
        VerifyCsa();
        Bytes signature = Data(Apdu("00 88 00 00", Digest(a, message), 0));
        EXPECT_TRUE(VerifySignature(a, false, key, message, signature));
        EXPECT_EQ(Sw(Apdu("00 88 00 00", Bytes(CardHash::DigestSize(a) + 1, 1), 0)), "6A 80");
    }
    // One successful signature counts 1 for the authentication key; the refused commands before
    // and after it do not count.
    EXPECT_TRUE(StateHas("key-usage 0 1 0"));
}

INSTANTIATE_TEST_SUITE_P(Selectors, SignatureCardAuthenticationTest,
                         ::testing::Values(0x05, 0x16, 0x26, 0x46, 0x56, 0x66));

TEST_F(SignatureCardTest, DeviceAuthenticationWithCvCertificates) {
    const Bytes terminalChr = ParseHex("00 00 00 00 11 22 33 44 55 66 77 88");
    const auto& terminalKey = SigCardPrivateKey(SigCardKey::kTerminal);
    const Bytes terminalCert = SimTestCa::IssueCv(terminalChr, CryptoPP::RSA::PublicKey(terminalKey));
    auto inner = *ParseBer(ParseBerPrefix(terminalCert).at(0).value);
    // The card expects only signature and body, so both are taken out of the certificate's outer
    // object and get their own tag and length again.
    const Bytes s37 = Ber(0x5F37, FindBer(inner, 0x5F37)->value);
    const Bytes s38 = Ber(0x5F38, FindBer(inner, 0x5F38)->value);

    // The card's own certificate names the CA; the card then takes the terminal's, in two parts.
    auto cardCert = *ParseBer(ParseBerPrefix(ReadFile("2F 03")).at(0).value);
    const Bytes car = FindBer(cardCert, 0x42)->value;
    auto cardKey = SimTestCa::VerifyCv(FindBer(cardCert, 0x5F37)->value, FindBer(cardCert, 0x5F38)->value);
    ASSERT_TRUE(cardKey);
    SelectApp();
    EXPECT_EQ(Sw(Apdu("00 2A 00 AE", Cat(s37, s38))), "69 85");  // environment 1
    Ok("00 22 F3 02");
    EXPECT_EQ(Sw(Apdu("00 22 81 B6", Ber(0x83, ToBytes("DEOTHER1")))), "6A 88");
    Ok(Apdu("00 22 81 B6", Ber(0x83, car)));
    Bytes forged = s38;
    // One changed bit in the body makes the signature check fail with 63 00. The certificate is
    // not stored, so the terminal's reference is still unknown to the next command.
    forged.back() ^= 1;
    EXPECT_EQ(Sw(Apdu("00 2A 00 AE", Cat(s37, forged))), "63 00");
    EXPECT_EQ(Sw(Apdu("00 22 C1 A4", Cat(Ber(0x83, terminalChr), ParseHex("84 01 05")))), "6A 88");  // not verified
    // The chaining bit makes the card keep the signature until the body arrives; the certificate
    // is checked and stored with the second command.
    Ok(Apdu("10 2A 00 AE", s37));
    Ok(Apdu("00 2A 00 AE", s38));
    Ok(Apdu("00 22 C1 A4", Cat(Ber(0x83, terminalChr), ParseHex("84 01 05"))));

    // The card's token over the terminal's random number and serial.
    const Bytes rnd = ParseHex("01 02 03 04 05 06 07 08");
    // The last eight bytes must equal the end of the terminal's holder reference. The zeros in the
    // next check break this rule and get 6A 80 before anything is signed.
    const Bytes data = Cat(rnd, ParseHex("11 22 33 44 55 66 77 88"));
    EXPECT_EQ(Sw(Apdu("00 88 00 00", Cat(rnd, Bytes(8, 0)), 0)), "6A 80");
    Bytes token = Data(Apdu("00 88 00 00", data, 0));
    EXPECT_TRUE(VerifyOver<CryptoPP::SHA256>(cardKey->key, data, token));

    // The terminal's token over the card's challenge and serial; a wrong one fails.
    auto terminalToken = [&](const Bytes& challenge) {
        // Leaves out the first two bytes of kSerial, because the card adds only the last eight
        // bytes of its holder reference to the challenge. Both sides must build the same message.
        Bytes m = Cat(challenge, Bytes(SignatureCard::kSerial.begin() + 2, SignatureCard::kSerial.end()));
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(terminalKey);
        CryptoPP::AutoSeededRandomPool rng;
        Bytes sig(signer.MaxSignatureLength());
        signer.SignMessage(rng, m.data(), m.size(), sig.data());
        return sig;
    };
    Bytes challenge = Data("00 84 00 00 00");
    Bytes wrong = terminalToken(challenge);
    wrong[10] ^= 0x40;
    EXPECT_EQ(Sw(Apdu("00 82 00 00", wrong)), "63 00");
    EXPECT_TRUE(StateHas("terminal-authenticated no"));
    // The card drops the challenge before it checks the token, so the failed attempt has used it
    // up and a correct token needs a new one.
    challenge = Data("00 84 00 00 00");
    Ok(Apdu("00 82 00 00", terminalToken(challenge)));
    EXPECT_TRUE(StateHas("terminal-authenticated yes"));
    Ok("00 22 F3 01");  // environment 1 ends it
    EXPECT_TRUE(StateHas("terminal-authenticated no"));
}

TEST_F(SignatureCardTest, NotepadDisplayMessageAndKeyInformation) {
    Insert("display=pin");
    Ok("00 A4 04 0C 09 D2 76 00 00 25 4E 50 01 00");
    // P2 D4 addresses the file by short identifier 1A (1A shifted left by three is D0, plus 4), so
    // no file has to be selected first.
    EXPECT_EQ(Sw("00 B2 03 D4 00"), "69 82");
    EXPECT_EQ(Sw(Apdu("00 DC 03 D4", ToBytes("note"))), "69 82");
    VerifyCsa();
    EXPECT_EQ(Ask("00 B2 03 D4 00"), "90 00");  // empty
    // 255 bytes are the most a short command carries. The shorter text written next is read back
    // alone, so an update replaces the whole record with its length.
    Ok(Apdu("00 DC 03 D4", Bytes(255, 0x4E)));
    EXPECT_EQ(Data("00 B2 03 D4 00"), Bytes(255, 0x4E));
    Ok(Apdu("00 DC 03 D4", ToBytes("note")));
    EXPECT_EQ(Ask("00 B2 03 D4 00"), "6E 6F 74 65 90 00");
    EXPECT_EQ(Sw("00 B2 0B D4 00"), "6A 83");

    SelectApp();
    Ok("00 A4 02 0C 02 D0 00");
    EXPECT_EQ(Sw("00 B0 00 00 00"), "69 82");
    EXPECT_EQ(Sw(Apdu("00 D6 00 00", ToBytes("Neu Text"))), "69 82");
    // The CSA password verified above opened the notepad but not this file; with display=pin both
    // reading and writing wait for the signature PIN.
    VerifyPin();
    EXPECT_EQ(Ask("00 B0 00 00 00"), Hex(ToBytes("Kavira  ")) + " 90 00");
    Ok(Apdu("00 D6 00 00", ToBytes("Neu Text")));
    EXPECT_EQ(Ask("00 B0 00 00 00"), Hex(ToBytes("Neu Text")) + " 90 00");

    EXPECT_EQ(Ask("B0 EE 01 00 00"), "D0 08 81 82 01 00 82 02 00 03 91 04 00 00 00 00 90 00");
}

TEST_F(SignatureCardTest, AResetClearsTheSessionButNotSecretsOrCounters) {
    Insert("sigs=3");
    SelectApp();
    // The failed try is made good by the right PIN that follows, so 3 tries after the reset are
    // the value from before it.
    EXPECT_EQ(Sw(Apdu("00 20 00 81", Pin2("999999"))), "63 C2");
    VerifyPin();
    VerifyCsa();
    // Leaves environment 2 and an unused challenge behind, so that the reset has something to
    // clear.
    Ok("00 22 F3 02");
    Data("00 84 00 00 00");
    EXPECT_TRUE(StateHas("signatures-left 3"));
    card_->PowerOff();
    card_->PowerOn();
    for (const char* line : {"environment 1", "pin-verified no", "signatures-left 0", "csa-verified no", "pin-tries 3"})
        EXPECT_TRUE(StateHas(line)) << line << "\n" << State();
    // The file belongs to the application, so not finding it shows that the selection is gone too.
    EXPECT_EQ(Sw("00 A4 02 0C 02 1F 00"), "6A 82");  // back in the master file
    EXPECT_EQ(Sw(Apdu("00 2C 01 03", Bytes(8, 0))), "69 85");
}

TEST(SignatureCardOptionsTest, WordsAndRefusals) {
    std::string error;
    // Each value differs from its default, so a word that was accepted but not stored would fail
    // one of the checks below.
    auto o = SignatureCardOptions::Parse("pin=2468 csa=abc12 reset=11112222,33334444 tries=5 sigs=4 keyflag=0 carddata=7168 account=no display=pin", error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->pin, "2468");
    EXPECT_EQ(o->resetCodes.size(), 2u);
    EXPECT_EQ(o->tries, 5);
    EXPECT_EQ(o->signaturesPerPin, 4);
    EXPECT_EQ(o->keyFlag, 0);
    EXPECT_EQ(o->cardDataSize, 7168u);
    EXPECT_FALSE(o->account);
    EXPECT_TRUE(o->displayAfterPin);
    // Most values lie just outside a limit, such as three digits for a PIN, nine characters for a
    // password, and 0 or 16 for a counter from 1 to 15. The last two are an unknown name and a
    // word without '='.
    for (const char* bad : {"pin=12a4", "pin=123", "csa=abc", "csa=123456789", "tries=0", "sigs=16", "keyflag=2",
                            "carddata=40000", "reset=1,2,3,4,5,6,7", "colour=red", "pin"})
        EXPECT_FALSE(SignatureCardOptions::Parse(bad, error)) << bad;
}

}  // namespace
}  // namespace sim
