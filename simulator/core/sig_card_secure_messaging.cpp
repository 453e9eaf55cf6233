// The card's side of secure messaging; the scheme is written down in simulator/README.md.
#include "simulator/core/sig_card_secure_messaging.h"

#include <cryptopp/aes.h>
#include <cryptopp/cmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>

#include "simulator/core/ber_tlv.h"

namespace sim {

const Bytes SigCardSecureMessaging::kBaseKey = ParseHex("4B 56 53 49 4D 20 53 4D 20 42 41 53 45 4B 45 59");

// The 80 is added even to input that already fills its blocks, so the padding can be removed
// without doubt: 4 bytes become 16, 16 become 32, and none become one block.
Bytes SigCardSecureMessaging::Pad(std::span<const std::uint8_t> bytes) {
    Bytes padded(bytes.begin(), bytes.end());
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0x00);
    return padded;
}

Bytes SigCardSecureMessaging::Mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    CryptoPP::CMAC<CryptoPP::AES> mac(key.data(), key.size());
    mac.Update(message.data(), message.size());
    Bytes full(mac.DigestSize());
    mac.Final(full.data());
    // Only the first 8 of the 16 CMAC bytes travel in object 8E, so both sides must cut at the
    // same place.
    return Bytes(full.begin(), full.begin() + 8);
}

// The last byte of the four-byte prefix separates the keys drawn from one challenge: 1 gives the
// encryption key, 2 the MAC key. The terminal must use the same numbers.
Bytes SigCardSecureMessaging::DeriveKey(std::span<const std::uint8_t> challenge, std::uint8_t which) {
    Bytes input{0x00, 0x00, 0x00, which};
    input.insert(input.end(), challenge.begin(), challenge.end());
    CryptoPP::CMAC<CryptoPP::AES> mac(kBaseKey.data(), kBaseKey.size());
    mac.Update(input.data(), input.size());
    Bytes key(16);
    mac.Final(key.data());
    return key;
}

namespace {

// The IV of a cryptogram: the counter enciphered with the encryption key.
Bytes Iv(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter) {
    // The counter must be a full 16-byte block. As it steps before each message, equal plaintexts
    // get different cryptograms within a session.
    CryptoPP::AES::Encryption aes(key.data(), key.size());
    Bytes iv(16);
    aes.ProcessBlock(counter.data(), iv.data());
    return iv;
}

}  // namespace

Bytes SigCardSecureMessaging::Encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> counter,
                                      std::span<const std::uint8_t> plain) {
    Bytes padded = Pad(plain);
    const Bytes iv = Iv(key, counter);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cbc(key.data(), key.size(), iv.data());
    cbc.ProcessData(padded.data(), padded.data(), padded.size());
    return padded;
}

std::optional<Bytes> SigCardSecureMessaging::Decrypt(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> counter,
                                                     std::span<const std::uint8_t> cryptogram) {
    if (cryptogram.empty() || cryptogram.size() % 16 != 0) return std::nullopt;
    Bytes plain(cryptogram.begin(), cryptogram.end());
    const Bytes iv = Iv(key, counter);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cbc(key.data(), key.size(), iv.data());
    cbc.ProcessData(plain.data(), plain.data(), plain.size());
    // The padding: zeros back to one 80 within the last block.
    std::size_t end = plain.size();
    while (end > plain.size() - 16 && plain[end - 1] == 0x00) --end;
    // The search stays within the last block, because Pad adds 16 bytes at most. A last block of
    // zeros only has no 80 and is refused; one that begins with 80 is padding alone and is dropped
    // whole.
    if (end <= plain.size() - 16 || plain[end - 1] != 0x80) return std::nullopt;
    plain.resize(end - 1);
    return plain;
}

void SigCardSecureMessaging::Start(std::span<const std::uint8_t> challenge) {
    encKey_ = DeriveKey(challenge, 1);
    macKey_ = DeriveKey(challenge, 2);
    // Commands and answers share this counter: the first command is handled at 1, its answer at 2,
    // the next command at 3.
    counter_.assign(16, 0);
    active_ = true;
}

// Adds one to the counter as a big-endian number. A byte that wraps to 00 carries into the one
// before it, so 00 FF becomes 01 00.
void SigCardSecureMessaging::Step() {
    for (std::size_t i = counter_.size(); i-- > 0;)
        if (++counter_[i] != 0) break;
}

std::optional<CommandApdu> SigCardSecureMessaging::Unwrap(const CommandApdu& secured) {
    if (!active_) return std::nullopt;
    // Steps before any check, as the terminal has stepped before building the command; a replayed
    // command then meets another counter and its MAC fails.
    Step();
    auto objects = ParseBer(secured.data);
    active_ = false;  // back on only when everything below holds
    if (!objects || objects->empty()) return std::nullopt;
    // 87 and 97 each at most once and in that order, then 8E last.
    const BerObject* cryptogram = nullptr;
    const BerObject* expected = nullptr;
    const BerObject& mac = objects->back();
    if (mac.tag != 0x8E || mac.value.size() != 8) return std::nullopt;
    // Adds up the encoded sizes of the objects before 8E, which gives the length of the stretch of
    // secured.data that the MAC covers.
    std::size_t macked = 0;
    for (std::size_t i = 0; i + 1 < objects->size(); ++i) {
        const BerObject& object = (*objects)[i];
        if (object.tag == 0x87 && cryptogram == nullptr && expected == nullptr) cryptogram = &object;
        else if (object.tag == 0x97 && expected == nullptr) expected = &object;
        else return std::nullopt;
        macked += object.size;
    }
    // The MAC input is the counter, then for class 0C the padded header with its secured class
    // byte, then the objects as received. The MAC is checked before anything is deciphered.
    Bytes message = counter_;
    if ((secured.cla & 0x0C) == 0x0C) {
        const Bytes header{secured.cla, secured.ins, secured.p1, secured.p2};
        const Bytes padded = Pad(header);
        message.insert(message.end(), padded.begin(), padded.end());
    }
    message.insert(message.end(), secured.data.begin(), secured.data.begin() + static_cast<std::ptrdiff_t>(macked));
    if (!CryptoPP::VerifyBufsEqual(Mac(macKey_, message).data(), mac.value.data(), 8)) return std::nullopt;

    CommandApdu plain;
    plain.cla = static_cast<std::uint8_t>(secured.cla & ~0x0C);
    plain.ins = secured.ins;
    plain.p1 = secured.p1;
    plain.p2 = secured.p2;
    if (cryptogram != nullptr) {
        // A leading 01 and at least one 16-byte block make 17 bytes the shortest value.
        if (cryptogram->value.size() < 17 || cryptogram->value[0] != 0x01) return std::nullopt;
        auto data = Decrypt(encKey_, counter_, std::span(cryptogram->value).subspan(1));
        if (!data) return std::nullopt;
        plain.data = std::move(*data);
    }
    if (expected != nullptr) {
        if (expected->value.size() != 1) return std::nullopt;
        plain.le = expected->value[0] == 0 ? 256u : expected->value[0];
    }
    active_ = true;
    return plain;
}

// Called after Unwrap has succeeded, with the keys still in place. AB CD EF 90 00 becomes an 87 of
// 01 and one 16-byte block, a 99 holding 90 00, and an 8E of 8 bytes over the counter and both
// objects. The real status is in 99; the outer one is 90 00 even for an error.
Bytes SigCardSecureMessaging::Wrap(std::span<const std::uint8_t> plainAnswer) {
    Step();
    Bytes objects;
    const std::size_t dataSize = plainAnswer.size() >= 2 ? plainAnswer.size() - 2 : 0;
    if (dataSize > 0) {
        Bytes value{0x01};
        const Bytes cryptogram = Encrypt(encKey_, counter_, plainAnswer.first(dataSize));
        value.insert(value.end(), cryptogram.begin(), cryptogram.end());
        AppendBer(objects, 0x87, value);
    }
    AppendBer(objects, 0x99, plainAnswer.subspan(dataSize));
    Bytes message = counter_;
    message.insert(message.end(), objects.begin(), objects.end());
    AppendBer(objects, 0x8E, Mac(macKey_, message));
    return WithStatus(std::move(objects), 0x9000);
}

}  // namespace sim
