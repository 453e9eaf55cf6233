// Device authentication with card-verifiable certificates: the card's certificate out and the card made
// ready for the terminal's, the terminal's certificate verified and the card's proof, the terminal's
// proof in. The terminal side's cryptography is the caller's; these only carry data to and from the card.
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/object/card_data_lookup.h"
#include "quillet/object/zka_sig.h"

// Carries the three steps of mutual authentication, which build on state held in the card and not
// in the object: ICC_IFD_INIT, then ICC_AUT, then IFD_AUT. The first reads the card's certificate
// and names the key for checking the terminal's; the second hands over that certificate and
// fetches the card's token and challenge; the third returns the caller's token. Other card
// commands in between can disturb that state.
C_ZkaSigResult C_ZKASIG::ICC_IFD_INIT(ByteString& certificate) {
    const std::string tag = "C_ZKASIG ICC_IFD_INIT";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x00, 0x0C}));
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x03}));
        certificate = READ_BIN();
        const ByteString authority = FindCardDataTag(FindCertificateElement(certificate, Bytes({0x42})), 0x42);
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01}));
        SE2_RESTORE();
        TRANSPARENTCMD(CommandWithLength(Bytes({0x00, 0x22, 0x81, 0xB6}), EncodeTlvElement(Bytes({0x83}), authority, authority.size())));
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(certificate));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::ICC_AUT(const ByteString& certificate, const ByteString& keyReference, const ByteString& random,
                                 ByteString& challenge, ByteString& token) {
    const std::string tag = "C_ZKASIG ICC_AUT";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + HexText(certificate) + " , " + HexText(keyReference) + " , " +
                                     HexText(random));
        if (!m_ktLayer) return zka_result::NoObject();
        // Both sizes are built into the length bytes below: 11 hex is 2 + 12 + 3, and 10 hex is 8
        // + 8.
        if (keyReference.size() != 12 || random.size() != 8) return zka_result::WrongLength();
        const ByteString signaturePart = FindCertificateElement(certificate, Bytes({0x5F, 0x37}));
        const ByteString keyPart = FindCertificateElement(certificate, Bytes({0x5F, 0x38}));
        if (signaturePart.size() + keyPart.size() > 284) {
            // CLA 10 tells the card that more of the same command follows; the part with CLA 00
            // completes it. Up to 284 bytes, both elements go in one command.
            TRANSPARENTCMD(CommandWithLength(Bytes({0x10, 0x2A, 0x00, 0xAE}), signaturePart));
            TRANSPARENTCMD(CommandWithLength(Bytes({0x00, 0x2A, 0x00, 0xAE}), keyPart));
        } else {
            TRANSPARENTCMD(CommandWithLength(Bytes({0x00, 0x2A, 0x00, 0xAE}), signaturePart + keyPart));
        }
        // Sets the keys for the authentication that follows, so it has to precede INTERNAL
        // AUTHENTICATE.
        TRANSPARENTCMD(Bytes({0x00, 0x22, 0xC1, 0xA4, 0x11, 0x83, 0x0C}) + keyReference + Bytes({0x84, 0x01, 0x05}));
        // The card signs over the caller's 8 random bytes and the last 8 of the 12-byte key
        // reference.
        token = TRANSPARENTCMD(Bytes({0x00, 0x88, 0x00, 0x00, 0x10}) + random + keyReference.substr(4) + ByteOf(0));
        // Fetched last, so that no command of this method comes between the challenge and IFD_AUT.
        challenge = TRANSPARENTCMD(Bytes({0x00, 0x84, 0x00, 0x00, 0x00}));
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(challenge) + " , " + HexText(token));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::IFD_AUT(const ByteString& token) {
    const std::string tag = "C_ZKASIG IFD_AUT";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + HexText(token));
        if (!m_ktLayer) return zka_result::NoObject();
        // EXTERNAL AUTHENTICATE: a token the card rejects makes TRANSPARENTCMD throw, and the
        // caller gets 5 with the status word.
        TRANSPARENTCMD(CommandWithLength(Bytes({0x00, 0x82, 0x00, 0x00}), token));
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}
