// The signature card's security environments and the commands that use its keys: MANAGE SECURITY
// ENVIRONMENT, PERFORM SECURITY OPERATION (hash, signature, decipher, certificate), INTERNAL and
// EXTERNAL AUTHENTICATE, GET CHALLENGE. Environment 1 signs, deciphers and authenticates for
// client/server; environment 2 holds the device authentication and the CSA password reset.
#include <cryptopp/aes.h>
#include <cryptopp/cmac.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/sha.h>

#include "simulator/core/apdu.h"
#include "simulator/core/ber_tlv.h"
#include "simulator/core/sig_card_crypto.h"
#include "simulator/core/signature_card.h"

namespace sim {

namespace {

constexpr std::size_t kLargestCertificate = 4096;

struct SignatureScheme {
    CardHash::Algorithm hash;
    bool pss;
};

// Signature algorithm identifiers: high nibble the hash, low nibble 2 PKCS #1 v1.5, 5 PSS.
std::optional<SignatureScheme> SchemeOf(std::uint8_t id) {
    switch (id) {
    case 0x12: return SignatureScheme{CardHash::Algorithm::kSha1, false};
    case 0x42: return SignatureScheme{CardHash::Algorithm::kSha256, false};
    case 0x52: return SignatureScheme{CardHash::Algorithm::kSha384, false};
    case 0x62: return SignatureScheme{CardHash::Algorithm::kSha512, false};
    case 0x45: return SignatureScheme{CardHash::Algorithm::kSha256, true};
    case 0x55: return SignatureScheme{CardHash::Algorithm::kSha384, true};
    case 0x65: return SignatureScheme{CardHash::Algorithm::kSha512, true};
    default: return std::nullopt;
    }
}

// Padding selectors of client/server authentication: 05 the data as given in a PKCS #1 block of
// type 1; x6 the hash of the algorithm x (as in the hash templates) with its DigestInfo.
bool KnownSelector(std::uint8_t s) { return s == 0x05 || s == 0x16 || s == 0x26 || s == 0x46 || s == 0x56 || s == 0x66; }

const std::uint8_t* OneByte(const std::vector<BerObject>& objects, std::uint32_t tag) {
    const BerObject* o = FindBer(objects, tag);
    return o && o->value.size() == 1 ? &o->value[0] : nullptr;
}

Bytes SignSha256(const CryptoPP::RSA::PrivateKey& key, std::span<const std::uint8_t> message) {
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key);
    CryptoPP::AutoSeededRandomPool rng;
    Bytes sig(signer.MaxSignatureLength());
    sig.resize(signer.SignMessage(rng, message.data(), message.size(), sig.data()));
    return sig;
}

}  // namespace

Bytes SignatureCard::CsaResetMac(std::span<const std::uint8_t> challenge) {
    CryptoPP::CMAC<CryptoPP::AES> mac(kCsaResetKey.data(), kCsaResetKey.size());
    mac.Update(challenge.data(), challenge.size());
    Bytes out(mac.DigestSize());
    mac.Final(out.data());
    out.resize(8);
    return out;
}

Bytes SignatureCard::ManageSecurityEnvironment(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p1 == 0xF3) {
        // RESTORE: a fresh environment 1 or 2; what was set in the one before is gone.
        if (p2 != 1 && p2 != 2) return StatusOnly(sw::kRefNotFound);
        if (!data.empty()) return StatusOnly(sw::kWrongLength);
        se_ = p2;
        hashTemplate_.reset();
        signatureAlgorithm_.reset();
        authSelector_.reset();
        decipherKey_.reset();
        hash_.reset();
        caSelected_ = false;
        terminalCertificates_.clear();
        deviceTerminal_.reset();
        terminalAuthenticated_ = false;
        return StatusOnly(sw::kOk);
    }
    auto objects = ParseBer(data);
    if (!objects) return StatusOnly(sw::kWrongData);
    const std::uint8_t* key = OneByte(*objects, 0x84);
    const std::uint8_t* algorithm = OneByte(*objects, 0x80);
    const std::uint16_t template_ = static_cast<std::uint16_t>(p1 << 8 | p2);
    const bool environment1 = template_ == 0x41AA || template_ == 0x41B6 || template_ == 0x41A4 || template_ == 0x41B8;
    const bool environment2 = template_ == 0x81B6 || template_ == 0xC1A4;
    if (!environment1 && !environment2) return StatusOnly(sw::kWrongP1P2);
    // The keys of one environment are not found in the other.
    if ((environment1 && se_ != 1) || (environment2 && se_ != 2)) return StatusOnly(sw::kRefNotFound);
    switch (template_) {
    case 0x41AA: {  // hash template
        auto a = algorithm ? CardHash::FromByte(*algorithm) : std::nullopt;
        if (!a) return StatusOnly(sw::kWrongData);
        hashTemplate_ = a;
        hash_.reset();
        return StatusOnly(sw::kOk);
    }
    case 0x41B6:  // digital signature template
        if (!key || *key != kSignKeyRef) return StatusOnly(sw::kRefNotFound);
        if (!algorithm || !SchemeOf(*algorithm)) return StatusOnly(sw::kWrongData);
        signatureAlgorithm_ = *algorithm;
        return StatusOnly(sw::kOk);
    case 0x41A4:  // authentication template, client/server
        if (!key || *key != kAuthKeyRef) return StatusOnly(sw::kRefNotFound);
        if (!algorithm || !KnownSelector(*algorithm)) return StatusOnly(sw::kWrongData);
        authSelector_ = *algorithm;
        return StatusOnly(sw::kOk);
    case 0x41B8:  // confidentiality template
        if (!key || *key != (options_.keyFlag ? kDecryptKeyRef : kAuthKeyRef)) return StatusOnly(sw::kRefNotFound);
        if (!algorithm || *algorithm != 0x1A) return StatusOnly(sw::kWrongData);
        decipherKey_ = *key;
        return StatusOnly(sw::kOk);
    case 0x81B6: {  // the CA whose key verifies certificates
        const BerObject* ref = FindBer(*objects, 0x83);
        if (!ref || ref->value != SimTestCa::Reference()) return StatusOnly(sw::kRefNotFound);
        caSelected_ = true;
        return StatusOnly(sw::kOk);
    }
    default: {  // C1 A4: the terminal's certified key and the card's device key
        const BerObject* ref = FindBer(*objects, 0x83);
        if (!key || *key != kDeviceKeyRef || !ref) return StatusOnly(sw::kRefNotFound);
        for (std::size_t i = 0; i < terminalCertificates_.size(); ++i) {
            if (terminalCertificates_[i].chr == ref->value) {
                deviceTerminal_ = i;
                terminalAuthenticated_ = false;
                return StatusOnly(sw::kOk);
            }
        }
        return StatusOnly(sw::kRefNotFound);
    }
    }
}

Bytes SignatureCard::PerformSecurityOperation(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    const bool chained = (cla & 0x10) != 0;
    switch (p1 << 8 | p2) {
    case 0x90A0: return Hash(chained, data);
    case 0x9E9A:
        if (!data.empty()) return StatusOnly(sw::kWrongData);
        return ComputeSignature();
    case 0x8086: return Decipher(data);
    case 0x00AE: return VerifyCertificate(chained, data);
    default: return StatusOnly(sw::kWrongP1P2);
    }
}

Bytes SignatureCard::Hash(bool chained, const Bytes& data) {
    // 90: a whole hash from the terminal (alone and unchained), or at the start of a chain the
    // interim value and the 8-byte bit counter (empty: start afresh). 80: data to hash; the chain
    // ends, and the card answers the hash, with the first unchained command.
    if (!hashTemplate_) {
        hashChain_.reset();
        return StatusOnly(sw::kConditionsNotSatisfied);
    }
    auto objects = ParseBer(data);
    const BerObject* interim = objects ? FindBer(*objects, 0x90) : nullptr;
    const BerObject* piece = objects ? FindBer(*objects, 0x80) : nullptr;
    const CardHash::Algorithm algorithm = *hashTemplate_;
    if (hashChain_) {
        if (!piece || interim) {
            hashChain_.reset();
            return StatusOnly(sw::kWrongData);
        }
        hashChain_->Update(piece->value);
    } else {
        if (!interim && !piece) return StatusOnly(sw::kWrongData);
        hash_.reset();
        if (interim && !piece && !chained) {
            if (interim->value.size() != CardHash::DigestSize(algorithm)) return StatusOnly(sw::kWrongData);
            hash_ = StoredHash{algorithm, interim->value};
            return StatusOnly(sw::kOk);
        }
        auto engine = std::make_unique<CardHash>(algorithm);
        if (interim && !interim->value.empty()) {
            const std::size_t state = CardHash::StateSize(algorithm);
            if (interim->value.size() != state + 8) return StatusOnly(sw::kWrongData);
            std::uint64_t bits = 0;
            for (std::size_t i = state; i < state + 8; ++i) bits = bits << 8 | interim->value[i];
            if (bits >> 60 || !engine->Resume(std::span(interim->value).first(state), bits))
                return StatusOnly(sw::kWrongData);
        }
        if (piece) engine->Update(piece->value);
        hashChain_ = std::move(engine);
    }
    if (chained) return StatusOnly(sw::kOk);
    Bytes digest = hashChain_->Final();
    hashChain_.reset();
    hash_ = StoredHash{algorithm, digest};
    return WithStatus(std::move(digest), sw::kOk);
}

Bytes SignatureCard::ComputeSignature() {
    if (!pinVerified_ || signaturesLeft_ <= 0) return StatusOnly(sw::kSecurityNotSatisfied);
    if (!signatureAlgorithm_ || !hash_) return StatusOnly(sw::kConditionsNotSatisfied);
    auto scheme = SchemeOf(*signatureAlgorithm_);
    if (hash_->algorithm != scheme->hash) return StatusOnly(sw::kConditionsNotSatisfied);
    const auto& key = SigCardPrivateKey(SigCardKey::kSignature);
    Bytes signature = scheme->pss ? SignPss(key, scheme->hash, hash_->value) : SignPkcs1(key, scheme->hash, hash_->value);
    hash_.reset();  // one signature per hash
    if (--signaturesLeft_ == 0) pinVerified_ = false;
    ++keyUsage_[0];
    ++signatureCount_;
    SyncCounters();
    return WithStatus(std::move(signature), sw::kOk);
}

Bytes SignatureCard::Decipher(const Bytes& data) {
    // Padding indicator 81: a PKCS #1 v1.5 cryptogram of the key's length, its padding removed.
    if (!csaVerified_) return StatusOnly(sw::kSecurityNotSatisfied);
    if (!decipherKey_) return StatusOnly(sw::kConditionsNotSatisfied);
    if (data.empty() || data[0] != 0x81) return StatusOnly(sw::kWrongData);
    auto plain = DecipherPkcs1(DecryptionKey(), std::span(data).subspan(1));
    if (!plain) return StatusOnly(sw::kWrongData);
    ++keyUsage_[options_.keyFlag ? 2 : 1];
    SyncCounters();
    return WithStatus(std::move(*plain), sw::kOk);
}

Bytes SignatureCard::VerifyCertificate(bool chained, const Bytes& data) {
    // 5F37 and 5F38 of a CV certificate of the CA set by MSE 81 B6, in one or two commands.
    if (se_ != 2 || !caSelected_) {
        certificateChain_.reset();
        return StatusOnly(sw::kConditionsNotSatisfied);
    }
    Bytes all = certificateChain_.value_or(Bytes{});
    all.insert(all.end(), data.begin(), data.end());
    certificateChain_.reset();
    if (all.size() > kLargestCertificate) return StatusOnly(sw::kWrongData);
    if (chained) {
        certificateChain_ = std::move(all);
        return StatusOnly(sw::kOk);
    }
    auto objects = ParseBer(all);
    const BerObject* signature = objects ? FindBer(*objects, 0x5F37) : nullptr;
    const BerObject* body = objects ? FindBer(*objects, 0x5F38) : nullptr;
    if (!signature || !body) return StatusOnly(sw::kWrongData);
    auto certificate = SimTestCa::VerifyCv(signature->value, body->value);
    if (!certificate) return StatusOnly(sw::kVerificationFailed);
    for (auto& known : terminalCertificates_) {
        if (known.chr == certificate->chr) {
            known = std::move(*certificate);
            return StatusOnly(sw::kOk);
        }
    }
    terminalCertificates_.push_back(std::move(*certificate));
    return StatusOnly(sw::kOk);
}

Bytes SignatureCard::InternalAuthenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p1 != 0 || p2 != 0) return StatusOnly(sw::kWrongP1P2);
    if (se_ == 2) {
        // Device authentication: the terminal's random number and serial (the last 8 bytes of its
        // holder reference), signed with the device key (RSASSA-PKCS1-v1_5, SHA-256).
        if (!deviceTerminal_) return StatusOnly(sw::kConditionsNotSatisfied);
        const Bytes& chr = terminalCertificates_[*deviceTerminal_].chr;
        if (data.size() != 16 || !std::equal(data.begin() + 8, data.end(), chr.end() - 8)) return StatusOnly(sw::kWrongData);
        return WithStatus(SignSha256(SigCardPrivateKey(SigCardKey::kDevice), data), sw::kOk);
    }
    if (!csaVerified_) return StatusOnly(sw::kSecurityNotSatisfied);
    if (!authSelector_) return StatusOnly(sw::kConditionsNotSatisfied);
    const auto& key = SigCardPrivateKey(SigCardKey::kAuthentication);
    Bytes signature;
    if (*authSelector_ == 0x05) {
        auto raw = SignPkcs1Raw(key, data);
        if (!raw || data.empty()) return StatusOnly(sw::kWrongData);
        signature = std::move(*raw);
    } else {
        auto algorithm = *CardHash::FromByte(static_cast<std::uint8_t>(*authSelector_ & 0xF0));
        if (data.size() != CardHash::DigestSize(algorithm)) return StatusOnly(sw::kWrongData);
        signature = SignPkcs1(key, algorithm, data);
    }
    ++keyUsage_[1];
    SyncCounters();
    return WithStatus(std::move(signature), sw::kOk);
}

Bytes SignatureCard::ExternalAuthenticate(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    // The terminal's token: its signature (RSASSA-PKCS1-v1_5, SHA-256) over the card's last
    // challenge and the card's serial (the last 8 bytes of the card's holder reference).
    if (p1 != 0 || p2 != 0) return StatusOnly(sw::kWrongP1P2);
    if (se_ != 2 || !deviceTerminal_ || !challenge_) return StatusOnly(sw::kConditionsNotSatisfied);
    Bytes message = *challenge_;
    challenge_.reset();
    Bytes chr = HolderReference();
    message.insert(message.end(), chr.end() - 8, chr.end());
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(terminalCertificates_[*deviceTerminal_].key);
    if (data.size() != verifier.SignatureLength() ||
        !verifier.VerifyMessage(message.data(), message.size(), data.data(), data.size()))
        return StatusOnly(sw::kVerificationFailed);
    terminalAuthenticated_ = true;
    return StatusOnly(sw::kOk);
}

Bytes SignatureCard::GetChallenge(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le) {
    // Always 8 bytes: Le 08, or Le 00 for what the card has.
    if (p1 != 0 || p2 != 0) return StatusOnly(sw::kWrongP1P2);
    if (!le || (*le != 8 && *le != 256 && *le != 65536)) return StatusOnly(sw::kWrongLength);
    Bytes challenge(8);
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(challenge.data(), challenge.size());
    challenge_ = challenge;
    return WithStatus(std::move(challenge), sw::kOk);
}

}  // namespace sim
