// The emulated card terminal's commands that involve the cardholder: PIN verification for signing,
// the signature, certificate reference, display message, PIN and CSA password change and reset. Every
// secret is typed on the reader's PIN pad; the terminal only sends the reader the command it completes.
// A dialogue on the PIN pad is retried at most C_KTPCSCPPTransport::kMaxRounds times.
#include <algorithm>
#include <functional>

#include "quillet/base/byte_string.h"
#include "quillet/display/csa_password_dialog.h"
#include "quillet/emulator/kt_pcsc_pp_transport.h"
#include "quillet/kt/kt_pin_templates.h"

namespace {

// Carries out terminal commands whose data begins with a four-byte card handle. An empty KtResult
// means success, and a set one holds the error code that ends the command. Lengths and handle are
// checked before the card is touched; the cardholder is then asked on the display, the PIN pad or
// both, and the card commands follow. VerifySignaturePin is shared by signing and by the two
// display message commands. The PIN and CSA password changes and the PIN reset go through
// RunPinPadDialogue, which gets its texts and codes from the caller. The signature counter in
// Block() is filled by a PIN entry and used up by DigitalSignature.
bool WrongPinTriesLeft(std::uint16_t sw) { return (sw & 0xFFF0) == 0x63C0 && (sw & 0x000F) != 0; }

}  // namespace

// Returns success without any entry while signatures are left from an earlier one and a display
// exists. With forced set it always asks and leaves the counter alone, so a PIN entered to reach a
// display message gives no free signatures.
KtResult C_KTPCSCPPTransport::VerifySignaturePin(bool forced) {
    // Never more signatures per entry than the card itself allows, whatever the shared block says.
    std::uint32_t allowed = Block().SignaturesAllowed();
    if (m_cardSignatureAllowance) allowed = std::min(allowed, *m_cardSignatureAllowance);
    // The stored counter is capped as well: 9 left in the block with an allowance of 5 counts as
    // 5, and an allowance of 0 always leads to an entry.
    const std::uint32_t left = std::min(Block().SignaturesLeft(), allowed);
    // Without a display the entry on the PIN pad is the cardholder's only consent: asked every time.
    if (!forced && left != 0 && m_display) return std::nullopt;
    StepAside();
    const ByteString command = PinPadCommand(PinTemplate::kSignaturePin, KeyboardReader(),
                                             static_cast<std::uint8_t>(Block().MinPinLength()));
    for (int round = 0; round < kMaxRounds; ++round) {
        ByteString a;
        // Each round selects afresh, first with a SELECT without data, then the signature
        // application, so a retry starts from the same card state as the first try.
        if (KtResult r = SendCardApdu(0x13, Bytes({0x00, 0xA4, 0x00, 0x0C}), a, 0, 0)) return SystemError(*r);
        if (KtResult r = SelectSignatureApplication()) return r;
        const auto answer = SendReaderCommand(command);
        // Fewer than two bytes cannot hold a status word, so StatusWordOf must not be reached with
        // such an answer.
        if (!answer || answer->size() < 2) return SystemError(0x00140000);
        const std::uint16_t sw = StatusWordOf(*answer);
        if (sw == 0x9000) {
            // An allowance of 0 is stored as 1, which the signature now under way takes back to 0.
            // With an allowance of 5, one entry covers five signatures and the sixth asks again.
            if (!forced) Block().SetSignaturesLeft(allowed != 0 ? allowed : 1);
            ShowMessage("PIN OK!");
            return std::nullopt;
        }
        // 63C2 means two tries left and repeats the entry. 63C0 means none left; it fails this
        // test and ends in the switch below.
        if (WrongPinTriesLeft(sw)) {
            ShowMessage("PIN falsch. Wiederholen!");
            continue;
        }
        if (sw == 0x6A80) {
            ShowMessage("PIN zu kurz. Wiederholen!");
            continue;
        }
        switch (sw) {
            case 0x63C0: ShowMessage("PIN falsch/gesperrt. Abbruch!"); return 0x01140000u | sw;
            case 0x6983: ShowMessage("PIN gesperrt. Abbruch!"); return 0x01146983;
            case 0x6400: ShowMessage("Vorgang abgebrochen!"); return 0x02080000;
            case 0x6401: ShowMessage("Vorgang abgebrochen!"); return 0x02090000;
            default: return SystemError(0x01140000u | sw);
        }
    }
    // Reached only when every round ended in a wrong or too short PIN with tries still left on the
    // card.
    return SystemError(0x00140000);
}

// The data are handle (4), hash length h, hash, length d, commandA, length e, commandB. The three
// length bytes and the handle make the fixed 7: h=32, d=10 and e=8 need exactly 57 bytes. On
// success the answer is the signature behind a two-byte big-endian length, so 256 bytes start with
// 01 00.
KtResult C_KTPCSCPPTransport::DigitalSignature(const ByteString& data, ByteString& answer) {
    if (data.size() < 7) return 0x02020000;
    // Each length byte is read only after the size check that proves it is there. The cast keeps
    // lengths above 127 from turning negative where char is signed.
    const std::size_t h = static_cast<std::uint8_t>(data[4]);
    if (data.size() < 5 + h + 1) return 0x02020000;
    const std::size_t d = static_cast<std::uint8_t>(data[5 + h]);
    if (data.size() < 6 + h + d + 1) return 0x02020000;
    const std::size_t e = static_cast<std::uint8_t>(data[6 + h + d]);
    if (data.size() != h + d + e + 7) return 0x02020000;
    if (h != 0 && h != 20 && h != 32 && h != 48 && h != 64) return 0x02010200;
    // Without a hash there is nothing for commandA to prepare, so d must be 0 as well; commandB is
    // needed in both cases.
    if (h == 0 && d != 0) return 0x02010200;
    if (h != 0 && d < 4) return 0x02010400;
    if (e < 4) return 0x02010600;
    const ByteString hash = data.substr(5, h);
    const ByteString commandA = data.substr(6 + h, d);
    const ByteString commandB = data.substr(7 + h + d, e);

    if (KtResult r = CheckCardHandle(data.substr(0, 4))) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    // Without a display the PIN entry that follows is the consent.
    if (m_display) {
        if (KtResult r = Confirm("Signatur erzeugen")) return r;
    }
    if (KtResult r = VerifySignaturePin(false)) return r;
    ByteString a;
    if (h > 0) {
        if (KtResult r = SendCardApdu(0x0A, commandA, a, 0, 0)) return SystemError(*r);
        // The hash travels as a tagged value, tag 90 plus one length byte, hence h + 2. For 32
        // bytes the header is 00 2A 90 A0 22 90 20.
        ByteString hashCommand = Bytes({0x00, 0x2A, 0x90, 0xA0, static_cast<int>(h + 2), 0x90, static_cast<int>(h)});
        if (KtResult r = SendCardApdu(0x0B, hashCommand + hash, a, 0, 0)) return SystemError(*r);
    }
    if (KtResult r = SendCardApdu(0x0C, commandB, a, 0, 0)) return SystemError(*r);
    // Counted before the signature command goes out, so a signature that then fails still uses up
    // one of the entry's allowance. The test for 0 keeps the unsigned counter from wrapping.
    if (const std::uint32_t left = Block().SignaturesLeft(); left > 0) Block().SetSignaturesLeft(left - 1);
    if (KtResult r = SendCardApdu(0x0D, Bytes({0x00, 0x2A, 0x9E, 0x9A, 0x00}), a, 0, 256)) return SystemError(*r);
    const ByteString signature = DataOf(a);
    answer.clear();
    AppendBigEndian(answer, signature.size(), 2);
    answer += signature;
    return std::nullopt;
}

// The data are handle (4), file identifier (2), a big-endian length r (2) and r bytes of a
// ready-made card command. The caller's command is sent as it stands, but only after the user has
// confirmed and the file from bytes 4 and 5 is selected.
KtResult C_KTPCSCPPTransport::LoadCertificateReference(const ByteString& data) {
    if (data.size() < 8) return 0x02020000;
    const std::size_t r = static_cast<std::size_t>(BigEndianValue(data.substr(6, 2)));
    if (data.size() != r + 8) return 0x02020000;
    if (r < 6) return 0x02010300;
    if (KtResult e = CheckCardHandle(data.substr(0, 4))) return e;
    if (KtResult e = SelectSignatureApplication()) return e;
    if (KtResult e = Confirm("Zertifikatreferenz laden")) return e;
    ByteString a;
    KtResult e = SendCardApdu(0x0E, Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02}) + data.substr(4, 2), a, 0, 0);
    // Sent only if the select succeeded; otherwise the command would act on whatever file was
    // current before.
    if (!e) e = SendCardApdu(0x0F, data.substr(8), a, 0, 256);
    if (e) {
        ShowMessage("Referenz laden nicht m\xF6glich!");
        return e;
    }
    ShowMessage("Referenz laden erfolgreich!");
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::ReadDisplayMessage(const ByteString& data, ByteString& answer) {
    if (KtResult r = CheckCardHandle(data)) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    ByteString a;
    // The select belongs to the attempt because VerifySignaturePin selects elsewhere on the card;
    // a second read without it would not find this file current.
    const auto readOnce = [&] {
        KtResult r = SendCardApdu(0x10, SelectFile(0xD0, 0x00), a, 0, 0);
        return r ? r : SendCardApdu(0x11, Bytes({0x00, 0xB0, 0x00, 0x00, 0x00}), a, 0, 256);
    };
    KtResult r = readOnce();
    // Card errors are built as 0x01, step number, status word. This is step 0x11 answered with
    // 6982, the card asking for a PIN. The read is repeated once after the entry, and a second
    // refusal is final.
    if (r == 0x01116982u) {
        if (KtResult pin = VerifySignaturePin(true)) return pin;
        r = readOnce();
    }
    if (r) {
        ShowMessage("Display-Message nicht lesbar!");
        return r;
    }
    answer = DataOf(a);
    ShowMessage("Display-Message: " + answer);
    return std::nullopt;
}

// Takes the handle and exactly eight characters of text, the 08 in the write command below. The
// new text is shown for confirmation before anything is written, and a cancelled question leaves
// the old message in place.
KtResult C_KTPCSCPPTransport::ChangeDisplayMessage(const ByteString& data) {
    if (data.size() != 12) return 0x02020000;
    if (KtResult r = CheckCardHandle(data.substr(0, 4))) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    const ByteString message = data.substr(4);
    if (KtResult r = Confirm(message + " * Display-Message \xE4ndern")) return r;
    ByteString a;
    const auto writeOnce = [&] {
        KtResult r = SendCardApdu(0x10, SelectFile(0xD0, 0x00), a, 0, 0);
        return r ? r : SendCardApdu(0x12, Bytes({0x00, 0xD6, 0x00, 0x00, 0x08}) + message, a, 0, 0);
    };
    KtResult r = writeOnce();
    // Only the write, step 0x12, leads to a PIN entry; a refused select, step 0x10, is reported as
    // an error.
    if (r == 0x01126982u) {
        if (KtResult pin = VerifySignaturePin(true)) return pin;
        r = writeOnce();
    }
    if (r) {
        ShowMessage("Display-Message nicht \xE4nderbar!");
        return r;
    }
    return std::nullopt;
}

// What a change or reset dialogue on the PIN pad does with the reader's status words.
struct PinPadTexts {
    const char* done;
    // Shown while tries are left. For a PIN reset, the secret it speaks of is the reset code, not
    // an old PIN.
    const char* wrongOld;
    const char* differ;
    const char* tooShort;
    const char* blockedNow;
    const char* blocked;
    std::uint32_t codeBase;     // 0x01TT0000: the status-word errors
    std::uint32_t readerError;  // the reader command failed
    std::uint32_t timeout;
    std::uint32_t cancelled;
};

// Sends the same command again for a wrong secret with tries left, for two differing new entries
// (6402) and for one too short (6A80). It selects nothing itself, so the caller must have put the
// card in the right state and called StepAside. Running out of rounds gives the readerError code.
KtResult C_KTPCSCPPTransport::RunPinPadDialogue(const ByteString& command, const PinPadTexts& texts) {
    for (int round = 0; round < kMaxRounds; ++round) {
        const auto answer = SendReaderCommand(command);
        if (!answer || answer->size() < 2) return SystemError(texts.readerError);
        const std::uint16_t sw = StatusWordOf(*answer);
        if (sw == 0x9000) {
            ShowMessage(texts.done);
            return std::nullopt;
        }
        const char* again = WrongPinTriesLeft(sw) ? texts.wrongOld
                            : sw == 0x6402        ? texts.differ
                            : sw == 0x6A80        ? texts.tooShort
                                                  : nullptr;
        if (again != nullptr) {
            ShowMessage(again);
            continue;
        }
        switch (sw) {
            // The status word fills the low half of codeBase: 0x01150000 with 63C0 gives
            // 0x011563C0.
            case 0x63C0: ShowMessage(texts.blockedNow); return texts.codeBase | sw;
            case 0x6983: ShowMessage(texts.blocked); return texts.codeBase | 0x6983;
            case 0x6400: ShowMessage("Vorgang abgebrochen!"); return texts.timeout;
            case 0x6401: ShowMessage("Vorgang abgebrochen!"); return texts.cancelled;
            default: return SystemError(texts.codeBase | sw);
        }
    }
    return SystemError(texts.readerError);
}

KtResult C_KTPCSCPPTransport::ChangeSignaturePin(const ByteString& data) {
    if (KtResult r = CheckCardHandle(data)) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    StepAside();
    const PinPadTexts texts{"Signatur PIN ge\xE4ndert.", "Alte PIN falsch. Wiederholen!", "PINs verschieden!",
                            "Neue PIN zu kurz. Wiederholen!", "PIN falsch/ge-sperrt. Abbruch!", "PIN gesperrt. Abbruch!",
                            0x01150000, 0x00150000, 0x02080000, 0x02090000};
    return RunPinPadDialogue(PinPadCommand(PinTemplate::kChangeSignaturePin, KeyboardReader(),
                                           static_cast<std::uint8_t>(Block().MinPinLength())),
                             texts);
}

// Returns a number from 0 to 5, or nothing with error set, so the caller must look at error only
// when no number came back. A number out of range is asked again: 6 and then 0 returns 0 in the
// second round.
std::optional<int> C_KTPCSCPPTransport::AskResetCodeNumber(KtResult& error) {
    // Without a display nobody can answer: the question ends as cancelled.
    if (!m_display) {
        error = 0x02090000;
        return std::nullopt;
    }
    for (int round = 0; round < kMaxRounds; ++round) {
        ShowStatus("Nummer des Reset - Codes eingeben:");
        m_display->ShowInput();
        m_display->SetOkText("Ok");
        m_display->EnableCancel();
        m_display->StartTimer(20000);
        const int result = m_display->WaitForResult();
        if (result != C_KTDisplay::kOk) {
            ShowMessage("Vorgang abgebrochen!");
            // Whatever is neither OK nor cancel is reported with the timeout code.
            error = result == C_KTDisplay::kCancel ? 0x02090000 : 0x02080000;
            return std::nullopt;
        }
        const int number = m_display->GetInputNumber();
        if (number >= 0 && number <= 5) return number;
        ShowMessage("Nummer falsch. Wiederholen!");
    }
    error = SystemError(0x00180000);
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::ResetSignaturePin(const ByteString& data) {
    if (KtResult r = CheckCardHandle(data)) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    KtResult error;
    const auto number = AskResetCodeNumber(error);
    if (!number) return error;
    ByteString a;
    if (KtResult r = SendCardApdu(0x16, SelectFile(0x00, 0x35), a, 0, 0)) return SystemError(*r);
    // Records count from 1 while the codes count from 0, so code 0 reads record 1 and code 5
    // record 6.
    if (KtResult r = SendCardApdu(0x17, Bytes({0x00, 0xB2, *number + 1, 0x04, 0x00}), a, 0, 256)) return SystemError(*r);
    const auto resetClass = PinLengthClassOf(DataOf(a));
    if (!resetClass) return SystemError(0x00020B00);
    StepAside();
    // The command takes a single minimum length, so the smaller of the two applies: 6 from the
    // block and 8 from the record give 6.
    const auto minimum = static_cast<std::uint8_t>(std::min<std::uint32_t>(Block().MinPinLength(), *resetClass));
    const PinPadTexts texts{"Neue Signatur-PIN eingetragen.", "Resetcode falsch. Wiederholen!", "PINs verschieden.",
                            "PIN zu kurz. Wiederholen!", "Resetcode falsch/gesperrt. Abbruch!",
                            "Resetcode gesperrt. Abbruch!", 0x01180000, 0x00180000, 0x02080000, 0x02090000};
    return RunPinPadDialogue(PinPadCommand(PinTemplate::kResetSignaturePin, KeyboardReader(), minimum,
                                           static_cast<std::uint8_t>(*number * 16)),
                             texts);
}

// Differs from the signature PIN in that a wrong password ends the command even with tries left,
// so one call costs at most one try. Only an entry that is too short is repeated.
KtResult C_KTPCSCPPTransport::VerifyCsaPassword(const ByteString& data) {
    if (data.size() != 4) return 0x02400000;
    if (KtResult r = CheckCardHandle(data)) return r;
    const ByteString command =
        PinPadCommand(PinTemplate::kVerifyCsaPassword, KeyboardReader(), Block().PinLengthClass());
    for (int round = 0; round < kMaxRounds; ++round) {
        // Inside the loop, so that it runs again after the message of the previous round.
        StepAside();
        const auto answer = SendReaderCommand(command);
        if (!answer || answer->size() < 2) return SystemError(0x00140000);
        const std::uint16_t sw = StatusWordOf(*answer);
        if (sw == 0x9000) {
            ShowMessage("CSA-PIN OK!");
            return std::nullopt;
        }
        if (sw == 0x6A80) {
            ShowMessage("PIN zu kurz. Wiederholen!");
            continue;
        }
        if (WrongPinTriesLeft(sw)) {
            ShowMessage("CSA-PIN falsch. Abbruch!");
            return 0x01190000u | sw;
        }
        switch (sw) {
            case 0x63C0: ShowMessage("PIN falsch/gesperrt. Abbruch!"); return 0x011963C0;
            case 0x6983: ShowMessage("PIN gesperrt. Abbruch!"); return 0x01196983;
            case 0x6400: ShowMessage("Vorgang abgebrochen!"); return 0x02080000;
            case 0x6401: ShowMessage("Vorgang abgebrochen!"); return 0x02090000;
            default: return SystemError(0x01190000u | sw);
        }
    }
    return SystemError(0x00140000);
}

// With the handle alone, the old password is typed on the PIN pad like the new one. Longer data
// carry it as a length byte and the password, which is then appended to the reader command.
KtResult C_KTPCSCPPTransport::ChangeCsaPassword(const ByteString& data) {
    if (data.size() < 4) return 0x02020000;
    if (KtResult r = CheckCardHandle(data.substr(0, 4))) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    ByteString oldPassword;
    if (data.size() > 4) {
        const std::size_t length = static_cast<std::uint8_t>(data[4]);
        if (data.size() != length + 5) return SystemError(0x02020000);
        // 13 is handle, length byte and eight characters, so nine characters are already too long.
        if (data.size() > 13) {
            ShowMessage("Altes Passwort zu lang. Abbruch!");
            return 0x02020000;
        }
        oldPassword = data.substr(5);
    }
    StepAside();
    ByteString command = PinPadCommand(PinTemplate::kChangeCsaPassword, KeyboardReader(), Block().PinLengthClass());
    // Tests the data and not the password, so a length byte of 0 still appends an empty old
    // password.
    if (data.size() > 4) AppendOldPassword(command, oldPassword);
    const PinPadTexts texts{"CSA PIN ge\xE4ndert.", "Alte PIN falsch. Wiederholen!", "PINs verschieden!",
                            "Neue PIN zu kurz. Wiederholen!", "PIN falsch/ge-sperrt. Abbruch!", "PIN gesperrt. Abbruch!",
                            0x011A0000, 0x001A0000, 0x02060000, 0x02070000};
    // Kept in a variable because returning here would skip the wiping below.
    const KtResult result = RunPinPadDialogue(command, texts);
    // The old password stood in the command: no copy of it outlives the call.
    WipeSecret(command);
    WipeSecret(oldPassword);
    return result;
}

// The data are handle (4), length l1 (2), first command, length l2 (2), second command. Commands
// of 13 and 10 bytes need exactly 31 in all. The first command is sent before the user is asked,
// so a cancelled question holds back only the second one, with the new password.
KtResult C_KTPCSCPPTransport::ResetCsaPassword(const ByteString& data) {
    if (data.size() < 8) return 0x02020000;
    const std::size_t l1 = static_cast<std::size_t>(BigEndianValue(data.substr(4, 2)));
    if (data.size() < 6 + l1 + 2) return 0x02020000;
    const std::size_t l2 = static_cast<std::size_t>(BigEndianValue(data.substr(6 + l1, 2)));
    if (data.size() != l1 + l2 + 8) return 0x02020000;
    if (KtResult r = CheckCardHandle(data.substr(0, 4))) return r;
    if (l1 < 4) return 0x02010200;
    if (l2 < 4) return 0x02010400;
    ByteString a;
    ByteString first = data.substr(6, l1);
    ByteString second = data.substr(8 + l1, l2);
    // From here on every outcome runs through result instead of an early return, so that both
    // commands are wiped on each path.
    KtResult result = SendCardApdu(0x1C, first, a, 0, 256);
    if (result) {
        result = SystemError(*result);
    } else {
        // The literal is split because a hex escape takes in all hex digits that follow, and the c
        // of the next syllable would become part of it.
        ShowMessage("FBZ des CSA-PWD zur\xFC" "ckgesetzt");
        result = Confirm("CSA-Passwort \xE4ndern?");
        if (!result) {
            result = SendCardApdu(0x1D, second, a, 0, 256);
            if (result)
                result = SystemError(*result);
            else
                ShowMessage("Neues CSA-PWD eingetragen.");
        }
    }
    WipeSecret(first);
    WipeSecret(second);
    return result;
}
