// The PIN and password operations: change and reset the signature PIN, verify, change and reset the CSA
// password, read both retry counters, reset the signature card. Every secret is typed on the PIN pad;
// the one that passes through here (the old alphanumeric CSA password) and the caller's reset commands
// are wiped after use and never logged.
#include <stdexcept>

#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/kt/kt_command.h"
#include "quillet/kt/kt_response.h"
#include "quillet/object/zka_sig.h"

namespace {

// Without a file identifier this select goes to the master file, and 0C asks for no file data in
// the answer. Methods here that select a directory do so before they restore a security
// environment.
const ByteString kSelectMf = Bytes({0x00, 0xA4, 0x00, 0x0C});
const ByteString kSelectApplication = Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01});

// The two bytes are a file identifier looked up under the directory selected last, so kSelectMf or
// kSelectApplication has to go out first. SelectFile(0x00, 0x16) follows the application in
// GET_FBZ_SIGNATURE_PIN but the master file in GET_FBZ_CSA_PASSWORD.
ByteString SelectFile(int high, int low) { return Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02, high, low}); }

// Wipes the secret bytes when the scope ends, however it ends.
struct Wiper {
    // Borrowed pointers: a Wiper must be declared after the strings it names, so that it is
    // destroyed first and still finds them alive.
    std::vector<ByteString*> secrets;
    ~Wiper() {
        for (ByteString* secret : secrets) WipeSecret(*secret);
    }
};

}  // namespace

C_ZkaSigResult C_ZKASIG::CHANGE_SIGNATURE_PIN() {
    const std::string tag = "C_ZKASIG CHANGE_SIGNATURE_PIN";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        SE1_RESTORE();
        try {
            KtCall(kKtChangeSignaturePin, m_ktCardHandle, false);
        } catch (const C_ZkaSigException& e) {
            // The exception is caught here only to log its error bytes. The result goes back
            // unchanged, and RunFrame sees an ordinary return.
            ApiLog(tag + " - leaving bad", CardHandleText() + " , ChangeSignaturePIN failed with " + HexText(e.Result().errorBytes));
            return e.Result();
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::RESET_SIGNATURE_PIN() {
    const std::string tag = "C_ZKASIG RESET_SIGNATURE_PIN";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        // Checked before the first command, so without a terminal layer nothing is sent.
        if (!m_ktLayer) return zka_result::NoObject();
        SE1_RESTORE();
        KtCall(kKtResetSignaturePin, m_ktCardHandle, false);
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::VERIFY_CSA_PASSWORD() {
    const std::string tag = "C_ZKASIG VERIFY_CSA_PASSWORD";
    return RunFrame(tag, FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        SE1_RESTORE();
        ApiLog(tag + " - processing", CardHandleText());
        try {
            KtCall(kKtVerifyCsaPassword, m_ktCardHandle, false);
        } catch (const C_ZkaSigException& e) {
            const ByteString& bytes = e.Result().errorBytes;
            // The whole six bytes must match: 00 01 02 41 00 00 becomes code 3 with 02 01, the
            // same result a cancelled dialog gives in CHANGE_CSA_PASSWORD. An error that differs
            // in one byte is passed on as it came.
            if (bytes == Bytes({0x00, 0x01, 0x02, 0x41, 0x00, 0x00}) || bytes == Bytes({0x00, 0x01, 0x02, 0x42, 0x00, 0x00})) {
                ApiLog(tag + " - leaving by userabort", CardHandleText());
                return {3, Bytes({0x02, 0x01})};
            }
            // A cancel or time-out on the PIN pad stays the terminal's result, as for every PIN entry.
            ApiLog(tag + " - leaving bad", CardHandleText() + " , KT failed with " + HexText(bytes));
            return e.Result();
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

// The terminal gets the card handle alone, or the handle followed by a length byte and the old
// password when that one is alphanumeric. With a five-character password the data is the handle,
// 05 and the five characters.
C_ZkaSigResult C_ZKASIG::CHANGE_CSA_PASSWORD(bool alphanumeric) {
    const std::string tag = "C_ZKASIG CHANGE_CSA_PASSWORD";
    std::string password;
    ByteString data;
    // Stands outside the lambda, so it runs after RunFrame on each way out, the early returns
    // included. Both strings are listed because data holds a second copy of the password.
    Wiper wiper{{&password, &data}};
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        data = m_ktCardHandle;
        if (alphanumeric) {
            // Asked before the environment is restored and the terminal called, so a cancel or an
            // overlong password ends the method with neither done.
            if (!AskCsaPassword(password)) {
                ApiLog(tag + " - leaving by userabort", CardHandleText());
                return {3, Bytes({0x02, 0x01})};
            }
            // The terminal takes at most 8 characters; the length travels in one byte.
            if (password.size() > kMaxCsaPasswordLength) {
                ApiLog(tag + " - leaving bad", CardHandleText() + " , password too long");
                return zka_result::WrongLength();
            }
            data += ByteOf(static_cast<std::uint32_t>(password.size()));
            data += password;
        }
        SE1_RESTORE();
        KtCall(kKtChangeCsaPassword, data, false);
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

// Leaves the card with file 00 12 under the master file selected and the second environment
// restored, then fetches the challenge for the caller. The challenge is requested last, after both
// selects and the restore.
C_ZkaSigResult C_ZKASIG::RESET_CSA_INIT(ByteString& challenge) {
    const std::string tag = "C_ZKASIG RESET_CSA_INIT";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(kSelectMf);
        TRANSPARENTCMD(SelectFile(0x00, 0x12));
        SE2_RESTORE();
        challenge = TRANSPARENTCMD(Bytes({0x00, 0x84, 0x00, 0x00, 0x00}));
        ApiLog(tag + " - leaving", CardHandleText() + " , " + HexText(challenge));
        return {};
    });
}

// Both command strings are the caller's own and are wiped on failure too, so another attempt needs
// them built again.
C_ZkaSigResult C_ZKASIG::RESET_CSA_PASSWORD(ByteString& resetCommand, ByteString& newPasswordCommand) {
    const std::string tag = "C_ZKASIG RESET_CSA_PASSWORD";
    ByteString data;
    Wiper wiper{{&resetCommand, &newPasswordCommand, &data}};
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText() + " , " + LengthText(resetCommand) + " , " + LengthText(newPasswordCommand));
        if (!m_ktLayer) return zka_result::NoObject();
        // Each length travels in two bytes: 65535 still fits as FF FF, one more would be cut off.
        if (resetCommand.size() > 0xFFFF || newPasswordCommand.size() > 0xFFFF) return zka_result::WrongLength();
        data = m_ktCardHandle;
        // Big-endian length, then the command, twice over: a 20-byte reset command goes out as 00
        // 14 and its 20 bytes.
        AppendBigEndian(data, resetCommand.size(), 2);
        data += resetCommand;
        AppendBigEndian(data, newPasswordCommand.size(), 2);
        data += newPasswordCommand;
        KtCall(kKtResetCsaPassword, data, false);
        // This is a restore of security environment 1, sent directly and only after the terminal
        // has done the reset. The flag below changes after it, so an exception from either command
        // leaves the flag as it was.
        TRANSPARENTCMD(Bytes({0x00, 0x22, 0xF3, 0x01}));
        m_environmentFlag = false;
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::GET_FBZ_SIGNATURE_PIN(std::uint8_t& retryCounter) {
    const std::string tag = "C_ZKASIG GET_FBZ_SIGNATURE_PIN";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(kSelectApplication);
        SE1_RESTORE();
        TRANSPARENTCMD(SelectFile(0x00, 0x16));
        const ByteString record = TRANSPARENTCMD(Bytes({0x00, 0xB2, 0x01, 0x04, 0x00}));
        // The counter is the record's second byte. A record shorter than two bytes makes at()
        // throw, and retryCounter keeps the caller's value.
        retryCounter = static_cast<std::uint8_t>(record.at(1));
        ApiLog(tag + "  - leaving", CardHandleText() + " , " + std::to_string(retryCounter));
        return {};
    });
}

// Needs two files where the signature PIN needs one: a search in file 00 15 tells which record of
// file 00 16 holds the counter.
C_ZkaSigResult C_ZKASIG::GET_FBZ_CSA_PASSWORD(std::uint8_t& retryCounter) {
    const std::string tag = "C_ZKASIG GET_FBZ_CSA_PASSWORD";
    return RunFrame(tag, FrameCatch::kBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer) return zka_result::NoObject();
        TRANSPARENTCMD(kSelectMf);
        SE1_RESTORE();
        TRANSPARENTCMD(SelectFile(0x00, 0x15));
        const ByteString found = TRANSPARENTCMD(Bytes({0x00, 0xA2, 0x01, 0x07, 0x04, 0x04, 0x02, 0x0E, 0x03, 0x00}));
        // The fifth byte of the search answer is the record number: 03 there makes the read below
        // 00 B2 03 04 00. A shorter answer throws here, before the second file is selected.
        const auto recordNumber = static_cast<std::uint8_t>(found.at(4));
        TRANSPARENTCMD(SelectFile(0x00, 0x16));
        const ByteString record = TRANSPARENTCMD(Bytes({0x00, 0xB2, recordNumber, 0x04, 0x00}));
        retryCounter = static_cast<std::uint8_t>(record.at(1));
        ApiLog(tag + "  - leaving", CardHandleText() + " , " + std::to_string(retryCounter));
        return {};
    });
}

C_ZkaSigResult C_ZKASIG::RESET_SIGNATURE_CARD() {
    const std::string tag = "C_ZKASIG RESET_SIGNATURE_CARD";
    return RunFrame(tag, FrameCatch::kVeryBad, [&]() -> C_ZkaSigResult {
        ApiLog(tag + " - enter", CardHandleText());
        if (!m_ktLayer || m_ctHandle == 0) return zka_result::NoObject();
        // A terminal that was not opened gets its own result, apart from the missing object above,
        // and no command goes out.
        if (!m_ktOpened) return {1, Bytes({0x01})};
        try {
            KtCall(kKtResetSignatureCard, m_ktCardHandle, false);
        } catch (const C_ZkaSigException& e) {
            ApiLog(tag + " - leaving bad", CardHandleText() + " , KT failed with " + HexText(e.Result().errorBytes));
            return e.Result();
        }
        ApiLog(tag + " - leaving", CardHandleText());
        return {};
    });
}
