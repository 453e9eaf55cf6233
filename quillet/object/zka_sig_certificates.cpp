// Certificates and public keys: loading certificates and their references through the terminal (or
// straight to the card), reading them back, the public keys and key usage counters, the secured
// key-agreement commands, and the file readers these share. Every length the card gives is checked
// before it is used, and a read never runs on for ever.
#include <stdexcept>

#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_response.h"
#include "quillet/object/card_data_lookup.h"
#include "quillet/object/zka_sig.h"

namespace {

// Moves certificates, references, public keys and usage counters between caller and card. For
// certificates and references, a number is turned into a file id by looking it up in the card data
// that INIT stored, so INIT has to come first. Loading then goes either through the terminal,
// under its own card handle, or straight to the card; reading selects the application, restores
// SE1, selects the file and reads it. The readers rely on that file staying selected between their
// commands. Errors are thrown from the helpers and become results in RunFrame.
const ByteString kSelectApplication = Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01});
const ByteString kBadFile = Bytes({0x01, 0x04});

// Selects a file below the current application without asking for answer data. The length byte is
// fixed at 02, so fileId must be two bytes: 0E 04 gives 00 A4 02 0C 02 0E 04.
ByteString SelectFile(const ByteString& fileId) { return Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02}) + fileId; }

// READ BINARY at an offset; P1's high bit would name a short file identifier, so offsets end at 7FFF.
ByteString ReadBinaryCommand(std::size_t offset, std::uint8_t le) {
    // This limit also ends READ_BIN for a card that goes on delivering data. An offset of 256 with
    // le 0 gives 00 B0 01 00 00, where Le 00 asks for up to 256 bytes.
    if (offset > 0x7FFF) throw C_ZkaSigException(3, kBadFile);
    ByteString apdu = Bytes({0x00, 0xB0});
    AppendBigEndian(apdu, offset, 2);
    return apdu + ByteOf(le);
}

// Result 5 from TRANSPARENTCMD ends in SW1 SW2. The code is compared too, because the error bytes
// of other results are no status word.
bool CardError(const C_ZkaSigException& e, int sw1, int sw2) {
    return e.Result().code == 5 && TailBytes(e.Result().errorBytes, 2) == Bytes({sw1, sw2});
}

}  // namespace

// Continues after the bytes already in data, whose size is the next offset. With 256 of 700 bytes
// present, 444 are missing and Le is 00; after 256 more, 188 are missing and Le is BC.
ByteString C_ZKASIG::READ_BINARY(ByteString data, std::size_t total) {
    while (data.size() < total) {
        const std::size_t missing = total - data.size();
        // From 256 on Le must be 00: 444 cut to one byte would ask for just 188.
        const ByteString piece = TRANSPARENTCMD(ReadBinaryCommand(data.size(), missing >= 256 ? 0 : static_cast<std::uint8_t>(missing)));
        // A card that answers nothing would be asked for ever.
        if (piece.empty()) throw C_ZkaSigException(3, kBadFile);
        data += piece;
    }
    // Cuts off what the card sent beyond the total, or what data held beyond it from the start.
    data.resize(total);
    return data;
}

// Reads a file whose length is not known beforehand, until the card reports an offset beyond the
// end (6B 00) or returns no data. A 600-byte file may come as 256, 256 and 88 bytes, with the read
// at offset 600 ending the loop.
ByteString C_ZKASIG::READ_BIN() {
    ByteString data;
    int corrupted = 0;
    for (;;) {
        ByteString piece;
        try {
            piece = TRANSPARENTCMD(ReadBinaryCommand(data.size(), 0));
        } catch (const C_ZkaSigException& e) {
            if (CardError(e, 0x6B, 0x00)) return data;
            // 62 81 warns that the data may be corrupted, so the same offset is read again. Three
            // repeats in a row are allowed, the fourth warning is thrown on; a good piece resets
            // the count.
            if (CardError(e, 0x62, 0x81) && ++corrupted <= 3) continue;
            throw;
        }
        corrupted = 0;
        if (piece.empty()) return data;
        data += piece;
    }
}

// The first read brings the object's header, which tells the full length. For 30 82 02 10 that is
// 4 + 528 = 532 bytes, so after 256 bytes READ_BINARY fetches the other 276.
ByteString C_ZKASIG::READ_CERT_DATA(const ByteString& fileId) {
    TRANSPARENTCMD(kSelectApplication);
    SE1_RESTORE();
    TRANSPARENTCMD(SelectFile(fileId));
    ByteString data = TRANSPARENTCMD(Bytes({0x00, 0xB0, 0x00, 0x00, 0x00}));
    std::size_t field = 0;
    const std::size_t total = TlvTotalLength(data, kBadFile, field);
    // The file may be larger than the object in it; bytes after the object are not part of the
    // certificate.
    if (data.size() >= total) {
        data.resize(total);
        return data;
    }
    return READ_BINARY(std::move(data), total);
}

ByteString C_ZKASIG::READ_CERT_REF_DATA(const ByteString& fileId) {
    TRANSPARENTCMD(kSelectApplication);
    SE1_RESTORE();
    TRANSPARENTCMD(SelectFile(fileId));
    ByteString data = TRANSPARENTCMD(Bytes({0x00, 0xB0, 0x00, 0x00, 0x00}));
    std::size_t field = 0;
    const std::size_t total = TlvTotalLength(data, kBadFile, field);
    // Drops file content behind the reference object. Unlike READ_CERT_DATA, this method does a
    // single read of up to 256 bytes.
    if (data.size() > total) data.resize(total);
    return data;
}

C_ZkaSigResult C_ZKASIG::LOAD_CERTIFICATE(std::uint8_t certNo, const std::vector<ByteString>& commands) {
    const std::string tag = "C_ZKASIG LOAD_CERTIFICATE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(certNo) + " , " + ListText(commands));
        if (!m_ktLayer) return zka_result::NoObject();
        // The low half of certNo is the certificate number, the high half chooses the route: F3
        // loads number 3 straight to the card, 03 loads it through the terminal.
        const int number = certNo & 0x0F;
        if (number > 5) return zka_result::OutOfRange();
        const ByteString fileId = FindCardFileReference(m_cardData, number, false);
        if (fileId.empty()) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , needed Data in EF_SSD missing");
            return zka_result::MissingReference();
        }
        SE1_RESTORE();
        if ((certNo & 0xF0) == 0xF0) {
            TRANSPARENTCMD(kSelectApplication);
            TRANSPARENTCMD(SelectFile(fileId));
            // The caller's commands go out unchanged and in order. The first one refused ends the
            // loop by its exception; those before it have already taken effect.
            for (const ByteString& command : commands) TRANSPARENTCMD(command);
        } else {
            // The count travels in one byte, hence at most 255 commands.
            if (commands.size() > 255) return zka_result::WrongLength();
            ByteString data = m_ktCardHandle + fileId + ByteOf(static_cast<std::uint32_t>(commands.size()));
            for (const ByteString& command : commands) {
                if (command.size() > 0xFFFF) return zka_result::WrongLength();
                // Puts a two-byte length before each command, which is why FFFF is the limit: a
                // command of 260 bytes is preceded by 01 04.
                AppendBigEndian(data, command.size(), 2);
                data += command;
            }
            C_KTResponse response;
            // Counted here because the KT layer is called directly. Without it, a hash from an
            // earlier HASH would still pass for the card's last work. Counting first covers a call
            // that throws, too.
            ++m_commandsSent;
            response.Parse(m_ktLayer->Command(kKtLoadCertificate, data));
            if (response.Failed()) {
                // A failure is returned, not thrown, so the log gets this result line in place of
                // the frame's leaving one.
                ApiLog(tag + " - result", response.Text());
                return response.GetResult();
            }
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::LOAD_CERTIFICATE_REFERENCE(std::uint8_t certNo, const ByteString& command) {
    const std::string tag = "C_ZKASIG LOAD_CERTIFICATE_REFERENCE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(certNo) + " , " + HexText(command));
        if (!m_ktLayer) return zka_result::NoObject();
        const int number = certNo & 0x0F;
        // References exist for the numbers 0, 2 and 4 here; as in LOAD_CERTIFICATE, a high half of
        // F picks the direct route, so F2 means number 2.
        if (number != 0 && number != 2 && number != 4) return zka_result::OutOfRange();
        const ByteString fileId = FindCardFileReference(m_cardData, number, true);
        if (fileId.empty()) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , needed Data in EF_SSD missing");
            return zka_result::MissingReference();
        }
        SE1_RESTORE();
        if ((certNo & 0xF0) == 0xF0) {
            TRANSPARENTCMD(kSelectApplication);
            TRANSPARENTCMD(SelectFile(fileId));
            TRANSPARENTCMD(command);
        } else {
            if (command.size() > 0xFFFF) return zka_result::WrongLength();
            // One command, so there is no count byte as in LOAD_CERTIFICATE: KT card handle, file
            // id, two-byte length, command.
            ByteString data = m_ktCardHandle + fileId;
            AppendBigEndian(data, command.size(), 2);
            KtCall(kKtLoadCertificateReference, data + command, false);
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::READ_CERTIFICATE(int certNo, ByteString& certificate) {
    const std::string tag = "C_ZKASIG READ_CERTIFICATE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(certNo));
        if (!m_ktLayer) return zka_result::NoObject();
        if (certNo < 0 || certNo > 5) return zka_result::OutOfRange();
        const ByteString fileId = FindCardFileReference(m_cardData, certNo, false);
        // A certificate the card data does not list is success with an empty result, while loading
        // one is an error.
        certificate = fileId.empty() ? ByteString() : READ_CERT_DATA(fileId);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(certificate));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::READ_CERTIFICATE_REFERENCE(int certNo, ByteString& reference) {
    const std::string tag = "C_ZKASIG READ_CERTIFICATE_REFERENCE";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(certNo));
        if (!m_ktLayer) return zka_result::NoObject();
        if (certNo != 0 && certNo != 2 && certNo != 4) return zka_result::OutOfRange();
        const ByteString fileId = FindCardFileReference(m_cardData, certNo, true);
        // Empty for an unlisted reference, as in READ_CERTIFICATE.
        reference = fileId.empty() ? ByteString() : READ_CERT_REF_DATA(fileId);
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(reference));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::READ_KEY_USAGE_COUNTER(int keySel, std::uint32_t& counter) {
    const std::string tag = "C_ZKASIG READ_KEY_USAGE_COUNTER";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(keySel));
        if (!m_ktLayer) return zka_result::NoObject();
        // Keys 2 and 4 share record 2 unless the key flag from INIT is 1; then key 4 has record 3
        // to itself.
        int record = 0;
        switch (keySel) {
            case 0: record = 1; break;
            case 2: record = 2; break;
            case 4: record = m_keyFlag == 1 ? 3 : 2; break;
            default: return zka_result::OutOfRange();
        }
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        TRANSPARENTCMD(Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x13}));
        // READ RECORD with P2 04 takes P1 as the record number in the file just selected.
        const ByteString data = TRANSPARENTCMD(Bytes({0x00, 0xB2, record, 0x04, 0x00}));
        const ByteString value = FindCardDataTag(data, 0x91);
        if (value.empty()) return {5, Bytes({0x01, 0x02})};
        // A counter wider than the caller's 32 bits is no counter.
        if (value.size() > 4) return zka_result::Malformed();
        // The bytes count from the most significant: 00 01 2C gives 300.
        counter = static_cast<std::uint32_t>(BigEndianValue(value));
        ApiLog(tag + " - leaving", CardHandleText() + " , " + std::to_string(counter));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::READ_PUBLIC_KEY(int keySel, ByteString& key) {
    const std::string tag = "C_ZKASIG READ_PUBLIC_KEY";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + std::to_string(keySel));
        if (!m_ktLayer) return zka_result::NoObject();
        ByteString fileId;
        switch (keySel) {
            case 0: fileId = Bytes({0x0E, 0x04}); break;
            case 2: fileId = Bytes({0x0E, 0x02}); break;
            // Without key flag 1, key 4 is read from the same file as key 2.
            case 4: fileId = m_keyFlag == 1 ? Bytes({0x0E, 0x03}) : Bytes({0x0E, 0x02}); break;
            case 6: case 7: case 8: fileId = Bytes({0xB0, 0x00}); break;
            default: return zka_result::OutOfRange();
        }
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        TRANSPARENTCMD(SelectFile(fileId));
        ByteString file = READ_BIN();
        // Selectors 6 to 8 return the whole file as read; 0, 2 and 4 go on to be cut to their two
        // objects.
        if (keySel <= 4) {
            // Modulus and exponent: two objects, each of which must lie whole within the file.
            const ByteString bad = Bytes({0x01, 0x05});
            std::size_t field = 0;
            const std::size_t first = TlvTotalLength(file, bad, field);
            // Checked before substr, which throws std::out_of_range for a start beyond the end;
            // the frame would then report 3, 03 01 in place of 3, 01 05.
            if (first > file.size()) throw C_ZkaSigException(3, bad);
            const std::size_t second = TlvTotalLength(file.substr(first), bad, field);
            if (first + second > file.size()) throw C_ZkaSigException(3, bad);
            // Objects of 131 and 5 bytes in a 256-byte file leave a key of 136 bytes.
            file.resize(first + second);
        }
        key = file;
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(key));
        return {};
    });
}

namespace {

// The secured commands the key-agreement operations pass on: a SELECT first, then reads or writes.
bool KeyAgreementCommandFits(const ByteString& command, bool first, std::uint8_t instruction) {
    // at() throws for a command shorter than two bytes, which the frame turns into 3, 03 01.
    const auto cla = static_cast<std::uint8_t>(command.at(0));
    const auto ins = static_cast<std::uint8_t>(command.at(1));
    // CLA 08 and 0C both mark secure messaging, so plain commands are refused here.
    return (cla == 0x0C || cla == 0x08) && ins == (first ? 0xA4 : instruction);
}

}  // namespace

C_ZkaSigResult C_ZKASIG::READ_PUBLIC_KEY_KA(const std::vector<ByteString>& commands, std::vector<ByteString>& answers) {
    const std::string tag = "C_ZKASIG READ_PUBLIC_KEY_KA";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + ListText(commands));
        if (!m_ktLayer) return zka_result::NoObject();
        if (commands.empty()) return zka_result::WrongLength();
        answers.clear();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // The check runs just before each sending: when the third command does not fit, the
            // first two have already reached the card.
            if (!KeyAgreementCommandFits(commands[i], i == 0, 0xB0)) return {3, Bytes({0x00, 0x07})};
            ByteString answer = TRANSPARENTCMD(commands[i]);
            // The answer to the SELECT is left out, so answers[0] belongs to commands[1]. After an
            // error, answers holds what came before it.
            if (i > 0) answers.push_back(std::move(answer));
        }
        ApiLog(tag + " - leaving", CardHandleText() + " , " + ListText(answers));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::WRITE_PUBLIC_KEY_KA(const std::vector<ByteString>& commands) {
    const std::string tag = "C_ZKASIG WRITE_PUBLIC_KEY_KA";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + ListText(commands));
        if (!m_ktLayer) return zka_result::NoObject();
        if (commands.empty()) return zka_result::WrongLength();
        for (std::size_t i = 0; i < commands.size(); ++i) {
            // D6 is UPDATE BINARY. As in the read, commands are checked one at a time, so writes
            // before a refused one stay on the card.
            if (!KeyAgreementCommandFits(commands[i], i == 0, 0xD6)) return {3, Bytes({0x00, 0x07})};
            TRANSPARENTCMD(commands[i]);
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}
