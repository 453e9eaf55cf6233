/*
 * Builds a small card file tree in memory and answers command APDUs against it. Transmit parses
 * the bytes and dispatches on INS; the handlers answer with a status word, after data where there
 * is some. Select moves currentDf_ and currentEf_, and the read and update handlers work on
 * currentEf_ alone, so a file must be selected before them. Verify and ChangePin share tries_ and
 * verified_, which the file handlers consult when a file's flag asks for the PIN. mf_ owns the
 * whole tree, while the current-file pointers merely point into it.
 */
#include "simulator/core/processor_card.h"

#include <algorithm>

#include "simulator/core/apdu.h"

namespace sim {

namespace {

std::unique_ptr<CardFile> MakeFile(CardFile::Type type, std::uint16_t fid) {
    auto file = std::make_unique<CardFile>();
    file->type = type;
    file->fid = fid;
    return file;
}

// Puts the tries left into the low nibble of 63C0, so two tries left give 63C2.
std::uint16_t Tries(int left) { return static_cast<std::uint16_t>(0x63C0 | (left & 0x0F)); }

}  // namespace

const Bytes ProcessorCard::kAppAid = {0xD2, 0x76, 0x00, 0x01, 0x99, 0x4B, 0x56, 0x01};

// Takes ownership of child, which must not be null. The returned reference stays valid when the
// vector grows, since each file is its own heap allocation.
CardFile& CardFile::Add(std::unique_ptr<CardFile> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return *children.back();
}

ProcessorCard::ProcessorCard(std::string pin) : pin_(std::move(pin)) {
    mf_ = MakeFile(CardFile::Type::kMf, 0x3F00);
    // EF.DIR: one application template per record.
    auto dir = MakeFile(CardFile::Type::kLinearFixed, 0x2F00);
    Bytes app;
    AppendObject(app, 0x4F, kAppAid);
    AppendObject(app, 0x50, ToBytes("KAVIRA SIM"));
    Bytes record;
    AppendObject(record, 0x61, app);
    // Records of a linear-fixed file share one size, so FF bytes fill this one up to 32; a longer
    // template would be cut off here.
    record.resize(32, 0xFF);
    dir->records.push_back(record);
    mf_->Add(std::move(dir));
    auto number = MakeFile(CardFile::Type::kTransparent, 0x2F02);
    number->data = {0x5A, 0x08, 0x67, 0x28, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    number->updateNeedsPin = true;
    mf_->Add(std::move(number));

    auto df = MakeFile(CardFile::Type::kDf, 0x5000);
    df->aid = kAppAid;
    auto free = MakeFile(CardFile::Type::kTransparent, 0x0101);
    free->data.resize(128);
    // Byte i holds the value i, so an answer shows which offset it was read from.
    for (std::size_t i = 0; i < free->data.size(); ++i) free->data[i] = static_cast<std::uint8_t>(i);
    free->updateNeedsPin = true;
    df->Add(std::move(free));
    auto secret = MakeFile(CardFile::Type::kTransparent, 0x0102);
    secret->data = ToBytes("secret data behind the PIN");
    secret->readNeedsPin = true;
    secret->updateNeedsPin = true;
    df->Add(std::move(secret));
    auto records = MakeFile(CardFile::Type::kLinearFixed, 0x0103);
    for (int i = 1; i <= 5; ++i) records->records.push_back(Bytes(16, static_cast<std::uint8_t>(i)));
    records->updateNeedsPin = true;
    df->Add(std::move(records));
    mf_->Add(std::move(df));
    // Select follows currentDf_ without a null check, so it has to point at a directory from here
    // on.
    currentDf_ = mf_.get();
}

Bytes ProcessorCard::Atr() const {
    // Direct convention; TA1 (Fi 372, Di 12), T=1 with an IFSC of 254 and BWI 4 / CWI 5; historical
    // bytes in compact TLV (service data, capabilities, issuer data); check byte TCK.
    Bytes atr{0x3B, 0x00, 0x18, 0x81, 0x31, 0xFE, 0x45};
    Bytes historical{0x80, 0x31, 0x80, 0x73, 0xC0, 0x21, 0xC0, 0x52, 0x4B, 0x56};
    // T0's low nibble counts the historical bytes: ten of them give 9A. More than fifteen would
    // spill into the upper nibble.
    atr[1] = static_cast<std::uint8_t>(0x90 | historical.size());
    atr.insert(atr.end(), historical.begin(), historical.end());
    // TCK covers everything from T0 on but not the first byte, TS, hence subspan(1); it can be
    // computed only once the historical bytes are in place.
    atr.push_back(XorCheck(std::span(atr).subspan(1)));
    return atr;
}

// Resets the selection and the verification. The retry counter, the PIN and the file contents
// stay, so a blocked PIN is still blocked afterwards.
void ProcessorCard::PowerOn() {
    powered_ = true;
    verified_ = false;
    currentDf_ = mf_.get();
    currentEf_ = nullptr;
}

void ProcessorCard::PowerOff() {
    powered_ = false;
    verified_ = false;
}

Bytes ProcessorCard::Transmit(std::span<const std::uint8_t> command) {
    auto apdu = CommandApdu::Parse(command);
    if (!apdu) return StatusOnly(sw::kWrongLength);
    if (apdu->cla != 0x00) return StatusOnly(sw::kClaNotSupported);
    // A missing Le becomes 0, and the handlers differ on it: ReadBinary reads up to 256 bytes,
    // ReadRecord returns the whole record, GetChallenge refuses.
    std::uint32_t le = apdu->le.value_or(0);
    switch (apdu->ins) {
    case 0xA4: return Select(apdu->p1, apdu->p2, apdu->data);
    case 0xB0: return ReadBinary(apdu->p1, apdu->p2, le);
    case 0xD6: return UpdateBinary(apdu->p1, apdu->p2, apdu->data);
    case 0xB2: return ReadRecord(apdu->p1, apdu->p2, le);
    case 0xDC: return UpdateRecord(apdu->p1, apdu->p2, apdu->data);
    case 0x20: return Verify(apdu->p1, apdu->p2, apdu->data);
    case 0x24: return ChangePin(apdu->p1, apdu->p2, apdu->data);
    case 0x84: return GetChallenge(apdu->p1, apdu->p2, le);
    default: return StatusOnly(sw::kInsNotSupported);
    }
}

Bytes ProcessorCard::Fcp(const CardFile& file) const {
    Bytes inner;
    if (file.IsDir()) {
        AppendObject(inner, 0x82, Bytes{0x38});
    } else if (file.type == CardFile::Type::kTransparent) {
        AppendObject(inner, 0x82, Bytes{0x01});
    } else {
        // Linear fixed: descriptor, data coding, record size (two bytes) and record count.
        std::size_t size = file.records.empty() ? 0 : file.records[0].size();
        // EF 0103, five records of 16 bytes, gives 02 21 00 10 05. Size and count get one byte
        // each here, so both must stay below 256.
        AppendObject(inner, 0x82, Bytes{0x02, 0x21, 0x00, static_cast<std::uint8_t>(size),
                                        static_cast<std::uint8_t>(file.records.size())});
    }
    AppendObject(inner, 0x83, Bytes{static_cast<std::uint8_t>(file.fid >> 8), static_cast<std::uint8_t>(file.fid)});
    if (!file.aid.empty()) AppendObject(inner, 0x84, file.aid);
    if (file.type == CardFile::Type::kTransparent) {
        std::size_t size = file.data.size();
        AppendObject(inner, 0x80, Bytes{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    }
    Bytes fcp;
    AppendObject(fcp, 0x62, inner);
    return fcp;
}

Bytes ProcessorCard::Select(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if ((p2 & ~0x0C) != 0) return StatusOnly(sw::kWrongP1P2);
    CardFile* found = nullptr;
    if (p1 == 0x00) {
        if (data.empty() || (data.size() == 2 && data[0] == 0x3F && data[1] == 0x00)) {
            found = mf_.get();
        } else if (data.size() == 2) {
            std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
            // Children of the current DF, the current DF's parent, or the current DF itself.
            for (auto& child : currentDf_->children)
                if (child->fid == fid) found = child.get();
            // Children win over the parent, and the parent over the DF itself. With DF 5000
            // current, 0101 is found but 2F00 is not; the host has to go back to the MF first.
            if (!found && currentDf_->parent && currentDf_->parent->fid == fid) found = currentDf_->parent;
            if (!found && currentDf_->fid == fid) found = currentDf_;
        } else {
            return StatusOnly(sw::kWrongData);
        }
    } else if (p1 == 0x04) {
        if (data.empty()) return StatusOnly(sw::kWrongData);
        // DF names anywhere below the MF; a name given in part matches its beginning.
        std::vector<CardFile*> todo{mf_.get()};
        while (!todo.empty() && !found) {
            CardFile* f = todo.back();
            todo.pop_back();
            // The size test has to precede std::equal, which would otherwise read past the end of
            // a shorter name.
            if (!f->aid.empty() && f->aid.size() >= data.size() && std::equal(data.begin(), data.end(), f->aid.begin()))
                found = f;
            for (auto& child : f->children)
                if (child->IsDir()) todo.push_back(child.get());
        }
    } else {
        return StatusOnly(sw::kWrongP1P2);
    }
    if (!found) return StatusOnly(sw::kFileNotFound);
    // Entering a directory drops the current EF, so a read right after it gets kNoCurrentEf. A
    // failed selection has already returned with both pointers unchanged.
    if (found->IsDir()) {
        currentDf_ = found;
        currentEf_ = nullptr;
    } else {
        currentEf_ = found;
    }
    if (p2 == 0x0C) return StatusOnly(sw::kOk);
    return WithStatus(Fcp(*found), sw::kOk);
}

Bytes ProcessorCard::ReadBinary(std::uint8_t p1, std::uint8_t p2, std::uint32_t le) {
    if (p1 & 0x80) return StatusOnly(sw::kFuncNotSupported);
    if (!currentEf_) return StatusOnly(sw::kNoCurrentEf);
    if (currentEf_->type != CardFile::Type::kTransparent) return StatusOnly(sw::kWrongFileType);
    if (currentEf_->readNeedsPin && !verified_) return StatusOnly(sw::kSecurityNotSatisfied);
    std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
    const Bytes& d = currentEf_->data;
    // An offset equal to the size passes and yields no data; anything beyond is refused, so the
    // subtraction below cannot wrap.
    if (offset > d.size()) return StatusOnly(sw::kOffsetOutside);
    std::size_t want = le == 0 ? 256 : le;
    std::size_t n = std::min(want, d.size() - offset);
    Bytes out(d.begin() + static_cast<std::ptrdiff_t>(offset), d.begin() + static_cast<std::ptrdiff_t>(offset + n));
    // A short read is flagged unless Le was 256: asking for 32 bytes of the 26 in EF 0102 returns
    // them with kEndOfFile, asking for 256 returns the same 26 with kOk.
    return WithStatus(std::move(out), n < want && le != 256 ? sw::kEndOfFile : sw::kOk);
}

Bytes ProcessorCard::UpdateBinary(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p1 & 0x80) return StatusOnly(sw::kFuncNotSupported);
    if (data.empty()) return StatusOnly(sw::kWrongLength);
    if (!currentEf_) return StatusOnly(sw::kNoCurrentEf);
    if (currentEf_->type != CardFile::Type::kTransparent) return StatusOnly(sw::kWrongFileType);
    if (currentEf_->updateNeedsPin && !verified_) return StatusOnly(sw::kSecurityNotSatisfied);
    std::size_t offset = static_cast<std::size_t>(p1) << 8 | p2;
    Bytes& d = currentEf_->data;
    // A write never grows the file and is never cut short: in the 128-byte EF 0101, eight bytes at
    // offset 120 fit, nine are refused with nothing written.
    if (offset + data.size() > d.size()) return StatusOnly(sw::kOffsetOutside);
    std::copy(data.begin(), data.end(), d.begin() + static_cast<std::ptrdiff_t>(offset));
    return StatusOnly(sw::kOk);
}

Bytes ProcessorCard::ReadRecord(std::uint8_t p1, std::uint8_t p2, std::uint32_t le) {
    if (p2 != 0x04) return StatusOnly(sw::kFuncNotSupported);  // by record number in the current EF only
    if (!currentEf_) return StatusOnly(sw::kNoCurrentEf);
    if (currentEf_->type != CardFile::Type::kLinearFixed) return StatusOnly(sw::kWrongFileType);
    if (currentEf_->readNeedsPin && !verified_) return StatusOnly(sw::kSecurityNotSatisfied);
    if (p1 == 0 || p1 > currentEf_->records.size()) return StatusOnly(sw::kRecordNotFound);
    const Bytes& r = currentEf_->records[p1 - 1];
    // A wrong Le is answered with the right one in the low status byte: Le 8 on a 16-byte record
    // gives 6C10.
    if (le != 0 && le != 256 && le != r.size()) return StatusOnly(static_cast<std::uint16_t>(0x6C00 | r.size()));
    return WithStatus(r, sw::kOk);
}

Bytes ProcessorCard::UpdateRecord(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (p2 != 0x04) return StatusOnly(sw::kFuncNotSupported);
    if (!currentEf_) return StatusOnly(sw::kNoCurrentEf);
    if (currentEf_->type != CardFile::Type::kLinearFixed) return StatusOnly(sw::kWrongFileType);
    if (currentEf_->updateNeedsPin && !verified_) return StatusOnly(sw::kSecurityNotSatisfied);
    if (p1 == 0 || p1 > currentEf_->records.size()) return StatusOnly(sw::kRecordNotFound);
    Bytes& r = currentEf_->records[p1 - 1];
    // Fcp reports the size of the first record for the whole file, so an update must not change a
    // record's length.
    if (data.size() != r.size()) return StatusOnly(sw::kWrongLength);
    r = data;
    return StatusOnly(sw::kOk);
}

// An empty result means the reference is accepted. P2 values 00, 01 and 81 all lead to the same
// PIN.
Bytes ProcessorCard::CheckPinRef(std::uint8_t p1, std::uint8_t p2) const {
    if (p1 != 0x00) return StatusOnly(sw::kWrongP1P2);
    if (p2 != 0x00 && p2 != 0x01 && p2 != 0x81) return StatusOnly(sw::kRefNotFound);
    return {};
}

Bytes ProcessorCard::Verify(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (Bytes refused = CheckPinRef(p1, p2); !refused.empty()) return refused;
    if (tries_ <= 0) return StatusOnly(sw::kBlocked);
    // Without data this is a query: it reports the state and costs no try.
    if (data.empty()) return StatusOnly(verified_ ? sw::kOk : Tries(tries_));
    auto pin = DecodePin(data);
    if (pin && *pin == pin_) {
        tries_ = kPinTries;
        verified_ = true;
        return StatusOnly(sw::kOk);
    }
    // Data that does not decode lands here too and uses up a try. Starting from three tries,
    // failures answer 63C2, 63C1 and then kBlocked.
    verified_ = false;
    --tries_;
    return StatusOnly(tries_ == 0 ? sw::kBlocked : Tries(tries_));
}

Bytes ProcessorCard::ChangePin(std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
    if (Bytes refused = CheckPinRef(p1, p2); !refused.empty()) return refused;
    if (tries_ <= 0) return StatusOnly(sw::kBlocked);
    // Old and new PIN in two halves of equal length.
    if (data.empty() || data.size() % 2 != 0) return StatusOnly(sw::kWrongLength);
    std::size_t half = data.size() / 2;
    auto oldPin = DecodePin(std::span(data).first(half));
    auto newPin = DecodePin(std::span(data).subspan(half));
    // The new PIN is judged before the old one is compared, so an unusable new PIN costs no try.
    if (!newPin || newPin->size() < 4 || newPin->size() > 12) return StatusOnly(sw::kWrongData);
    if (!oldPin || *oldPin != pin_) {
        verified_ = false;
        --tries_;
        return StatusOnly(tries_ == 0 ? sw::kBlocked : Tries(tries_));
    }
    pin_ = *newPin;
    tries_ = kPinTries;
    verified_ = true;
    return StatusOnly(sw::kOk);
}

// Emits the low byte of each generator step. The state must not be 0, since shifts and XORs would
// then yield only zeros. PowerOn leaves it alone, so a new session continues the sequence.
Bytes ProcessorCard::GetChallenge(std::uint8_t p1, std::uint8_t p2, std::uint32_t le) {
    if (p1 != 0 || p2 != 0) return StatusOnly(sw::kWrongP1P2);
    if (le == 0) return StatusOnly(sw::kWrongLength);
    Bytes out;
    for (std::uint32_t i = 0; i < le; ++i) {
        // xorshift32: different on every call, the same sequence on every run.
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        out.push_back(static_cast<std::uint8_t>(random_));
    }
    return WithStatus(std::move(out), sw::kOk);
}

}  // namespace sim
