// The emulated card terminal's frame (open, close, the command path with its cache and error blocks),
// its card and display primitives, and the commands that manage the card session: 1, 2, 3, 5, 14, 15,
// 80 and 253 to 255.
#include <algorithm>

#include "quillet/base/ber_tlv_reader.h"
#include "quillet/base/byte_string.h"
#include "quillet/config/zka_sig_log.h"
#include "quillet/emulator/kt_pcsc_pp_transport.h"
#include "quillet/kt/kt_command.h"
#include "quillet/object/card_data_lookup.h"

namespace {

// Most bytes a successful answer may have when TransmitKtCommand asks for it; a longer one ends in
// ThrowTooLong.
constexpr std::size_t kAnswerCapacity = 8194;
constexpr std::size_t kBatchAnswerCapacity = 270;
// Counts the two status bytes too, so TransparentCmd allows 292 - 2 = 290 bytes of data.
constexpr std::size_t kCardAnswerRoom = 292;
// Checked only after a full 256-byte chunk: 27 chunks (6912 bytes) go on, the 28th (7168) is an
// error. A short last chunk is accepted before the check, so the content can end slightly above
// this limit.
constexpr std::size_t kCardDataLimit = 7000;
// Length of the fixed header that InitSignatureApplication puts in front of the card data.
constexpr std::size_t kCardDataOffset = 49;
// What ResetCard gives when the reader did not answer the reset.
constexpr std::uint32_t kResetFailed = 0xFFFFFFFE;

const ByteString kSelectSignatureApplication = Bytes({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xD2, 0x76, 0x00, 0x00, 0x66, 0x01});


// Six bytes: 00 01, then the code big-endian, so 0x02020000 becomes 00 01 02 02 00 00.
// TransmitKtCommand relies on this layout when it takes a card-available error apart.
ByteString ErrorBlock(std::uint32_t code) {
    ByteString block = Bytes({0x00, 0x01});
    AppendBigEndian(block, code, 4);
    return block;
}

// The block is the one ErrorBlock(0x02000002) would give, but it is thrown, so it leaves
// TransmitKtCommand as an exception and not as a framed answer.
[[noreturn]] void ThrowTooLong() { throw C_ZkaSigException(4, Bytes({0x00, 0x01, 0x02, 0x00, 0x00, 0x02})); }


}  // namespace

// A PIN-length class from the second byte of a tag-89 object of length 2: the high nibble, or the low
// nibble + 8 when bit 7 is set. Nothing when the record has no such object.
std::optional<std::uint8_t> PinLengthClassOf(const ByteString& record) {
    C_BerTlvReader reader(record);
    C_BerTlvElement element;
    while (reader.FindTag(Bytes({0x89}), element)) {
        // An object of another length does not end the search; a later tag-89 object may still
        // fit.
        if (element.value.size() != 2) continue;
        const auto v = static_cast<std::uint8_t>(element.value[1]);
        // 0x60 has bit 7 clear and gives 6; 0x85 has it set and gives 5 + 8 = 13.
        return (v & 0x80) != 0 ? static_cast<std::uint8_t>((v & 0x0F) + 8) : static_cast<std::uint8_t>(v >> 4);
    }
    return std::nullopt;
}

C_KTPCSCPPTransport::C_KTPCSCPPTransport(std::string readerName) : C_KTPCSCTransport(std::move(readerName)) {}

C_KTPCSCPPTransport::~C_KTPCSCPPTransport() { m_display.reset(); }

// A plain, case-sensitive substring test: "KB" anywhere in the reader's name is enough.
bool C_KTPCSCPPTransport::KeyboardReader() const {
    return ReaderName().find("KB") != std::string::npos || ReaderName().find("Keyboard") != std::string::npos;
}

void C_KTPCSCPPTransport::Open() {
    C_KTPCSCTransport::Open();
    // Made only after the base has opened, so an exception there leaves no new display. A display
    // from an earlier Open is kept, and m_display may be null: its users below test for that.
    if (!m_display) m_display = MakeKtDisplay();
}

void C_KTPCSCPPTransport::Close() {
    m_display.reset();
    C_KTPCSCTransport::Close();
}

// Byte 0 is the command number, bytes 1 and 2 are skipped, and the data starts at byte 3. Success
// is framed as a two-byte big-endian length, the answer and a zero byte. A returned error is two
// zero bytes, a one-byte length and the block, so 0x02020000 goes out as 00 00 06 00 01 02 02 00
// 00.
ByteString C_KTPCSCPPTransport::TransmitKtCommand(const ByteString& ktCommand) {
    if (!Connected()) throw C_ZkaSigException(1, Bytes({0x01}));
    if (ktCommand.empty()) throw C_ZkaSigException(zka_result::Malformed());
    const auto number = static_cast<std::uint8_t>(ktCommand[0]);
    const ByteString data = ktCommand.size() > 3 ? ktCommand.substr(3) : ByteString();
    const auto errorAnswer = [](const ByteString& block) {
        return ByteString(2, '\0') + static_cast<char>(block.size()) + block;
    };
    ByteString answer;
    // The card is requested first, and a failure there is the answer to the whole command.
    // RequestCard returns at once when the card is active and the cache valid.
    if (number == kKtInitSignatureApplication && !ExecuteKtCommand(kKtRequestCard, {}, kAnswerCapacity, answer))
        return errorAnswer(answer);
    if (ExecuteKtCommand(number, data, kAnswerCapacity, answer)) {
        ByteString framed;
        AppendBigEndian(framed, answer.size(), 2);
        framed += answer;
        framed.push_back('\0');
        std::uint32_t id = 0;
        // Stored only when the id could be read; otherwise the block keeps the one it had.
        if (number == kKtInitSignatureApplication && ReadActivationId(id)) Block().SetActivationId(id);
        return framed;
    }
    // A leading 0x01 in the code means the card answered with an error status. CardAvailable's tag
    // in the next byte says which card command failed, and the exception carries that command's
    // header with the status word: 0x010F6A82 becomes 00 A4 00 0C 6A 82. Other codes, such as
    // 0x05000000 for no card, go back as an ordinary error block.
    if (number == kKtCardAvailable && answer.size() == 6 && answer[2] == 0x01) {
        const auto tag = static_cast<std::uint8_t>(answer[3]);
        ByteString header = tag == 0x1F   ? Bytes({0x00, 0xB2, 0x01, 0xBC})
                            : tag == 0x2F ? Bytes({0x00, 0xA4, 0x04, 0x0C})
                                          : Bytes({0x00, 0xA4, 0x00, 0x0C});
        throw C_ZkaSigException(5, header + answer.substr(4, 2));
    }
    return errorAnswer(answer);
}

bool C_KTPCSCPPTransport::ExecuteKtCommand(std::uint8_t number, const ByteString& data, std::size_t capacity,
                                           ByteString& answer) {
    // Applies to a whole certificate batch and again to each command unpacked from it.
    if (data.size() > kKtMaxCommandData) ThrowTooLong();
    if (number == kKtInitSignatureApplication) {
        if (auto cached = Block().CachedAnswer()) {
            if (capacity < cached->size()) ThrowTooLong();
            answer = std::move(*cached);
            return true;
        }
    }
    // A batch: the first 7 bytes are the load command itself, byte 6 counts the card commands that
    // follow, each behind a two-byte big-endian length. The recursive call passes exactly 7 bytes,
    // so it does not come back into this branch.
    if (number == kKtLoadCertificate && data.size() > 7) {
        if (!ExecuteKtCommand(number, data.substr(0, 7), capacity, answer)) return false;
        std::size_t position = 7;
        const auto count = static_cast<std::uint8_t>(data[6]);
        for (unsigned i = 0; i < count; ++i) {
            // The length field must lie within the data, and so must the command it announces.
            // Entries before a malformed one have already been sent to the card by then.
            if (position + 2 > data.size()) {
                answer = ErrorBlock(0x02020000);
                return false;
            }
            const auto length = static_cast<std::size_t>(BigEndianValue(data.substr(position, 2)));
            if (position + 2 + length > data.size()) {
                answer = ErrorBlock(0x02020000);
                return false;
            }
            // Runs through TransparentCmd, which counts down the writes LoadCertificate has just
            // set. Each call replaces `answer`, so the caller gets the last command's answer.
            if (!ExecuteKtCommand(kKtTransparentCmd, data.substr(position + 2, length), kBatchAnswerCapacity, answer))
                return false;
            position += 2 + length;
        }
        return true;
    }
    const KtResult result = DispatchKtCommand(number, data, answer);
    // Tests whether a code is there, not its value: InitSignatureApplication can fail with code 0,
    // and that is still an error.
    if (result) {
        answer = ErrorBlock(*result);
        return false;
    }
    // The command has already run at this point; only its answer is refused.
    if (answer.size() > capacity) ThrowTooLong();
    return true;
}

KtResult C_KTPCSCPPTransport::DispatchKtCommand(std::uint8_t number, const ByteString& data, ByteString& answer) {
    answer.clear();
    // Only an unbroken run of transparent commands continues a certificate load. LoadCertificate
    // sets the count after this line, so its own value survives.
    if (number != kKtTransparentCmd) m_certificateWritesLeft = 0;
    KtResult result;
    switch (number) {
        case kKtInitSignatureApplication: result = InitSignatureApplication(answer); break;
        case kKtEjectCard: result = EjectCard(); break;
        case kKtAlive: result = CheckCardHandle(data); break;
        case kKtDigitalSignature: result = DigitalSignature(data, answer); break;
        case kKtLoadCertificate: result = LoadCertificate(data); break;
        case kKtLoadCertificateReference: result = LoadCertificateReference(data); break;
        case kKtReadDisplayMessage: result = ReadDisplayMessage(data, answer); break;
        case kKtChangeDisplayMessage: result = ChangeDisplayMessage(data); break;
        case kKtChangeSignaturePin: result = ChangeSignaturePin(data); break;
        case kKtResetSignaturePin: result = ResetSignaturePin(data); break;
        case kKtVerifyCsaPassword: result = VerifyCsaPassword(data); break;
        case kKtChangeCsaPassword: result = ChangeCsaPassword(data); break;
        case kKtResetCsaPassword: result = ResetCsaPassword(data); break;
        case kKtTransparentCmd: result = TransparentCmd(data, answer); break;
        case kKtCardAvailable: result = CardAvailable(); break;
        case kKtRequestCard: result = RequestCard(); break;
        case kKtResetSignatureCard: result = ResetSignatureCard(); break;
        // Accepted with an empty answer; the reader is not touched here.
        case kKtOpen:
        case kKtClose: break;
        default: result = 0x02000000; break;
    }
    // Shown after success and failure alike, so it replaces whatever status text the handler left.
    ShowStatus("Signatur - Anwendung l\xE4uft.");
    // A failed handler may have left card bytes in the answer, as TransparentCmd can.
    if (result) answer.clear();
    return result;
}

// --- card and reader primitives ---

KtResult C_KTPCSCPPTransport::SendCardApdu(std::uint8_t tag, const ByteString& apdu, ByteString& answer,
                                           std::size_t minData, std::size_t maxData) {
    // The code tells the kind of failure. 0x02060000 is a failed exchange or a card that has gone,
    // the tag alone in the second byte is a wrong length, and a leading 0x01 adds the card's
    // status word: tag 0x1F with 6A82 gives 0x011F6A82. On a status error `answer` stays filled,
    // which ReadCardData and TransparentCmd depend on.
    answer.clear();
    std::size_t length = 0;
    std::uint16_t status = 0;
    if (SendCtCommand(0, apdu, length, status) != 0) return 0x02060000;
    const std::uint32_t lengthError = static_cast<std::uint32_t>(tag) << 16;
    // An answer longer than the room is the step's wrong-length error: never copied or half used.
    if (length < 2 || length > kCardAnswerRoom) return lengthError;
    answer = AnswerBuffer().substr(0, length);
    const std::size_t dataLength = length - 2;
    // Checked before the status word, so a bare error status on a step that needs data is reported
    // as a wrong length: tag 0x02 with at least 24 bytes and status 6A83 gives 0x00020000.
    if (dataLength < minData || dataLength > maxData) return lengthError;
    const std::uint16_t sw = StatusWordOf(answer);
    if (sw == 0x9000) return std::nullopt;
    // A removed card is reported as such and not by its last status word. This query uses the same
    // answer buffer, which is why `answer` was copied before it.
    if (!IsCardPresent()) return 0x02060000;
    return 0x01000000u | lengthError | sw;
}

// Gives the raw answer with its status bytes, unjudged; nothing means the exchange itself failed.
// The callers check length and status.
std::optional<ByteString> C_KTPCSCPPTransport::SendReaderCommand(const ByteString& command) {
    std::size_t length = 0;
    std::uint16_t status = 0;
    if (SendCtCommand(1, command, length, status) != 0) return std::nullopt;
    return AnswerBuffer().substr(0, length);
}

namespace {

const ByteString kGetIccStatus = Bytes({0x20, 0x13, 0x01, 0x80, 0x00});

// The ICC status byte of a GET STATUS answer, or nothing for an answer that is not one.
std::optional<std::uint8_t> IccStatus(const std::optional<ByteString>& answer) {
    if (!answer || StatusWordOf(*answer) != 0x9000) return std::nullopt;
    // Three bytes are the status byte and the status word; in the five-byte form two more bytes
    // precede the status byte.
    if (answer->size() == 3) return static_cast<std::uint8_t>((*answer)[0]);
    if (answer->size() == 5) return static_cast<std::uint8_t>((*answer)[2]);
    return std::nullopt;
}

}  // namespace

bool C_KTPCSCPPTransport::IsCardPresent() {
    auto answer = SendReaderCommand(kGetIccStatus);
    // Only a failed exchange is repeated, and only once. An answer that cannot be read as a status
    // counts as no card.
    if (!answer) answer = SendReaderCommand(kGetIccStatus);
    const auto status = IccStatus(answer);
    return status && *status != 0;
}

// Stricter than IsCardPresent: a card can be present without being active, and a failed exchange
// is not repeated but counts as inactive.
bool C_KTPCSCPPTransport::IsCardActive() {
    const auto status = IccStatus(SendReaderCommand(kGetIccStatus));
    return status && *status == 0x05;
}

// Success means that the reader answered 0x9001 and the ATR is the signature card's. A different
// card gives 0x01000000, and no usable reply gives kResetFailed.
KtResult C_KTPCSCPPTransport::ResetCard() {
    const auto answer = SendReaderCommand(Bytes({0x20, 0x11, 0x01, 0x01, 0x00}));
    if (!answer || answer->size() < 2) return kResetFailed;
    const std::uint16_t sw = StatusWordOf(*answer);
    if (sw == 0x9000) return 0x01000000;
    if (sw != 0x9001) return kResetFailed;
    const ByteString atr = DataOf(*answer);
    const std::size_t n = atr.size();
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(atr[i]); };
    // By ISO 7816-3, a second byte of FF announces one interface byte more than EF, hence 25 bytes
    // against 24. Testing the length first keeps the index reads within the ATR, here and below.
    const bool shape = (n == 24 && at(1) == 0xEF) || (n == 25 && at(1) == 0xFF);
    if (!shape || (at(0) != 0x3B && at(0) != 0x3F)) return 0x01000000;
    // Steps over the extra interface byte: k is 2 for 24 bytes and 3 for 25, so the same offsets
    // fit both forms. The byte at k + 4 is not compared.
    const std::size_t k = n - 22;
    const bool signatureCard = at(k) == 0x00 && at(k + 1) == 0xFF && at(k + 2) == 0x81 && at(k + 3) == 0x31 &&
                               at(k + 5) == 0x45 && at(k + 6) == 0x65 && at(k + 7) == 0x63;
    return signatureCard ? KtResult() : KtResult(0x01000000);
}

KtResult C_KTPCSCPPTransport::EnsureCardPresent() {
    const auto ready = [&] {
        ShowStatus("Bitte warten ...");
        if (m_display) m_display->DisableCancel();
        return KtResult();
    };
    if (IsCardPresent()) return ready();
    ShowStatus("Bitte Signaturkarte einstecken");
    // With no display nobody can be asked, so the command fails at once without waiting for a
    // card.
    if (!m_display) return 0x02060000;
    m_display->SetOkText("Ok");
    // Has to follow SetOkText, which enables the button on the virtual display. With OK off, the
    // wait ends by the card, cancel or the 20-second timer.
    m_display->DisableOk();
    m_display->EnableCancel();
    m_display->HideInput();
    m_display->StartTimer(20000);
    m_display->PrepareWait();
    // The wait runs in slices of 100 ms, and the reader is asked again after each slice that
    // brought no answer.
    bool present = false;
    while (!present && m_display->WaitFor(100) == C_KTDisplay::kShown) present = IsCardPresent();
    m_display->FinishWait();
    // One last query, so a card inserted just as the user cancelled or the time ran out still
    // counts.
    if (present || IsCardPresent()) return ready();
    ShowMessage("Vorgang abgebrochen!");
    return 0x02060000;
}

// Later file selects rely on the application chosen here. The message appears for every failure, a
// failed exchange included.
KtResult C_KTPCSCPPTransport::SelectSignatureApplication() {
    ByteString answer;
    const KtResult result = SendCardApdu(0x05, kSelectSignatureApplication, answer, 0, 0);
    if (result) ShowMessage("Karte enth\xE4lt keine Signatur - Anwendung. Abbruch!");
    return result;
}

// The handle is the first four bytes of the cached answer, compared as raw bytes. With an inactive
// card the cache is not consulted, so a handle from before a card change does not pass. The error
// then tells a present card (0x02000001) from a missing one (0x05000000).
KtResult C_KTPCSCPPTransport::CheckCardHandle(const ByteString& data) {
    if (data.size() != 4) return 0x02020000;
    if (IsCardActive()) {
        const auto cached = Block().CachedAnswer();
        if (cached && cached->compare(0, 4, data) == 0) return std::nullopt;
    }
    return IsCardPresent() ? 0x02000001 : 0x05000000;
}

// --- display primitives ---

void C_KTPCSCPPTransport::ShowStatus(const std::string& text) {
    if (m_display) m_display->SetText(text);
}

// Waits for an answer but ignores it; the 3000 ms timer lets the command go on when nobody presses
// the button.
void C_KTPCSCPPTransport::ShowMessage(const std::string& text) {
    if (!m_display) return;
    m_display->SetText(text);
    m_display->SetOkText("Fortsetzen");
    m_display->DisableCancel();
    m_display->HideInput();
    m_display->StartTimer(3000);
    m_display->WaitForResult();
}

KtResult C_KTPCSCPPTransport::Confirm(const std::string& text) {
    // Without a display nobody can say yes: the step ends as cancelled.
    if (!m_display) return 0x02090000;
    // "Zertifikat laden" is shown as "Zertifikat laden?->Ok".
    m_display->SetText(text + "?->Ok");
    m_display->SetOkText("Ok");
    m_display->EnableCancel();
    m_display->HideInput();
    m_display->StartTimer(20000);
    const int result = m_display->WaitForResult();
    if (result == C_KTDisplay::kOk) {
        ShowStatus("Bitte warten ...");
        m_display->DisableOk();
        m_display->DisableCancel();
        return std::nullopt;
    }
    ShowMessage("Vorgang abgebrochen!");
    // Cancel, which a closed virtual display also gives, is kept apart from a time-out: 0x02090000
    // against 0x02080000.
    if (result == C_KTDisplay::kCancel) {
        ShowStatus("Signaturanwendung aktiv.");
        return 0x02090000;
    }
    ShowStatus("Signaturanwendnung aktiv.");
    return 0x02080000;
}

// Hands the code back as a result that is always set, even for 0, so callers can report and return
// in one statement.
KtResult C_KTPCSCPPTransport::SystemError(std::uint32_t code) {
    ShowMessage("Systemfehler, Abbruch!");
    return code;
}

void C_KTPCSCPPTransport::StepAside() {
    if (!m_display) return;
    m_display->SetOkText("Ok");
    m_display->DisableOk();
    m_display->DisableCancel();
    m_display->HideInput();
    m_display->Hide();
}

// --- the session's commands ---

KtResult C_KTPCSCPPTransport::ReadCardData(ByteString& content) {
    ByteString answer;
    if (KtResult r = SendCardApdu(0x08, SelectFile(0x1F, 0x00), answer, 0, 0)) return SystemError(*r);
    content.clear();
    // The chunk number is the high byte of the read offset: chunk 3 reads from 3 * 256 = 768. The
    // size limit stops the loop long before the number outgrows its byte.
    for (int chunk = 0;; ++chunk) {
        const KtResult r = SendCardApdu(0x09, Bytes({0x00, 0xB0, chunk & 0xFF, 0x00, 0x00}), answer, 0, 256);
        // By ISO 7816-4 this warning means the file ended before the requested length, so the
        // bytes that came with it are the valid last part.
        if (r && StatusWordOf(answer) == 0x6282) {
            content += DataOf(answer);
            return std::nullopt;
        }
        if (r) return SystemError(*r);
        const ByteString data = DataOf(answer);
        content += data;
        // A short chunk is the last one. A file of exactly 512 bytes needs a third read, which
        // must come back empty or with 0x6282.
        if (data.size() < 256) return std::nullopt;
        if (content.size() > kCardDataLimit) return SystemError(0x02000002);
    }
}

KtResult C_KTPCSCPPTransport::InitSignatureApplication(ByteString& answer) {
    // An active card with a cached answer is neither reset nor read again, and its handle stays
    // the same.
    if (IsCardActive()) {
        if (auto cached = Block().CachedAnswer()) {
            answer = std::move(*cached);
            return std::nullopt;
        }
    }
    if (KtResult r = EnsureCardPresent()) return r;
    // A reset the reader did not answer is error code 0: apart from success, never taken for it.
    if (KtResult r = ResetCard()) return SystemError(*r == kResetFailed ? 0 : *r);
    // The header: bytes 0 to 3 the handle, 4 to 27 and 28 to 39 two pieces read from the card, 40
    // to 45 three key lengths, 46 the CSA length class, 47 and 48 the size of the card data that
    // follows.
    ByteString out(kCardDataOffset, '\0');
    ByteString a;
    // All steps share `a`, so what one step read must be used before the next overwrites it. A
    // failure is shown to the user here, and callers only pass it on.
    const auto step = [&](std::uint8_t tag, const ByteString& apdu, std::size_t minData, std::size_t maxData) {
        KtResult r = SendCardApdu(tag, apdu, a, minData, maxData);
        return r ? SystemError(*r) : r;
    };
    if (KtResult r = step(0x01, SelectFile(0x00, 0x03), 0, 0)) return r;
    if (KtResult r = step(0x02, Bytes({0x00, 0xB2, 0x01, 0x04, 0x00}), 24, 256)) return r;
    // The step's minimum of 24 bytes guarantees a full copy; replacing 24 bytes by 24 keeps the
    // later offsets in place.
    out.replace(4, 24, a, 0, 24);
    if (KtResult r = step(0x1B, SelectFile(0x2F, 0x02), 0, 0)) return r;
    if (KtResult r = step(0x1E, Bytes({0x00, 0xB0, 0x00, 0x00, 0x00}), 12, 12)) return r;
    out.replace(28, 12, a, 0, 12);
    if (KtResult r = step(0x03, SelectFile(0x00, 0x15), 0, 0)) return r;
    if (KtResult r = step(0x04, Bytes({0x00, 0xA2, 0x01, 0x07, 0x04, 0x04, 0x02, 0x0E, 0x03, 0x00}), 0, 256)) return r;
    const ByteString search = DataOf(a);
    // The first byte of the search answer is not part of the objects and is dropped. The test for
    // empty comes first because substr(1) on an empty string throws.
    const auto csaClass = search.empty() ? std::nullopt : PinLengthClassOf(search.substr(1));
    if (!csaClass) return SystemError(0x00020300);
    out[46] = static_cast<char>(*csaClass);

    // The order matters: the next step sends the same select as the one tagged 0x03, now with the
    // signature application chosen.
    if (KtResult r = SelectSignatureApplication()) return r;
    if (KtResult r = step(0x06, SelectFile(0x00, 0x15), 0, 0)) return r;
    if (KtResult r = step(0x07, Bytes({0x00, 0xB2, 0x01, 0x04, 0x00}), 0, 256)) return r;
    // Not part of the answer; it only goes to StoreAnswer.
    const auto minPin = PinLengthClassOf(DataOf(a));
    if (!minPin) return SystemError(0x00020400);

    ByteString cardData;
    if (KtResult r = ReadCardData(cardData)) return r;

    if (KtResult r = step(0x1F, SelectFile(0x00, 0x13), 0, 0)) return r;
    for (int record = 1; record <= 3; ++record) {
        if (KtResult r = step(0x20, Bytes({0x00, 0xB2, record, 0x04, 0x00}), 0, 256)) return r;
        C_BerTlvReader reader(DataOf(a));
        C_BerTlvElement key;
        std::uint32_t length = 0;
        if (reader.FindTag(Bytes({0xD0}), key)) {
            const ByteString& v = key.value;
            const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(v[i]); };
            // The length is taken from the two- or three-byte form: 81 81 80 gives 128, and 81 82
            // 01 00 gives 256. A missing object or another shape leaves 0, which is refused below.
            if (v.size() == 7 && b(0) == 0x81 && b(1) == 0x81) length = b(2);
            if (v.size() == 8 && b(0) == 0x81 && b(1) == 0x82) length = static_cast<std::uint32_t>(b(2) << 8 | b(3));
        }
        if (length == 0) return SystemError(0x02000000);
        // Big-endian, two bytes per record: record 1 goes to bytes 40 and 41, record 3 to 44 and
        // 45.
        out[38 + 2 * record] = static_cast<char>(length >> 8);
        out[39 + 2 * record] = static_cast<char>(length);
    }

    const ByteString a0 = FindCardDataTag(cardData, 0xA0);
    C_BerTlvReader reader(a0);
    C_BerTlvElement allowance;
    if (!reader.FindTag(Bytes({0x5F, 0x2F}), allowance) || allowance.value.size() != 2) return SystemError(0x00020500);
    // Only the low four bits of the second byte count, so the allowance is 0 to 15.
    const std::uint32_t allowed = static_cast<std::uint8_t>(allowance.value[1]) & 0x0F;
    m_cardSignatureAllowance = allowed;

    // Every full read gives a new handle, so one from an earlier read no longer matches in
    // CheckCardHandle.
    const std::uint32_t handle = Block().CardHandleNumber() + 1;
    // Little-endian, unlike the lengths in this header: handle 0x0102 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(handle >> (8 * i));
    out[47] = static_cast<char>(cardData.size() >> 8);
    out[48] = static_cast<char>(cardData.size());
    answer = out + cardData;
    // A block too long for the cached area is not cached: the card is read again each time.
    Block().StoreAnswer(answer, allowed, *minPin);
    // Reached only when every step succeeded, and done even if the answer was too long to cache,
    // so the number is not given out twice.
    Block().SetCardHandleNumber(handle);
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::EjectCard() {
    SendReaderCommand(Bytes({0x20, 0x15, 0x01, 0xF4}));
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::CardAvailable() {
    if (!IsCardPresent()) return 0x05000000;
    // A card that is present but fails the reset is reported as if the first select below had
    // ended with 6A82, which TransmitKtCommand turns into its exception.
    if (!IsCardActive() && ResetCard()) return IsCardPresent() ? 0x010F6A82 : 0x05000000;
    ByteString a;
    KtResult r = SendCardApdu(0x0F, Bytes({0x00, 0xA4, 0x00, 0x0C}), a, 0, 2);
    if (!r) r = SendCardApdu(0x1F, Bytes({0x00, 0xB2, 0x01, 0xBC, 0x00}), a, 24, 256);
    if (!r) {
        r = SendCardApdu(0x05, kSelectSignatureApplication, a, 0, 0);
        // Moves the card's status from tag 0x05 to 0x2F, the tag TransmitKtCommand maps to this
        // select: 0x01056A82 becomes 0x012F6A82. Other kinds of error keep their code.
        if (r && (*r & 0xFF000000) == 0x01000000) r = 0x012F0000 | (*r & 0xFFFF);
    }
    if (r && !IsCardPresent()) return 0x05000000;
    return r;
}

KtResult C_KTPCSCPPTransport::RequestCard() {
    if (IsCardActive() && Block().CacheValid()) return std::nullopt;
    return EnsureCardPresent();
}

KtResult C_KTPCSCPPTransport::ResetSignatureCard() {
    // The outcome is ignored: the signatures left are set to 0 and the command succeeds either
    // way.
    ResetCard();
    Block().SetSignaturesLeft(0);
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::TransparentCmd(const ByteString& apdu, ByteString& answer) {
    if (!IsCardActive() || !Block().CacheValid()) return 0x05000000;
    // During a certificate load the command goes out as it is, and any error, a card status
    // included, ends the load. With a count of 2 the first write leaves 1 and the second shows the
    // success message.
    if (m_certificateWritesLeft > 0) {
        KtResult r = SendCardApdu(0x0F, apdu, answer, 0, 256);
        if (r) {
            m_certificateWritesLeft = 0;
            ShowMessage("Zertifikat laden nicht m\xF6glich!");
            return r;
        }
        if (--m_certificateWritesLeft == 0) ShowMessage("Zertifikat laden erfolgreich!");
        return std::nullopt;
    }
    // Class, instruction and first parameter are read next, so a full four-byte header is
    // required.
    if (apdu.size() < 4) return 0x02000000;
    const auto cla = static_cast<std::uint8_t>(apdu[0]);
    const auto ins = static_cast<std::uint8_t>(apdu[1]);
    const auto p1 = static_cast<std::uint8_t>(apdu[2]);
    // Commands kept from the transparent path, among them updating a file, PIN operations and
    // computing a signature. The first group applies to any class byte whose low nibble is 0. For
    // instance, 00 2A 9E 9A is refused, while 00 2A 80 86 goes through.
    const bool refused = ((cla & 0x0F) == 0 && (ins == 0x00 || ins == 0xD6 || ins == 0x2C || (ins == 0x20 && p1 == 0x00) ||
                                                (ins == 0x2A && p1 == 0x9E) || (ins == 0x24 && p1 == 0x00))) ||
                         ((cla >> 4) == 0xE && (ins == 0x00 || ins == 0x30 || ins == 0x32 || ins == 0x34 || ins == 0x36)) ||
                         ((cla >> 4) == 0xB && ins == 0x32);
    if (refused) return 0x02000000;
    const KtResult r = SendCardApdu(0x30, apdu, answer, 0, kCardAnswerRoom - 2);
    // The card's answer goes back whatever its status word; only a failed exchange is an error.
    if (r && (*r & 0xFF000000) != 0x01000000) return r;
    return std::nullopt;
}

KtResult C_KTPCSCPPTransport::LoadCertificate(const ByteString& data) {
    if (data.size() != 7) return 0x02020000;
    // The handle is checked before the user is asked, and the file is selected only after the
    // confirmation, so a refusal leaves no certificate file selected.
    if (KtResult r = CheckCardHandle(data.substr(0, 4))) return r;
    if (KtResult r = SelectSignatureApplication()) return r;
    if (KtResult r = Confirm("Zertifikat laden")) return r;
    ByteString a;
    // Bytes 4 and 5 name the file; it is selected below the current application, which is why that
    // was selected first.
    if (KtResult r = SendCardApdu(0x0E, Bytes({0x00, 0xA4, 0x02, 0x0C, 0x02}) + data.substr(4, 2), a, 0, 0)) {
        ShowMessage("Zertifikat laden nicht m\xF6glich!");
        return r;
    }
    // From here the next transparent commands count as writes of this certificate. A count of 0
    // starts no load.
    m_certificateWritesLeft = static_cast<std::uint8_t>(data[6]);
    return std::nullopt;
}
