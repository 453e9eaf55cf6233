/*
 * Plays the card's command interpreter: Transmit takes a command, Dispatch settles class, chaining
 * and one-shot permissions, and a handler for the instruction answers with data and a status word.
 * Secured commands take a detour through SecuredCommand, which unwraps them and feeds the plain
 * form back to Dispatch. The handlers share the current DF and EF, the PIN and password states and
 * the last challenge, which ResetVolatile clears, while retry counters, secrets and file contents
 * outlive a reset. In the handlers, checks come before changes to files and secrets, so a refused
 * update leaves the old value in place.
 */
#include "simulator/core/signature_card.h"

#include <algorithm>
#include <sstream>

#include "simulator/core/apdu.h"
#include "simulator/core/ber_tlv.h"

namespace sim {

namespace {


// The low digit carries the count: 3 tries left give 63 C3. It has room for 15 at most.
std::uint16_t TriesLeft(int tries) { return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F)); }

// Digits of a format-2 PIN block (2N, packed digits, F padding): exactly 8 bytes, 4 to 12 digits.
std::optional<std::string> Format2(std::span<const std::uint8_t> block) {
    // The high half of the first byte is the format, the low half the number of digits. 24 12 34
    // FF FF FF FF FF has n = 4 and gives "1234".
    if (block.size() != 8 || (block[0] >> 4) != 2) return std::nullopt;
    std::size_t n = block[0] & 0x0F;
    if (n < 4 || n > 12) return std::nullopt;
    std::string digits;
    // Walks the 14 half-bytes of bytes 1 to 7, the high half first. Those past n must all be F, so
    // a block whose length disagrees with its digits is refused.
    for (std::size_t i = 0; i < 14; ++i) {
        std::uint8_t nibble = (block[1 + i / 2] >> (i % 2 ? 0 : 4)) & 0x0F;
        if (i < n) {
            if (nibble > 9) return std::nullopt;
            digits += static_cast<char>('0' + nibble);
        } else if (nibble != 0x0F) {
            return std::nullopt;
        }
    }
    return digits;
}

// Space is excluded along with control characters and everything from 7F up. An empty string
// passes, so callers check the length themselves.
bool Printable(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

const Bytes SignatureCard::kSignatureAid = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};
const Bytes SignatureCard::kNotepadAid = {0xD2, 0x76, 0x00, 0x00, 0x25, 0x4E, 0x50, 0x01, 0x00};
const Bytes SignatureCard::kCsaResetKey = ParseHex("4B 56 53 49 4D 20 43 53 41 20 52 45 53 45 54 31");
const Bytes SignatureCard::kSerial = {0x67, 0x28, 0x01, 0x99, 0x00, 0x00, 0x00, 0x01, 0x23, 0x45};

// Two zero bytes in front of the ten serial bytes make a reference of 12 bytes.
Bytes SignatureCard::HolderReference() {
    Bytes chr(2 + kSerial.size(), 0x00);
    std::copy(kSerial.begin(), kSerial.end(), chr.begin() + 2);
    return chr;
}

SignatureCard::SignatureCard(SignatureCardOptions options) : options_(std::move(options)) {
    pin_ = options_.pin;
    csa_ = options_.csaPassword;
    resetCodes_ = options_.resetCodes;
    pinTries_ = csaTries_ = options_.tries;
    resetTries_.assign(resetCodes_.size(), options_.tries);
    csaCounterRecord_ = options_.account ? 1 : 3;
    // The files must exist before ResetVolatile runs, because it makes the master file the current
    // DF.
    Personalise();
    ResetVolatile();
}

SignatureCard::~SignatureCard() = default;

Bytes SignatureCard::Atr() const {
    // Direct convention; T0 FF: TA1 to TD1 and 15 historical bytes. TA1 Fi 372 / Di 12, TB1 00,
    // TC1 FF (minimal guard time), TD1 81 and TD2 31: T=1 with TA3 (IFSC 254) and TB3 (BWI 4,
    // CWI 5); the historical bytes begin 65 63; check byte TCK.
    Bytes atr{0x3B, 0xFF, 0x18, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45};
    Bytes historical = ToBytes("ecKaviraSigCard");
    atr.insert(atr.end(), historical.begin(), historical.end());
    // The check byte covers everything from T0 on; the first byte, 3B, is left out. The text is
    // exactly 15 characters long, as the low half of T0 announces.
    atr.push_back(XorCheck(std::span(atr).subspan(1)));
    return atr;
}

void SignatureCard::PowerOn() {
    powered_ = true;
    ResetVolatile();
}

void SignatureCard::PowerOff() {
    powered_ = false;
    ResetVolatile();
}

// Runs at construction, power-on and power-off. It drops what belongs to one session: selection,
// verified states, security environment settings, open chains, challenge and secure messaging.
// Tries, PIN, password, usage counts and files are left alone, so a power cycle does not give
// tries back.
void SignatureCard::ResetVolatile() {
    currentDf_ = mf_.get();
    currentEf_ = nullptr;
    se_ = 1;
    pinVerified_ = false;
    signaturesLeft_ = 0;
    csaVerified_ = false;
    hashTemplate_.reset();
    signatureAlgorithm_.reset();
    authSelector_.reset();
    decipherKey_.reset();
    hash_.reset();
    hashChain_.reset();
    certificateChain_.reset();
    caSelected_ = false;
    terminalCertificates_.clear();
    deviceTerminal_.reset();
    challenge_.reset();
    secureMessaging_.End();
    terminalAuthenticated_ = false;
    csaResetAuthorised_ = false;
}

Bytes SignatureCard::Transmit(std::span<const std::uint8_t> command) {
    // A failure of the cryptography underneath (a key a certificate brought in, say) is the
    // card's "no precise diagnosis", never an exception out of the card.
    try {
        // A plain command ends a secure-messaging session.
        if (!command.empty() && (command[0] & 0x0C) == 0) secureMessaging_.End();
        return Dispatch(command);
    } catch (const std::exception&) {
        // The exception only replaces the answer; state that a handler changed before the throw is
        // not rolled back.
        return StatusOnly(sw::kNoPreciseDiagnosis);
    }
}

Bytes SignatureCard::SecuredCommand(const CommandApdu& secured) {
    // A session begins with the first secured command after GET CHALLENGE, its keys derived from
    // that challenge, and lasts until a plain command, a secured one that fails, or a reset.
    if (!secureMessaging_.Active()) {
        if (!challenge_) return StatusOnly(sw::kSecurityNotSatisfied);
        secureMessaging_.Start(*challenge_);
        // The challenge is used up even if the command then fails. The next secured command finds
        // no session and no challenge and gets 69 82 until a new GET CHALLENGE.
        challenge_.reset();
    }
    auto plain = secureMessaging_.Unwrap(secured);
    // With the session gone this answer goes out in the clear, unlike the refusals below, which
    // are wrapped.
    if (!plain) return StatusOnly(sw::kSmObjectsIncorrect);
    // Unwrap has cleared the 0C bits, so class 0C or 08 arrives here as 00. A chained 1C becomes
    // 10 and is refused. Only SELECT, READ BINARY and UPDATE BINARY pass.
    if (plain->cla != 0x00 || (plain->ins != 0xA4 && plain->ins != 0xB0 && plain->ins != 0xD6))
        return secureMessaging_.Wrap(StatusOnly(sw::kInsNotSupported));
    // Goes to Dispatch and not to Transmit, which would take the class 00 for a plain command and
    // end the session. As the secured bits are cleared, Dispatch cannot come back here.
    return secureMessaging_.Wrap(Dispatch(plain->Encode()));
}

Bytes SignatureCard::Dispatch(std::span<const std::uint8_t> command) {
    auto apdu = CommandApdu::ParseAnyLength(command);
    if (!apdu) return StatusOnly(sw::kWrongLength);
    const std::uint8_t cla = apdu->cla;
    const std::uint8_t ins = apdu->ins;
    const bool chained = (cla & 0x10) != 0;

    // A chain goes on only with its own next command; anything else ends it unfinished.
    bool hashPiece = (cla & 0xEF) == 0x00 && ins == 0x2A && apdu->p1 == 0x90 && apdu->p2 == 0xA0;
    // The mask EF ignores the chaining bit 10, so both the middle pieces and the last one of a
    // chain are recognised.
    bool certificatePiece = (cla & 0xEF) == 0x00 && ins == 0x2A && apdu->p1 == 0x00 && apdu->p2 == 0xAE;
    if (!hashPiece) hashChain_.reset();
    if (!certificatePiece) certificateChain_.reset();
    // The new CSA password must follow the reset's MAC at once.
    bool newCsaPassword = cla == 0x00 && ins == 0x2C && apdu->p1 == 0x02 && apdu->p2 == kCsaRef;
    // The permission is taken away from each parsed command and handed back below only to the one
    // that sets the new password. Any other command in between, even a harmless read, loses it.
    bool authorised = csaResetAuthorised_;
    csaResetAuthorised_ = false;

    // Must stand before the class tests: B0 is not a class they accept, so this command would be
    // answered as unsupported.
    if (cla == 0xB0 && ins == 0xEE) return KeyInfo(apdu->p1, apdu->p2);
    if ((cla & 0x0C) != 0) return SecuredCommand(*apdu);
    // After this line the class is 00 or 10, and 10 is let through only for the two commands that
    // may be chained.
    if ((cla & 0xEF) != 0x00) return StatusOnly(sw::kClaNotSupported);
    if (chained && !hashPiece && !certificatePiece) return StatusOnly(sw::kChainingNotSupported);
    const Bytes& data = apdu->data;
    switch (ins) {
    case 0xA4: return Select(apdu->p1, apdu->p2, data);
    case 0xB0: return ReadBinary(apdu->p1, apdu->p2, apdu->le);
    case 0xD6: return UpdateBinary(apdu->p1, apdu->p2, data);
    case 0xB2: return ReadRecord(apdu->p1, apdu->p2, apdu->le);
    case 0xDC: return UpdateRecord(apdu->p1, apdu->p2, data);
    case 0xA2: return SearchRecord(apdu->p1, apdu->p2, data);
    case 0xCA: return GetData(apdu->p1, apdu->p2);
    case 0x20: return Verify(apdu->p1, apdu->p2, data);
    case 0x24: return ChangeReferenceData(apdu->p1, apdu->p2, data);
    case 0x2C:
        // Set before the call, because ResetRetryCounter itself turns the flag on after a right
        // MAC; setting it afterwards would wipe that out.
        csaResetAuthorised_ = newCsaPassword && authorised;
        return ResetRetryCounter(apdu->p1, apdu->p2, data);
    case 0x22: return ManageSecurityEnvironment(apdu->p1, apdu->p2, data);
    // The class is passed on as well, since its chaining bit tells whether more pieces follow.
    case 0x2A: return PerformSecurityOperation(cla, apdu->p1, apdu->p2, data);
    case 0x88: return InternalAuthenticate(apdu->p1, apdu->p2, data);
    case 0x82: return ExternalAuthenticate(apdu->p1, apdu->p2, data);
    case 0x84: return GetChallenge(apdu->p1, apdu->p2, apdu->le);
    default: return StatusOnly(sw::kInsNotSupported);
    }
}

// Gives one name and value per line, with no newline after the last, and changes nothing on the
// card.
std::string SignatureCard::State() const {
    std::ostringstream out;
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    out << "kind signature\n"
        << "powered " << yes(powered_) << "\n"
        << "environment " << se_ << "\n"
        << "pin-verified " << yes(pinVerified_) << "\n"
        << "signatures-left " << signaturesLeft_ << "\n"
        << "pin-tries " << pinTries_ << "\n"
        << "csa-verified " << yes(csaVerified_) << "\n"
        << "csa-tries " << csaTries_ << "\n"
        << "reset-tries";
    for (int t : resetTries_) out << " " << t;
    out << "\nkey-usage " << keyUsage_[0] << " " << keyUsage_[1] << " " << keyUsage_[2] << "\n"
        << "signatures " << signatureCount_ << "\n"
        << "hash-held " << yes(hash_.has_value()) << "\n"
        << "terminal-authenticated " << yes(terminalAuthenticated_);
    return out.str();
}

// ---- Files -----------------------------------------------------------------------------------

bool SignatureCard::Allowed(File::Access access) const {
    // An access kind not listed here is refused, whatever has been verified.
    switch (access) {
    case File::kFree: return true;
    case File::kAfterPin: return pinVerified_;
    case File::kAfterCsa: return csaVerified_;
    default: return false;
    }
}

// Finds the file first and moves the selection only on success, so a failed SELECT leaves the
// current DF and EF as they were. P2 0C asks for the status alone, 00 and 04 for the file's
// description too.
Bytes SignatureCard::Select(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p2 != 0x0C && p2 != 0x00 && p2 != 0x04) return StatusOnly(sw::kWrongP1P2);
    File* found = nullptr;
    // Looks only at direct children of the current DF, and only at the kind asked for, so a DF and
    // an EF may carry the same identifier.
    auto child = [&](std::uint16_t fid, bool wantDf) -> File* {
        for (auto& c : currentDf_->children)
            if (c->fid == fid && (wantDf ? c->IsDf() : !c->IsDf())) return c.get();
        return nullptr;
    };
    // P1 01 finds DFs only and P1 02 EFs only. P1 00 tries the master file for 3F00, then a child
    // DF, then a child EF; without data it goes to the master file.
    if (p1 == 0x00 || p1 == 0x01 || p1 == 0x02) {
        if (data.empty()) {
            if (p1 != 0x00) return StatusOnly(sw::kWrongData);
            found = mf_.get();
        } else if (data.size() == 2) {
            std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
            if (p1 == 0x00 && fid == 0x3F00) found = mf_.get();
            if (!found && p1 != 0x02) found = child(fid, true);
            if (!found && p1 != 0x01) found = child(fid, false);
        } else {
            return StatusOnly(sw::kWrongData);
        }
    } else if (p1 == 0x04) {
        // The search starts at the master file, so an application can be selected from any current
        // DF. If several names begin with the bytes given, the last match in the list is kept.
        if (data.empty() || data.size() > 16) return StatusOnly(sw::kWrongData);
        // Application DFs below the master file, by the whole name or its beginning.
        for (auto& c : mf_->children)
            if (c->IsDf() && c->aid.size() >= data.size() && std::equal(data.begin(), data.end(), c->aid.begin()))
                found = c.get();
    } else {
        return StatusOnly(sw::kWrongP1P2);
    }
    if (!found) return StatusOnly(sw::kFileNotFound);
    if (found->IsDf()) {
        // Entering a DF leaves no EF selected, so a READ BINARY without a short identifier is
        // refused until one is chosen. Verified states are kept.
        currentDf_ = found;
        currentEf_ = nullptr;
    } else {
        currentEf_ = found;
    }
    if (p2 == 0x0C) return StatusOnly(sw::kOk);
    // Gathers the identifier (83), the name if there is one (84) and, for transparent files, the
    // size (80), then wraps them in 62. Identifier C000 gives 83 02 C0 00.
    Bytes fcp;
    AppendBer(fcp, 0x83, Bytes{static_cast<std::uint8_t>(found->fid >> 8), static_cast<std::uint8_t>(found->fid)});
    if (!found->aid.empty()) AppendBer(fcp, 0x84, found->aid);
    if (found->type == File::Type::kTransparent)
        AppendBer(fcp, 0x80, Bytes{static_cast<std::uint8_t>(found->data.size() >> 8), static_cast<std::uint8_t>(found->data.size())});
    return WithStatus(Ber(0x62, fcp), sw::kOk);
}

// Searches the EFs of the current DF only, so the same short identifier can mean another file
// after a SELECT.
SignatureCard::File* SignatureCard::ByShortId(std::uint8_t sfi) {
    for (auto& c : currentDf_->children)
        if (!c->IsDf() && c->sfi == sfi) return c.get();
    return nullptr;
}

Bytes SignatureCard::ReadBinary(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le) {
    File* file = currentEf_;
    // Without a short identifier P1 and P2 form one offset, high byte first: 01 10 is 272.
    std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
    if (p1 & 0x80) {
        // Short file identifier in P1, offset in P2; P1 100x xxxx only (no offset above 7FFF).
        if (p1 & 0x60) return StatusOnly(sw::kWrongP1P2);
        file = ByShortId(p1 & 0x1F);
        if (!file) return StatusOnly(sw::kFileNotFound);
        // The file becomes current even if a later check refuses the read, so following commands
        // can go without the short identifier.
        currentEf_ = file;
        offset = p2;
    }
    if (!file) return StatusOnly(sw::kNoCurrentEf);
    if (file->type != File::Type::kTransparent) return StatusOnly(sw::kWrongFileType);
    if (!Allowed(file->read)) return StatusOnly(sw::kSecurityNotSatisfied);
    const Bytes& d = file->data;
    // An offset equal to the size is outside too; past this line at least one byte can be read and
    // the subtraction below cannot wrap.
    if (offset >= d.size()) return StatusOnly(sw::kOffsetOutside);
    // Le 00 (or none) asks for what there is, up to 256 bytes; a number asks for that many, and
    // the end of the file before it is told with 62 82.
    std::size_t want = le.value_or(256);
    std::size_t n = std::min(want, d.size() - offset);
    Bytes out(d.begin() + static_cast<std::ptrdiff_t>(offset), d.begin() + static_cast<std::ptrdiff_t>(offset + n));
    // With 20 bytes in the file and offset 16, Le 8 gives 4 bytes and 62 82, while Le 00 gives the
    // same 4 bytes and 90 00.
    bool exact = le.has_value() && *le != 256 && *le != 65536;
    return WithStatus(std::move(out), exact && n < want ? sw::kEndOfFile : sw::kOk);
}

Bytes SignatureCard::UpdateBinary(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    File* file = currentEf_;
    std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
    if (p1 & 0x80) {
        if (p1 & 0x60) return StatusOnly(sw::kWrongP1P2);
        file = ByShortId(p1 & 0x1F);
        if (!file) return StatusOnly(sw::kFileNotFound);
        currentEf_ = file;
        offset = p2;
    }
    if (data.empty()) return StatusOnly(sw::kWrongLength);
    if (!file) return StatusOnly(sw::kNoCurrentEf);
    if (file->type != File::Type::kTransparent) return StatusOnly(sw::kWrongFileType);
    if (!Allowed(file->update)) return StatusOnly(sw::kSecurityNotSatisfied);
    Bytes& d = file->data;
    if (offset >= d.size()) return StatusOnly(sw::kOffsetOutside);
    // A write never makes the file longer. One that would run over the end is refused whole,
    // before a byte is copied.
    if (data.size() > d.size() - offset) return StatusOnly(sw::kNotEnoughMemory);
    std::copy(data.begin(), data.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
    return StatusOnly(sw::kOk);
}

// The upper five bits of P2 are a short identifier, 0 meaning the current EF: P2 0C is file 1, P2
// 04 the current one. On failure the result is null and status holds the answer to send; on
// success status is not touched. Only a file with records becomes the current one.
SignatureCard::File* SignatureCard::RecordFile(std::uint8_t p2, std::uint16_t& status) {
    std::uint8_t sfi = p2 >> 3;
    File* file = sfi ? ByShortId(sfi) : currentEf_;
    if (!file) {
        status = sfi ? sw::kFileNotFound : sw::kNoCurrentEf;
        return nullptr;
    }
    if (!file->HasRecords()) {
        status = sw::kWrongFileType;
        return nullptr;
    }
    currentEf_ = file;
    return file;
}

Bytes SignatureCard::ReadRecord(std::uint8_t p1, std::uint8_t p2, std::optional<std::uint32_t> le) {
    if ((p2 & 0x07) != 0x04) return StatusOnly(sw::kFuncNotSupported);  // by the number in P1 only
    std::uint16_t status = 0;
    File* file = RecordFile(p2, status);
    if (!file) return StatusOnly(status);
    if (!Allowed(file->read)) return StatusOnly(sw::kSecurityNotSatisfied);
    // Records are numbered from 1 in the command and from 0 in the vector.
    if (p1 == 0 || p1 > file->records.size()) return StatusOnly(sw::kRecordNotFound);
    const Bytes& r = file->records[p1 - 1];
    std::uint32_t want = le.value_or(256);
    // A wrong length is answered with the right one in the low byte: asking for 5 bytes of a
    // 10-byte record gives 6C 0A. 256 and 65536 mean the whole record.
    if (want != 256 && want != 65536 && want != r.size()) return StatusOnly(static_cast<std::uint16_t>(sw::kWrongLe | (r.size() & 0xFF)));
    return WithStatus(r, sw::kOk);
}

Bytes SignatureCard::UpdateRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if ((p2 & 0x07) != 0x04) return StatusOnly(sw::kFuncNotSupported);
    std::uint16_t status = 0;
    File* file = RecordFile(p2, status);
    if (!file) return StatusOnly(status);
    if (!Allowed(file->update)) return StatusOnly(sw::kSecurityNotSatisfied);
    if (p1 == 0 || p1 > file->records.size()) return StatusOnly(sw::kRecordNotFound);
    Bytes& r = file->records[p1 - 1];
    // A fixed record must be replaced at its exact length; in other record files it may shrink, or
    // grow up to maxRecord.
    bool fits = file->type == File::Type::kFixedRecords ? data.size() == r.size() : data.size() <= file->maxRecord;
    if (!fits) return StatusOnly(sw::kWrongLength);
    r = data;
    return StatusOnly(sw::kOk);
}

Bytes SignatureCard::SearchRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    // Enhanced search (P2 low bits 111): data = search indication 04 (forward from record P1),
    // the offset in the record, the search string. The answer is the first record whose bytes at
    // that offset are the string.
    if ((p2 & 0x07) != 0x07) return StatusOnly(sw::kFuncNotSupported);
    // Three bytes are the least: the indication, the offset and one byte to search for.
    if (data.size() < 3 || data[0] != 0x04) return StatusOnly(sw::kWrongData);
    std::uint16_t status = 0;
    File* file = RecordFile(p2, status);
    if (!file) return StatusOnly(status);
    if (!Allowed(file->read)) return StatusOnly(sw::kSecurityNotSatisfied);
    if (p1 == 0 || p1 > file->records.size()) return StatusOnly(sw::kRecordNotFound);
    std::size_t offset = data[1];
    std::span<const std::uint8_t> needle(data.begin() + 2, data.end());
    // Starts at record P1 itself and runs to the last one without wrapping round.
    for (std::size_t i = p1 - 1; i < file->records.size(); ++i) {
        const Bytes& r = file->records[i];
        // A record too short to hold the string at that offset is passed over. The length test
        // must come first, as the comparison would otherwise read past the record.
        if (r.size() >= offset + needle.size() &&
            std::equal(needle.begin(), needle.end(), r.begin() + static_cast<std::ptrdiff_t>(offset)))
            return WithStatus(r, sw::kOk);
    }
    return StatusOnly(sw::kRecordNotFound);
}

Bytes SignatureCard::GetData(std::uint8_t p1, std::uint8_t p2) {
    // DF 20: the protocol data, the count of signatures the card has made (4 bytes).
    if (p1 != 0xDF || p2 != 0x20) return StatusOnly(sw::kRefNotFound);
    Bytes out;
    // Most significant byte first: 258 signatures give 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(signatureCount_ >> shift));
    return WithStatus(std::move(out), sw::kOk);
}

// Answers without asking for the PIN or the password.
Bytes SignatureCard::KeyInfo(std::uint8_t p1, std::uint8_t p2) {
    // B0 EE <key 1-3> 00: the key's description record of EF 0013 (D0 and 91).
    if (p2 != 0x00 || p1 < 1 || p1 > 3) return StatusOnly(sw::kWrongP1P2);
    return WithStatus(keyRecords_->records[p1 - 1], sw::kOk);
}

// ---- PIN and password ------------------------------------------------------------------------

Bytes SignatureCard::WrongSecret(int& tries) {
    // Works on the caller's own counter, so PIN, password and each reset code share this path. The
    // step from 1 to 0 is still answered 63 C0; from then on the callers report the secret as
    // blocked before they compare anything.
    if (tries > 0) --tries;
    SyncCounters();
    return StatusOnly(TriesLeft(tries));
}

Bytes SignatureCard::Verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p1 != 0x00) return StatusOnly(sw::kWrongP1P2);
    if (p2 == kPinRef) {
        // Comes first, so a blocked PIN is refused even when the right one is presented.
        if (pinTries_ == 0) return StatusOnly(sw::kBlocked);
        // Without data the command only asks for the state and costs no try.
        if (data.empty()) return StatusOnly(pinVerified_ ? sw::kOk : TriesLeft(pinTries_));
        auto pin = Format2(data);
        // A malformed block costs no try either, since nothing has been compared yet.
        if (!pin) return StatusOnly(sw::kWrongData);
        if (*pin != pin_) {
            // A wrong PIN also withdraws an earlier verification and the signatures it still
            // allowed.
            pinVerified_ = false;
            signaturesLeft_ = 0;
            return WrongSecret(pinTries_);
        }
        pinTries_ = options_.tries;
        pinVerified_ = true;
        // One verification allows at least one signature, even if the option is zero or negative.
        signaturesLeft_ = std::max(1, options_.signaturesPerPin);
        SyncCounters();
        return StatusOnly(sw::kOk);
    }
    if (p2 == kCsaRef) {
        if (csaTries_ == 0) return StatusOnly(sw::kBlocked);
        if (data.empty()) return StatusOnly(csaVerified_ ? sw::kOk : TriesLeft(csaTries_));
        // The password is compared as plain bytes, without the format-2 packing of the PIN.
        if (std::string(data.begin(), data.end()) != csa_) {
            csaVerified_ = false;
            return WrongSecret(csaTries_);
        }
        csaTries_ = options_.tries;
        csaVerified_ = true;
        SyncCounters();
        return StatusOnly(sw::kOk);
    }
    return StatusOnly(sw::kRefNotFound);
}

Bytes SignatureCard::ChangeReferenceData(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p1 != 0x00) return StatusOnly(sw::kWrongP1P2);
    if (p2 == kPinRef) {
        // Two format-2 blocks: the PIN in use, the new PIN.
        if (pinTries_ == 0) return StatusOnly(sw::kBlocked);
        if (data.size() != 16) return StatusOnly(sw::kWrongLength);
        auto old = Format2(std::span(data).first(8));
        auto fresh = Format2(std::span(data).subspan(8));
        // The new PIN is judged before the old one is compared, so one that is too short costs no
        // try.
        if (!old || !fresh || fresh->size() < PinMinimum()) return StatusOnly(sw::kWrongData);
        if (*old != pin_) {
            pinVerified_ = false;
            signaturesLeft_ = 0;
            return WrongSecret(pinTries_);
        }
        // A successful change refills the counter but does not verify the PIN: pinVerified_ and
        // signaturesLeft_ stay as they were.
        pin_ = *fresh;
        pinTries_ = options_.tries;
        SyncCounters();
        return StatusOnly(sw::kOk);
    }
    if (p2 == kCsaRef) {
        // The password in use and the new one, in ASCII one after the other: the card splits them
        // at the length of the password it holds.
        if (csaTries_ == 0) return StatusOnly(sw::kBlocked);
        // At least one byte must be left for the new password. If the card holds 6 characters, 12
        // bytes are split into 6 and 6.
        if (data.size() <= csa_.size()) return StatusOnly(sw::kWrongLength);
        std::string old(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(csa_.size()));
        std::string fresh(data.begin() + static_cast<std::ptrdiff_t>(csa_.size()), data.end());
        if (fresh.size() < CsaMinimum() || fresh.size() > 8 || !Printable(fresh))
            return StatusOnly(sw::kWrongData);
        if (old != csa_) {
            // Only the password's state is withdrawn; a verified PIN is not affected.
            csaVerified_ = false;
            return WrongSecret(csaTries_);
        }
        csa_ = fresh;
        csaTries_ = options_.tries;
        SyncCounters();
        return StatusOnly(sw::kOk);
    }
    return StatusOnly(sw::kRefNotFound);
}

Bytes SignatureCard::ResetRetryCounter(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p2 == kPinRef) {
        // P1 = reset code number x 16: the reset code and the new PIN, two format-2 blocks.
        if (p1 & 0x0F) return StatusOnly(sw::kWrongP1P2);
        // The code number counts from 0: P1 00 is the first reset code and P1 10 the second. P1
        // with low bits set has been refused already.
        std::size_t n = p1 >> 4;
        if (n >= resetCodes_.size()) return StatusOnly(sw::kRefNotFound);
        if (resetTries_[n] == 0) return StatusOnly(sw::kBlocked);
        if (data.size() != 16) return StatusOnly(sw::kWrongLength);
        auto code = Format2(std::span(data).first(8));
        auto fresh = Format2(std::span(data).subspan(8));
        if (!code || !fresh || fresh->size() < PinMinimum()) return StatusOnly(sw::kWrongData);
        // Each reset code has its own counter, so wrong attempts at one do not wear down the PIN
        // or the other codes.
        if (*code != resetCodes_[n]) return WrongSecret(resetTries_[n]);
        pin_ = *fresh;
        pinTries_ = options_.tries;
        // Success refills both counters, the PIN's and that of the code used, but leaves the PIN
        // unverified if it was so before.
        resetTries_[n] = options_.tries;
        SyncCounters();
        return StatusOnly(sw::kOk);
    }
    if (p2 == kCsaRef) {
        // In environment 2 only: P1 01 the MAC over the card's last challenge, which resets the
        // password's counter; P1 02 right after it, the new password.
        if (se_ != 2) return StatusOnly(sw::kConditionsNotSatisfied);
        // There is no test for a blocked password here, as this is the way to bring one back.
        if (p1 == 0x01) {
            if (!challenge_) return StatusOnly(sw::kConditionsNotSatisfied);
            Bytes expected = CsaResetMac(*challenge_);
            // The challenge is dropped before the comparison, so each one allows a single attempt.
            // A wrong MAC costs no password try.
            challenge_.reset();
            if (data != expected) return StatusOnly(sw::kVerificationFailed);
            csaTries_ = options_.tries;
            // Lasts for the next command only, because Dispatch clears it on arrival and restores
            // it just for P1 02.
            csaResetAuthorised_ = true;
            SyncCounters();
            return StatusOnly(sw::kOk);
        }
        if (p1 == 0x02) {
            std::string fresh(data.begin(), data.end());
            if (!csaResetAuthorised_) return StatusOnly(sw::kSecurityNotSatisfied);
            // Used up before the new password is judged, so a password that is too short or too
            // long means starting again with a fresh challenge.
            csaResetAuthorised_ = false;
            if (fresh.size() < CsaMinimum() || fresh.size() > 8 || !Printable(fresh))
                return StatusOnly(sw::kWrongData);
            // The old password is not asked for; the MAC in the command before has taken its
            // place. csaVerified_ is not changed.
            csa_ = fresh;
            csaTries_ = options_.tries;
            SyncCounters();
            return StatusOnly(sw::kOk);
        }
        return StatusOnly(sw::kWrongP1P2);
    }
    return StatusOnly(sw::kRefNotFound);
}

}  // namespace sim
