/*
 * Encodes X.509 and card-verifiable certificates and signs them with the CA's RSA key. For X.509,
 * the part to be signed is written into a queue, drained to bytes, signed, and wrapped with its
 * signature; the CA's own certificate and the issued ones share this path. A card-verifiable
 * certificate is put together from BER objects instead, and the check takes its signature and body
 * apart again. Both kinds use the same PKCS #1 v1.5 signature with SHA-256.
 */
#include "simulator/core/sim_test_ca.h"

#include <cryptopp/asn.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include "simulator/core/ber_tlv.h"
#include "simulator/core/sig_card_keys.h"

namespace sim {

namespace {

using CryptoPP::ByteQueue;
using CryptoPP::DERGeneralEncoder;
using CryptoPP::DERSequenceEncoder;
using CryptoPP::OID;

constexpr const char* kCaName = "Kavira Simulator Test CA";

// Get takes the bytes out of the queue, so a second call on the same queue returns nothing.
Bytes Drain(ByteQueue& q) {
    Bytes out(static_cast<std::size_t>(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

void PutRaw(CryptoPP::BufferedTransformation& bt, const Bytes& bytes) { bt.Put(bytes.data(), bytes.size()); }

OID Sha256WithRsa() { return OID(1) + 2 + 840 + 113549 + 1 + 1 + 11; }

// Written twice per certificate, inside the signed part and beside the signature; X.509 requires
// the two to be identical, including the NULL parameters.
void AlgorithmIdentifier(CryptoPP::BufferedTransformation& bt) {
    DERSequenceEncoder alg(bt);
    Sha256WithRsa().DEREncode(alg);
    CryptoPP::DEREncodeNull(alg);
    alg.MessageEnd();
}

// Name: O = Kavira Simulator, CN = the name.
void Name(CryptoPP::BufferedTransformation& bt, const std::string& commonName) {
    // An encoder holds its content back until MessageEnd, when the length is known, so nested ones
    // must be ended from the inside out.
    DERSequenceEncoder name(bt);
    auto rdn = [&](const OID& type, const std::string& value) {
        DERGeneralEncoder set(name, 0x31);  // SET OF
        DERSequenceEncoder atv(set);
        type.DEREncode(atv);
        CryptoPP::DEREncodeTextString(atv, value, CryptoPP::UTF8_STRING);
        atv.MessageEnd();
        set.MessageEnd();
    };
    rdn(OID(2) + 5 + 4 + 10, "Kavira Simulator");
    rdn(OID(2) + 5 + 4 + 3, commonName);
    name.MessageEnd();
}

// One extension: its OID, whether critical, and the DER of its value.
void Extension(CryptoPP::BufferedTransformation& bt, const OID& id, const Bytes& value, bool critical = true) {
    DERSequenceEncoder ext(bt);
    id.DEREncode(ext);
    // FALSE is the default for this field and DER leaves defaults out, so a non-critical extension
    // has no BOOLEAN at all.
    if (critical) PutRaw(ext, {0x01, 0x01, 0xFF});  // BOOLEAN TRUE
    CryptoPP::DEREncodeOctetString(ext, value.data(), value.size());
    ext.MessageEnd();
}

// DER wants the count of unused trailing bits before the bits themselves. For 0x06 the lowest set
// bit is bit 1, giving 03 02 01 06; for 0x80 it is bit 7, giving 03 02 07 80.
Bytes KeyUsageValue(std::uint8_t bits) {
    std::uint8_t unused = 0;
    while (unused < 7 && !(bits & (1u << unused))) ++unused;
    return {0x03, 0x02, unused, bits};
}

// Key identifier: SHA-1 of the RSAPublicKey.
Bytes KeyId(const CryptoPP::RSA::PublicKey& key) {
    ByteQueue q;
    // This writes modulus and exponent alone, without the algorithm wrapper that DEREncode adds
    // for SubjectPublicKeyInfo; hashing the wrapped form would give another identifier.
    key.DEREncodePublicKey(q);
    Bytes der = Drain(q);
    Bytes id(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(id.data(), der.data(), der.size());
    return id;
}

Bytes Sign(const CryptoPP::RSA::PrivateKey& key, const Bytes& message) {
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key);
    CryptoPP::AutoSeededRandomPool rng;
    // The buffer starts at the largest possible size and is cut to the length actually written.
    // This padding scheme is deterministic, so the same message and key give the same signature.
    Bytes sig(signer.MaxSignatureLength());
    sig.resize(signer.SignMessage(rng, message.data(), message.size(), sig.data()));
    return sig;
}

// The issuer is the CA whatever the subject; passing the CA's own name and key makes the result
// self-signed.
Bytes Certificate(const CryptoPP::RSA::PublicKey& key, const std::string& subject, std::uint32_t serial,
                  bool ca, std::uint8_t keyUsage) {
    ByteQueue tbsQueue;
    {
        DERSequenceEncoder tbs(tbsQueue);
        DERGeneralEncoder version(tbs, 0xA0);  // [0]
        // The value 2 means version 3, which extensions require.
        CryptoPP::DEREncodeUnsigned<CryptoPP::word32>(version, 2);
        version.MessageEnd();
        CryptoPP::DEREncodeUnsigned<CryptoPP::word32>(tbs, serial);
        AlgorithmIdentifier(tbs);
        Name(tbs, kCaName);
        DERSequenceEncoder validity(tbs);
        // UTCTime has two-digit years, read in X.509 as 1950 to 2049, so this runs from the start
        // of 2020 to the last second the form can express.
        CryptoPP::DEREncodeTextString(validity, std::string("200101000000Z"), CryptoPP::UTC_TIME);
        CryptoPP::DEREncodeTextString(validity, std::string("491231235959Z"), CryptoPP::UTC_TIME);
        validity.MessageEnd();
        Name(tbs, subject);
        key.DEREncode(tbs);  // SubjectPublicKeyInfo
        DERGeneralEncoder extensions(tbs, 0xA3);  // [3]
        DERSequenceEncoder list(extensions);
        if (ca) Extension(list, OID(2) + 5 + 29 + 19, {0x30, 0x03, 0x01, 0x01, 0xFF});  // basicConstraints cA
        Extension(list, OID(2) + 5 + 29 + 15, KeyUsageValue(keyUsage));
        Bytes subjectId = KeyId(key);
        Extension(list, OID(2) + 5 + 29 + 14, Ber(0x04, subjectId), false);
        // Equals the subject identifier in the CA's certificate, which lets a verifier match
        // issuer to certificate.
        Bytes authorityId = KeyId(CryptoPP::RSA::PublicKey(SimTestCa::Key()));
        Extension(list, OID(2) + 5 + 29 + 35, Ber(0x30, Ber(0x80, authorityId)), false);
        list.MessageEnd();
        extensions.MessageEnd();
        tbs.MessageEnd();
    }
    Bytes tbs = Drain(tbsQueue);
    Bytes sig = Sign(SimTestCa::Key(), tbs);
    ByteQueue certQueue;
    DERSequenceEncoder cert(certQueue);
    // The very bytes that were signed go in unchanged; any difference in encoding would break the
    // signature.
    PutRaw(cert, tbs);
    AlgorithmIdentifier(cert);
    CryptoPP::DEREncodeBitString(cert, sig.data(), sig.size(), 0);
    cert.MessageEnd();
    return Drain(certQueue);
}

// Big-endian without the leading zero a DER INTEGER may need: 65537 becomes 01 00 01.
Bytes Unsigned(const CryptoPP::Integer& n) {
    Bytes out(n.MinEncodedSize());
    n.Encode(out.data(), out.size());
    return out;
}

}  // namespace

const Bytes& SimTestCa::Reference() {
    static const Bytes ref = ToBytes("DEKVSCA1");
    return ref;
}

const CryptoPP::RSA::PrivateKey& SimTestCa::Key() { return SigCardPrivateKey(SigCardKey::kTestCa); }

const Bytes& SimTestCa::CaCertificate() {
    // Key usage 0x06 is keyCertSign (04) plus cRLSign (02). The certificate is built on the first
    // call and the reference stays valid afterwards.
    static const Bytes cert = Certificate(CryptoPP::RSA::PublicKey(Key()), kCaName, 1, true, 0x06);
    return cert;
}

Bytes SimTestCa::IssueX509(const CryptoPP::RSA::PublicKey& key, const std::string& commonName, std::uint32_t serial,
                           std::uint8_t keyUsage) {
    return Certificate(key, commonName, serial, false, keyUsage);
}

// The holder reference must be 12 bytes: its length is not checked here, but VerifyCv refuses any
// other.
Bytes SimTestCa::IssueCv(std::span<const std::uint8_t> chr, const CryptoPP::RSA::PublicKey& key) {
    Bytes publicKey;
    AppendBer(publicKey, 0x81, Unsigned(key.GetModulus()));
    AppendBer(publicKey, 0x82, Unsigned(key.GetPublicExponent()));
    Bytes body;
    AppendBer(body, 0x5F20, chr);
    AppendBer(body, 0x7F49, publicKey);
    Bytes inner;
    // The signature covers the content of 5F38 without its tag and length, the same bytes VerifyCv
    // expects as body.
    AppendBer(inner, 0x5F37, Sign(Key(), body));
    AppendBer(inner, 0x5F38, body);
    AppendBer(inner, 0x42, Reference());
    return Ber(0x7F21, inner);
}

std::optional<CvCertificate> SimTestCa::VerifyCv(std::span<const std::uint8_t> signature,
                                                 std::span<const std::uint8_t> body) {
    const CryptoPP::RSA::PublicKey caKey(Key());
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(caKey);
    // The signature is checked before the body is parsed, so what follows only reads content
    // signed with the CA's key.
    if (signature.size() != verifier.SignatureLength() ||
        !verifier.VerifyMessage(body.data(), body.size(), signature.data(), signature.size()))
        return std::nullopt;
    auto objects = ParseBer(body);
    if (!objects) return std::nullopt;
    const BerObject* chr = FindBer(*objects, 0x5F20);
    const BerObject* key = FindBer(*objects, 0x7F49);
    if (!chr || chr->value.size() != 12 || !key) return std::nullopt;
    auto parts = ParseBer(key->value);
    if (!parts) return std::nullopt;
    const BerObject* n = FindBer(*parts, 0x81);
    const BerObject* e = FindBer(*parts, 0x82);
    if (!n || !e || n->value.empty() || e->value.empty()) return std::nullopt;
    CvCertificate cert;
    cert.chr = chr->value;
    // Integer reads the bytes as unsigned by default, so a modulus with its top bit set stays
    // positive.
    cert.key.Initialize(CryptoPP::Integer(n->value.data(), n->value.size()),
                        CryptoPP::Integer(e->value.data(), e->value.size()));
    return cert;
}

std::string SimTestCa::Pem(std::span<const std::uint8_t> der) {
    std::string b64;
    // The encoder breaks lines after 64 characters and ends the last one too, so the END marker
    // needs no line break before it.
    CryptoPP::StringSource(der.data(), der.size(), true,
                           new CryptoPP::Base64Encoder(new CryptoPP::StringSink(b64), true, 64));
    return "-----BEGIN CERTIFICATE-----\n" + b64 + "-----END CERTIFICATE-----\n";
}

}  // namespace sim
