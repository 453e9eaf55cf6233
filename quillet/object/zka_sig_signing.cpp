// Signing, hashing and decryption: the qualified signature through the terminal (which asks for the PIN),
// the last step of a hash on the card, deciphering, the client/server authentication and the card's
// challenge. Plaintext is never logged, only its length.
#include <stdexcept>

#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/object/card_data_lookup.h"
#include "quillet/object/zka_sig.h"

namespace {

// Selects by application identifier, six bytes long. HASH, DECRYPT and CS_AUTHENTICATION_SELPAD
// send it before they restore the environment, while DIGITAL_SIGNATURE and GET_CHALLENGE work
// without it.
const ByteString kSelectApplication = Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01});

struct SignatureAlgorithm {
    const char* oid;
    // Key for finding the matching templates in the card's data, not a byte that is put into the
    // terminal command itself.
    std::uint8_t identifier;
    std::size_t hashLength;
    int hashAlgorithm;  // the HASH algorithm byte whose result it signs
};

// The PSS object identifier is the same for every hash, so its rows carry the hash name as a
// suffix and the caller must pass that exact text. In each row the identifier and the hash byte
// share their high digit, as 45 and 40 do.
const SignatureAlgorithm kSignatureAlgorithms[] = {
    {"1.2.840.113549.1.1.5", 0x12, 20, 0x10},          {"1.3.36.3.4.3.2.2", 0x21, 20, 0x20},
    {"1.2.840.113549.1.1.11", 0x42, 32, 0x40},         {"1.2.840.113549.1.1.12", 0x52, 48, 0x50},
    {"1.2.840.113549.1.1.13", 0x62, 64, 0x60},         {"1.2.840.113549.1.1.10-SHA-256", 0x45, 32, 0x40},
    {"1.2.840.113549.1.1.10-SHA-384", 0x55, 48, 0x50}, {"1.2.840.113549.1.1.10-SHA-512", 0x65, 64, 0x60},
};

struct HashAlgorithm {
    const char* oid;
    std::uint8_t algorithm;
    std::size_t hashLength;
    std::size_t interimLength;  // the whole chaining state the card goes on from
};

// SHA-384 is the one row where the two lengths differ: it runs on the 64-byte state of SHA-512 and
// cuts the result to 48, so resuming needs all 64 bytes.
const HashAlgorithm kHashAlgorithms[] = {
    {"1.3.14.3.2.26", 0x10, 20, 20},          {"1.3.36.3.2.1", 0x20, 20, 20},
    {"2.16.840.1.101.3.4.2.1", 0x40, 32, 32}, {"2.16.840.1.101.3.4.2.2", 0x50, 48, 64},
    {"2.16.840.1.101.3.4.2.3", 0x60, 64, 64},
};

// The input length L each padding selector implies (0: that of the data).
bool SelectorInputLength(int selector, std::size_t dataLength, std::size_t& length) {
    // An unknown selector returns false and leaves length untouched, so the caller must test the
    // result before using it.
    switch (selector) {
        case 5: length = dataLength; return true;
        case 22: case 38: length = 20; return true;
        case 70: length = 32; return true;
        case 86: length = 48; return true;
        case 102: length = 64; return true;
        default: return false;
    }
}


}  // namespace

// Signs either the hash passed in or, when that is empty, the one HASH has just left on the card.
// The algorithm picks the templates from the card's data, and the terminal gets handle, hash part
// and signature template in one block.
C_ZkaSigResult C_ZKASIG::DIGITAL_SIGNATURE(const std::string& oid, const ByteString& hash, ByteString& signature) {
    const std::string tag = "C_ZKASIG DIGITAL_SIGNATURE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + oid + " , " + HexText(hash));
        const SignatureAlgorithm* algorithm = nullptr;
        for (const SignatureAlgorithm& a : kSignatureAlgorithms)
            if (oid == a.oid) algorithm = &a;
        if (algorithm == nullptr) return {3, Bytes({0x00, 0x03})};
        if (!hash.empty() && hash.size() != algorithm->hashLength) return zka_result::WrongLength();
        // Without a hash the card signs what it holds: only the hash of the card's last work, of this algorithm.
        if (hash.empty() && (m_hashDoneAt != m_commandsSent || m_hashAlgorithm != algorithm->hashAlgorithm || m_hashDoneAt == 0))
            return zka_result::WrongLength();
        ByteString signatureTemplate, hashTemplate;
        if (!FindSignatureTemplate(m_cardData, ByteOf(algorithm->identifier), signatureTemplate, hashTemplate))
            return {3, Bytes({0x00, 0x03})};
        // Each template is sent behind a single length byte, so 255 is the most that can be told.
        if (signatureTemplate.size() > 255 || hashTemplate.size() > 255) return {3, Bytes({0x00, 0x03})};
        // Must stay below the check on m_commandsSent: a command counted before that check would
        // make a hash still on the card look outdated.
        SE1_RESTORE();
        ByteString data = m_ktCardHandle;
        if (hash.empty()) {
            // Zero length for the hash and zero length for its template, so the signature template
            // still comes third.
            data += Bytes({0x00, 0x00});
        } else {
            // A SHA-256 hash goes out as 20 and its 32 bytes, then the hash template behind its
            // own length byte.
            data += ByteOf(static_cast<std::uint32_t>(hash.size())) + hash;
            data += ByteOf(static_cast<std::uint32_t>(hashTemplate.size())) + hashTemplate;
        }
        data += ByteOf(static_cast<std::uint32_t>(signatureTemplate.size())) + signatureTemplate;
        // Cleared before the call, so a failed signature uses up the card's hash as well. No table
        // row has -1, and the next call without a hash is refused until HASH has succeeded again.
        m_hashAlgorithm = -1;
        ByteString answer = KtCall(kKtDigitalSignature, data, true);
        // The signature behind its two length bytes, which must tell the rest exactly.
        if (answer.size() <= 2 || BigEndianValue(answer.substr(0, 2)) != answer.size() - 2)
            return zka_result::Malformed();
        // An answer of 258 bytes must begin with 01 00, which is 256, and those 256 bytes are the
        // signature.
        signature = answer.substr(2);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(signature));
        return {};
    });
}

// Hashes from the start, or goes on from a chaining state and counter the caller worked out. On
// success it records when and with which algorithm, which is what lets DIGITAL_SIGNATURE be called
// without a hash.
C_ZkaSigResult C_ZKASIG::HASH(const std::string& oid, const ByteString& data, const ByteString& interimHash,
                              const ByteString& counter, int& capacity, ByteString& hash) {
    const std::string tag = "C_ZKASIG HASH";
    try {
        ApiLog(tag + " - enter", CardHandleText() + " , " + oid + " , " + LengthText(data));
        if (!m_ktLayer) return zka_result::NoObject();
        const HashAlgorithm* algorithm = nullptr;
        for (const HashAlgorithm& a : kHashAlgorithms)
            if (oid == a.oid) algorithm = &a;
        if (algorithm == nullptr) return {3, Bytes({0x00, 0x03})};
        // The counter is looked at only together with an interim hash; without one its content
        // does not matter.
        if (!interimHash.empty() && (interimHash.size() != algorithm->interimLength || counter.size() != 8))
            return zka_result::WrongLength();
        // The negative case is tested first because the cast would turn it into a huge size. The
        // caller gets the needed length back in capacity before anything is sent.
        if (capacity < 0 || static_cast<std::size_t>(capacity) < algorithm->hashLength) {
            capacity = static_cast<int>(algorithm->hashLength);
            return zka_result::BufferTooSmall();
        }
        // From here the card's previous hash is being replaced, so an exception halfway must not
        // leave it marked as ready to sign.
        m_hashAlgorithm = -1;
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        TRANSPARENTCMD(Bytes({0x00, 0x22, 0x41, 0xAA, 0x03, 0x80, 0x01, algorithm->algorithm}));
        // Class 10 marks a chained command with more to follow.
        const ByteString header = Bytes({0x10, 0x2A, 0x90, 0xA0});
        const auto hashCommand = [](ByteString head, const ByteString& object) {
            ByteString apdu = std::move(head);
            AppendBigEndian(apdu, object.size(), 1);
            return apdu + object + ByteOf(0);
        };
        // State first, counter behind it: 32 + 8 = 40 bytes for SHA-256. A fresh hash sends an
        // empty object instead.
        const ByteString start = interimHash.empty() ? ByteString() : interimHash + counter;
        TRANSPARENTCMD(hashCommand(header, EncodeTlv(0x90, start)));
        // The last command always has class 00, an empty data object when there is no data: the card
        // leaves no chain open and its answer is the hash.
        constexpr std::size_t kPiece = 192;
        std::size_t offset = 0;
        do {
            // A full piece of 192 bytes grows to 195 with its tag and the two-byte length 81 C0,
            // which still fits the single length byte of a short command.
            const ByteString piece = data.substr(offset, kPiece);
            offset += piece.size();
            // 400 bytes go out as 192, 192 and 16. With exactly 384 the second piece is already
            // the last, and empty data runs the loop once with an empty piece.
            const bool last = offset >= data.size();
            ByteString head = header;
            if (last) head[0] = 0x00;
            hash = TRANSPARENTCMD(hashCommand(head, EncodeTlv(0x80, piece)));
        } while (offset < data.size());
        if (hash.empty()) return zka_result::Malformed();
        // A snapshot of the command count. As soon as another command is counted the two differ,
        // and the hash no longer passes for the card's last work.
        m_hashDoneAt = m_commandsSent;
        m_hashAlgorithm = algorithm->algorithm;
        ApiLog(tag + " - leave", CardHandleText() + " , " + HexText(hash));
        return {};
    } catch (const C_ZkaSigException& e) {
        ApiLog(tag + " - leave", CardHandleText() + " , " + ResultText(e.Result()));
        return e.Result();
    } catch (...) {
        ApiLog(tag + " - leave", CardHandleText() + kUnknownObject);
        return zka_result::Unexpected();
    }
}

C_ZkaSigResult C_ZKASIG::DECRYPT(const ByteString& cryptogram, ByteString& plaintext) {
    const std::string tag = "C_ZKASIG DECRYPT";
    return RunFrame(tag, FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + HexText(cryptogram));
        if (!m_ktLayer) return zka_result::NoObject();
        if (cryptogram.empty() || cryptogram.size() > 256) return zka_result::WrongLength();
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        // The key reference behind 84 depends on m_keyFlag: 82 when it is zero, 83 otherwise.
        TRANSPARENTCMD(Bytes({0x00, 0x22, 0x41, 0xB8, 0x06, 0x84, 0x01, m_keyFlag == 0 ? 0x82 : 0x83, 0x80, 0x01, 0x1A}));
        // Padding indicator 81 before the cryptogram; 255 and 256 bytes (2048-bit keys) take the extended form.
        ByteString apdu = Bytes({0x00, 0x2A, 0x80, 0x86});
        const ByteString body = ByteOf(0x81) + cryptogram;
        // The indicator counts too: 254 bytes of cryptogram make 255 and stay short, while 256
        // make 257 and are announced as 00 01 01.
        if (body.size() <= 255) {
            apdu += ByteOf(static_cast<std::uint32_t>(body.size())) + body + ByteOf(0);
        } else {
            apdu += ByteOf(0);
            AppendBigEndian(apdu, body.size(), 2);
            apdu += body + Bytes({0x00, 0x00});
        }
        plaintext = TransparentWithCsaPassword(apdu, true);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + LengthText(plaintext));
        return {};
    });
}

// A signature is as long as the key, so with a 256-byte key a capacity of 255 is too small and 256
// will do. The key length is cast to int so that a negative capacity also compares as smaller.
C_ZkaSigResult C_ZKASIG::CHECK_LENGTHSKCHAUT(int capacity) {
    const bool lesser = capacity < static_cast<int>(m_authenticationKeyLength);
    ApiLog("C_ZKASIG CHECK_LENGTHSKCHAUT", CardHandleText() + (lesser ? " lesser" : " greater equal"));
    return lesser ? zka_result::BufferTooSmall() : C_ZkaSigResult();
}

C_ZkaSigResult C_ZKASIG::CS_AUTHENTICATION_SELPAD(int padSelector, const ByteString& data, ByteString& signature) {
    const std::string tag = "C_ZKASIG CS_AUTHENTICATION_SELPAD";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(padSelector) + " , " + HexText(data));
        ByteString templateCommand;
        // The range is tested before ByteOf, because the selector is looked up as a single byte.
        if (padSelector < 0 || padSelector > 0xFF ||
            !FindAuthenticationTemplate(m_cardData, ByteOf(static_cast<std::uint32_t>(padSelector)), templateCommand)) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , Card does not support algorithmus");
            return {3, Bytes({0x00, 0x03})};
        }
        std::size_t length = 0;
        if (!SelectorInputLength(padSelector, data.size(), length)) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , Unknown algorithmus");
            return {3, Bytes({0x00, 0x03})};
        }
        // The input may fill at most 40 percent of the key length, reckoned in whole numbers: a
        // 256-byte key allows 102 bytes, since 5 * 102 = 510 and 5 * 103 = 515 exceeds 512. A
        // 128-byte key refuses the 64 bytes of selector 102.
        if (5 * length > 2 * static_cast<std::size_t>(m_authenticationKeyLength)) return zka_result::WrongLength();
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        TRANSPARENTCMD(templateCommand);
        ByteString apdu = Bytes({0x00, 0x88, 0x00, 0x00});
        // A short command can ask for at most 256 answer bytes, so a longer key needs the extended
        // form even when the data is small.
        if (m_authenticationKeyLength <= 256 && data.size() <= 255) {
            apdu += ByteOf(static_cast<std::uint32_t>(data.size())) + data + ByteOf(0);
        } else {
            apdu += ByteOf(0);
            AppendBigEndian(apdu, data.size(), 2);
            apdu += data + Bytes({0x00, 0x00});
        }
        signature = TransparentWithCsaPassword(apdu);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(signature));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::GET_CHALLENGE(ByteString& challenge) {
    const std::string tag = "C_ZKASIG GET_CHALLENGE";
    return RunFrame(tag, FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        SE1_RESTORE();
        // The final 00 leaves the length of the challenge to the card.
        challenge = TRANSPARENTCMD(Bytes({0x00, 0x84, 0x00, 0x00, 0x00}));
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(challenge));
        return {};
    });
}

