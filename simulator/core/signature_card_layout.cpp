// The signature card as personalised: its files, their contents and access, the card data
// templates, the certificates and key files. The commands that work on them are elsewhere.
#include "simulator/core/signature_card.h"

#include <cryptopp/sha.h>

#include "simulator/core/ber_tlv.h"

namespace sim {

namespace {

using File = SignatureCard::File;

constexpr std::size_t kCertificateFileSize = 2048;
constexpr std::size_t kReferenceFileSize = 256;

std::unique_ptr<File> Transparent(std::uint16_t fid, Bytes data, File::Access read, File::Access update) {
    auto f = std::make_unique<File>();
    f->type = File::Type::kTransparent;
    f->fid = fid;
    f->data = std::move(data);
    f->read = read;
    f->update = update;
    return f;
}

std::unique_ptr<File> Records(std::uint16_t fid, std::vector<Bytes> records, std::uint8_t sfi = 0) {
    auto f = std::make_unique<File>();
    f->type = File::Type::kFixedRecords;
    f->fid = fid;
    f->sfi = sfi;
    f->records = std::move(records);
    return f;
}

std::unique_ptr<File> Df(std::uint16_t fid, const Bytes& aid) {
    auto f = std::make_unique<File>();
    f->type = File::Type::kDf;
    f->fid = fid;
    f->aid = aid;
    return f;
}

// A minimum length as the length-class byte of tag 89: the length in the high nibble, or from 8 on
// bit 8 set and the length minus 8 in the low nibble.
std::uint8_t LengthClass(std::size_t minimum) {
    return minimum < 8 ? static_cast<std::uint8_t>(minimum << 4) : static_cast<std::uint8_t>(0x80 | (minimum - 8));
}

Bytes Cat(Bytes a, std::initializer_list<std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Fid(std::uint16_t fid) { return {static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)}; }

Bytes Unsigned(const CryptoPP::Integer& n) {
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

// 81 modulus, 82 exponent.
Bytes KeyFile(const CryptoPP::RSA::PublicKey& key) {
    Bytes out;
    AppendBer(out, 0x81, Unsigned(key.GetModulus()));
    AppendBer(out, 0x82, Unsigned(key.GetPublicExponent()));
    return out;
}

Bytes Padded(Bytes content, std::size_t size) {
    if (content.size() < size) content.resize(size, 0x00);
    return content;
}

// A certificate reference: the SHA-1 of the certificate in an OCTET STRING.
Bytes Reference(const Bytes& certificate) {
    Bytes digest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(digest.data(), certificate.data(), certificate.size());
    return Ber(0x04, digest);
}

std::uint8_t HashOfSignature(std::uint8_t id) {
    switch (id >> 4) {
    case 0x1: return 0x10;
    case 0x4: return 0x40;
    case 0x5: return 0x50;
    default: return 0x60;
    }
}

// Certificate and reference file identifiers by certificate number; the reference of 4 and 5 is
// the key flag's 1C 20 or 1C 50.
constexpr std::uint16_t kCertificateFiles[6] = {0xC000, 0xC001, 0xC200, 0xC201, 0xC400, 0xC401};
constexpr std::uint16_t kReferenceFiles[2] = {0xC00A, 0xC20A};

// Certificates 0 to 5 of a card of the key flag. The signatures are deterministic, so every card
// of one variant holds the same, issued once per process.
std::array<Bytes, 6> Issue(int keyFlag) {
    using Key = SigCardKey;
    auto key = [](Key k) { return CryptoPP::RSA::PublicKey(SigCardPrivateKey(k)); };
    std::array<Bytes, 6> c;
    c[0] = SimTestCa::IssueX509(key(Key::kSignature), "Kavira Signaturkarte Signatur", 2, SimTestCa::kNonRepudiation);
    c[2] = SimTestCa::IssueX509(key(Key::kAuthentication), "Kavira Signaturkarte Authentisierung", 3,
                                SimTestCa::kDigitalSignature);
    c[4] = keyFlag ? SimTestCa::IssueX509(key(Key::kDecryption), "Kavira Signaturkarte Verschluesselung", 4,
                                          SimTestCa::kKeyEncipherment)
                   : SimTestCa::IssueX509(key(Key::kAuthentication), "Kavira Signaturkarte Verschluesselung", 5,
                                          SimTestCa::kDigitalSignature | SimTestCa::kKeyEncipherment);
    c[1] = c[3] = c[5] = SimTestCa::CaCertificate();
    return c;
}

const std::array<Bytes, 6>& CertificatesFor(int keyFlag) {
    static const std::array<Bytes, 6> ownKey = Issue(1);
    static const std::array<Bytes, 6> authenticationKey = Issue(0);
    return keyFlag ? ownKey : authenticationKey;
}

const Bytes& CardCvCertificate() {
    static const Bytes cv = SimTestCa::IssueCv(SignatureCard::HolderReference(),
                                               CryptoPP::RSA::PublicKey(SigCardPrivateKey(SigCardKey::kDevice)));
    return cv;
}

}  // namespace

SignatureCard::File* SignatureCard::AddFile(File& parent, std::unique_ptr<File> file) {
    file->parent = &parent;
    parent.children.push_back(std::move(file));
    return parent.children.back().get();
}

const CryptoPP::RSA::PrivateKey& SignatureCard::DecryptionKey() const {
    return SigCardPrivateKey(options_.keyFlag ? SigCardKey::kDecryption : SigCardKey::kAuthentication);
}

Bytes SignatureCard::Certificate(int number) const {
    if (number < 0 || number >= static_cast<int>(certificates_.size())) return {};
    return certificates_[static_cast<std::size_t>(number)];
}

void SignatureCard::Personalise() {
    const std::uint16_t decryptReference = options_.keyFlag ? 0x1C20 : 0x1C50;
    certificates_ = CertificatesFor(options_.keyFlag);

    mf_ = Df(0x3F00, {});
    File& mf = *mf_;

    // EF.ID (also short identifier 17): 24 bytes of card identification.
    Bytes id = ParseHex("67 20 07 00 00 12 34 56 78 90 12 34 00 28 12 25 06 01 02 80 45 55 52 02");
    AddFile(mf, Records(0x0003, {id}, 0x17));
    Bytes gdo{0x5A, 0x0A};
    gdo.insert(gdo.end(), kSerial.begin(), kSerial.end());
    AddFile(mf, Transparent(0x2F02, gdo, File::kFree, File::kNever));
    // The CSA password's description: its own record number, then 9F0E (counter record in EF 0016,
    // password reference, kind) and 89 (reference, length class). A search for 0E 03 at offset 2
    // finds it, and byte 4 of the record is the counter record: 03 when no account is linked.
    Bytes csaRecord{0x01, 0x9F, 0x0E, 0x03, csaCounterRecord_, kCsaRef, 0x01};
    AppendBer(csaRecord, 0x89, Bytes{kCsaRef, LengthClass(CsaMinimum())});
    AddFile(mf, Records(0x0015, {csaRecord}));
    csaCounters_ = AddFile(mf, Records(0x0016, {Bytes(3, 0), Bytes(3, 0), Bytes(3, 0)}));
    AddFile(mf, Transparent(0x0012, kCsaResetKey, File::kNever, File::kNever));
    AddFile(mf, Transparent(0x2F03, CardCvCertificate(), File::kFree, File::kNever));

    File& app = *AddFile(mf, Df(0xDF01, kSignatureAid));
    signatureDf_ = &app;
    AddFile(app, Records(0x0015, {Ber(0x89, Bytes{kPinRef, LengthClass(PinMinimum())})}));

    // Card data: a signature template per algorithm (the first also naming certificates 0 and 1),
    // an authentication template per padding selector, the decryption key's template and A0 with
    // the signatures allowed per PIN entry.
    Bytes cardData;
    bool first = true;
    for (std::uint8_t id : {0x12, 0x42, 0x52, 0x62, 0x45, 0x55, 0x65}) {
        Bytes t;
        AppendBer(t, 0x81, Bytes{id});
        AppendBer(t, 0x80, Cat(ParseHex("00 22 41 B6 06 84 01 84 80 01"), {id}));
        AppendBer(t, 0x80, Cat(ParseHex("00 22 41 AA 03 80 01"), {HashOfSignature(id)}));
        if (first) {
            AppendBer(t, 0x85, Fid(kCertificateFiles[0]));
            AppendBer(t, 0x86, Fid(kCertificateFiles[1]));
            AppendBer(t, 0x87, Fid(kReferenceFiles[0]));
        }
        first = false;
        AppendBer(cardData, 0xA4, t);
    }
    first = true;
    for (std::uint8_t selector : {0x05, 0x16, 0x26, 0x46, 0x56, 0x66}) {
        Bytes t;
        AppendBer(t, 0x81, Bytes{selector});
        AppendBer(t, 0x80, Cat(ParseHex("00 22 41 A4 06 84 01 82 80 01"), {selector}));
        if (first) {
            AppendBer(t, 0x85, Fid(kCertificateFiles[2]));
            AppendBer(t, 0x86, Fid(kCertificateFiles[3]));
            AppendBer(t, 0x87, Fid(kReferenceFiles[1]));
        }
        first = false;
        AppendBer(cardData, 0xA1, t);
    }
    Bytes aa;
    AppendBer(aa, 0x85, Fid(kCertificateFiles[4]));
    AppendBer(aa, 0x86, Fid(kCertificateFiles[5]));
    AppendBer(aa, 0x87, Fid(decryptReference));
    AppendBer(cardData, 0xAA, aa);
    AppendBer(cardData, 0xA0, Ber(0x5F2F, Bytes{0x00, static_cast<std::uint8_t>(options_.signaturesPerPin & 0x0F)}));
    AddFile(app, Transparent(0x1F00, Padded(cardData, options_.cardDataSize), File::kFree, File::kNever));

    // Key descriptions: D0 (81 and the modulus length as a BER length, 82 and the exponent's
    // length), 91 the usage counter. Record 3 is the decryption key, the authentication key's twin
    // when the card has no own one.
    std::vector<Bytes> keys;
    for (int i = 0; i < 3; ++i) {
        Bytes r;
        AppendBer(r, 0xD0, ParseHex("81 82 01 00 82 02 00 03"));
        AppendBer(r, 0x91, Bytes(4, 0));
        keys.push_back(r);
    }
    keyRecords_ = AddFile(app, Records(0x0013, keys));

    std::vector<Bytes> counters{Bytes(3, 0)};
    std::vector<Bytes> resetDescriptions;
    for (std::size_t n = 0; n < resetCodes_.size(); ++n) {
        counters.push_back(Bytes(3, 0));
        std::size_t minimum = std::min<std::size_t>(8, resetCodes_[n].size());
        resetDescriptions.push_back(Ber(0x89, Bytes{static_cast<std::uint8_t>(0x90 + n), LengthClass(minimum)}));
    }
    pinCounters_ = AddFile(app, Records(0x0016, counters));
    AddFile(app, Records(0x0035, resetDescriptions));

    Bytes message = ToBytes(options_.displayMessage);
    message.resize(8, ' ');
    AddFile(app, Transparent(0xD000, message, options_.displayAfterPin ? File::kAfterPin : File::kFree, File::kAfterPin));

    // Certificates and their references: anyone may write them, as a terminal loads them after
    // its holder confirmed; they unlock nothing on the card.
    for (int n = 0; n < 6; ++n)
        AddFile(app, Transparent(kCertificateFiles[n], Padded(certificates_[static_cast<std::size_t>(n)], kCertificateFileSize),
                                 File::kFree, File::kFree));
    AddFile(app, Transparent(kReferenceFiles[0], Padded(Reference(certificates_[0]), kReferenceFileSize), File::kFree, File::kFree));
    AddFile(app, Transparent(kReferenceFiles[1], Padded(Reference(certificates_[2]), kReferenceFileSize), File::kFree, File::kFree));
    AddFile(app, Transparent(decryptReference, Padded(Reference(certificates_[4]), kReferenceFileSize), File::kFree, File::kFree));

    AddFile(app, Transparent(0x0E04, KeyFile(PublicKey(SigCardKey::kSignature)), File::kFree, File::kNever));
    AddFile(app, Transparent(0x0E02, KeyFile(PublicKey(SigCardKey::kAuthentication)), File::kFree, File::kNever));
    if (options_.keyFlag) AddFile(app, Transparent(0x0E03, KeyFile(PublicKey(SigCardKey::kDecryption)), File::kFree, File::kNever));
    AddFile(app, Transparent(0xB000, Ber(0x7F49, KeyFile(CryptoPP::RSA::PublicKey(SimTestCa::Key()))), File::kFree, File::kNever));

    // The notepad: ten records of up to 255 bytes behind the CSA password, short identifier 1A.
    File& notepad = *AddFile(mf, Df(0xDF02, kNotepadAid));
    auto notes = std::make_unique<File>();
    notes->type = File::Type::kVariableRecords;
    notes->fid = 0x1A00;
    notes->sfi = 0x1A;
    notes->records.assign(10, Bytes{});
    notes->maxRecord = 255;
    notes->read = File::kAfterCsa;
    notes->update = File::kAfterCsa;
    AddFile(notepad, std::move(notes));

    SyncCounters();
}

void SignatureCard::SyncCounters() {
    auto max = static_cast<std::uint8_t>(options_.tries);
    for (auto& r : csaCounters_->records) r = Bytes(3, 0);
    csaCounters_->records[csaCounterRecord_ - 1] = {kCsaRef, static_cast<std::uint8_t>(csaTries_), max};
    pinCounters_->records[0] = {kPinRef, static_cast<std::uint8_t>(pinTries_), max};
    for (std::size_t n = 0; n < resetTries_.size(); ++n)
        pinCounters_->records[n + 1] = {static_cast<std::uint8_t>(0x90 + n), static_cast<std::uint8_t>(resetTries_[n]), max};
    for (std::size_t k = 0; k < 3; ++k) {
        Bytes& r = keyRecords_->records[k];
        std::uint32_t count = keyUsage_[k];
        for (int i = 0; i < 4; ++i) r[r.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
    }
}

}  // namespace sim
