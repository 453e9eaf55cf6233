/*
 * Answers the firmware loader's commands as a small state machine over flags kept in the object. A
 * select command opens one target at a time: key information, a data image or the loader itself.
 * For firmware the order is select, erase, write pieces, then present the signature; a step out of
 * turn is refused or declined. Pieces gather in one image buffer, and an authenticated image
 * leaves its version for the caller to collect as the pending restart. An empty result means the
 * command was not taken here, unlike an answer that carries an error status.
 */
#include "simulator/core/firmware_loader.h"

#include <cstring>

#include <cryptopp/integer.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "simulator/core/apdu.h"

namespace sim {

namespace {

const char kModulusHex[] =
    "A34B507A0A0E222EEB4E48AF75C2C115AEC6CA24A1EA5C69B256B25F3AA62792BA631920E78B68788EBBC47C4F04F5D2"
    "6A298DB0FCE970EE3316A892D7ED07258FA94D61E81255BB4A1895008FF2D0ABE9A5627B6FBF95A0252202DD69CC0F9B"
    "3F07F99BB6834AE7188EB32F0AC91D27EA834A1D30B9369C9632B08EFA6C7057";

// Packs the two status bytes with SW1 high, so 0x69 and 0x82 give 0x6982.
std::uint16_t Sw(std::uint8_t sw1, std::uint8_t sw2) { return static_cast<std::uint16_t>(sw1 << 8 | sw2); }

}  // namespace

Bytes FirmwareAuthorityModulus() { return ParseHex(kModulusHex); }

// Checks an RSA PKCS #1 v1.5 signature with SHA-256 over the whole image, header included. The
// signature must be 128 bytes, the length of the modulus.
bool VerifyFirmwareSignature(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature) {
    if (signature.size() != 128) return false;
    const Bytes modulus = FirmwareAuthorityModulus();
    CryptoPP::RSA::PublicKey key;
    key.Initialize(CryptoPP::Integer(modulus.data(), modulus.size()), CryptoPP::Integer(65537));
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(key);
    return verifier.VerifyMessage(image.data(), image.size(), signature.data(), signature.size());
}

// Needs at least 7 bytes: four of magic, then three version numbers printed in decimal without
// padding, so 5, 12, 0 gives "5.12.0".
std::optional<std::string> FirmwareImageVersion(std::span<const std::uint8_t> image) {
    if (image.size() < 7 || std::memcmp(image.data(), kFirmwareImageMagic, 4) != 0) return std::nullopt;
    return std::to_string(image[4]) + "." + std::to_string(image[5]) + "." + std::to_string(image[6]);
}

FirmwareLoader::FirmwareLoader(LoaderKind kind, std::array<std::uint8_t, 2> keyId, Logger log)
    : kind_(kind), keyId_(keyId), log_(std::move(log)) {}

void FirmwareLoader::Deselect() {
    keyInfoSelected_ = false;
    loaderSelected_ = false;
    dataSelected_ = false;
}

// Hands the version over once: the exchange leaves the member empty, so a second call returns
// nothing.
std::optional<std::string> FirmwareLoader::TakeRestart() { return std::exchange(restart_, std::nullopt); }

std::optional<Bytes> FirmwareLoader::Command(std::span<const std::uint8_t> command) {
    if (kind_ == LoaderKind::kNone) return std::nullopt;
    auto apdu = CommandApdu::Parse(command);
    if (!apdu || apdu->cla != 0x00) {
        // The key-information read is the one loader command of class 20.
        if (apdu && apdu->cla == 0x20 && apdu->ins == 0x13 && apdu->p1 == 0 && apdu->p2 == 0 && keyInfoSelected_)
            return WithStatus(Bytes{0xDC, 0x02, keyId_[0], keyId_[1]}, sw::kOk);
        return std::nullopt;
    }
    const CommandApdu& a = *apdu;
    if (a.ins == 0x20 && a.p1 == 0 && a.p2 == 0 && a.data.size() == 4) {
        // VERIFY: the loader code unlocks; four zero bytes reset the mask (lock again).
        const bool zero = a.data == Bytes(4, 0);
        // A wrong code also locks a loader that was unlocked before. The lock is read only when
        // the classic loader is selected, so a session already open goes on.
        unlocked_ = !zero && std::equal(a.data.begin(), a.data.end(), kLoaderCode.begin());
        log_(zero ? "loader: mask reset" : unlocked_ ? "loader: unlocked" : "loader: wrong code");
        return StatusOnly(zero || unlocked_ ? sw::kOk : sw::kVerificationFailed);
    }
    if (a.ins == 0xA4) {
        if (a.p1 == 0x00 && a.p2 == 0xD0 && kind_ == LoaderKind::kClassic) {
            Deselect();
            keyInfoSelected_ = true;
            return StatusOnly(sw::kOk);
        }
        if (a.p1 == 0x00 && a.p2 == 0xD1) {
            Deselect();
            dataSelected_ = true;
            data_.clear();
            return StatusOnly(sw::kOk);
        }
        const bool classic = a.p1 == 0x06 && a.p2 == 0x00 && kind_ == LoaderKind::kClassic;
        const bool v04 = a.p1 == 0xFF && a.p2 == 0x00 && kind_ == LoaderKind::kV04;
        if (classic || v04) {
            // Runs before the lock check, so even a refused selection closes whatever was
            // selected.
            Deselect();
            if (classic && !unlocked_) return StatusOnly(sw::kSecurityNotSatisfied);
            loaderSelected_ = true;
            erased_ = false;
            log_("loader: selected");
            return StatusOnly(sw::kOk);
        }
        // Another selection of the module unit (a module, an application): the key information is
        // no longer the selected object; the loader's session stays as it is.
        keyInfoSelected_ = false;
        return std::nullopt;
    }
    if (a.ins == 0x0E && a.p1 == 0x01 && a.p2 == 0x00) {
        if (!loaderSelected_) return std::nullopt;
        image_.clear();
        erased_ = true;
        log_("loader: erased");
        return StatusOnly(sw::kOk);
    }
    // Has to come before the firmware write below, which would refuse the piece because selecting
    // the data image deselected the loader. P1 and P2 are ignored here: pieces are appended in
    // order of arrival.
    if (a.ins == 0xD6 && dataSelected_) {
        // A data image: the first write carries the total length (4 bytes, low first) before its piece.
        data_.insert(data_.end(), a.data.begin(), a.data.end());
        return StatusOnly(sw::kOk);
    }
    if (a.ins == 0xD6 || a.ins == 0xD7) {
        if (!loaderSelected_ || !erased_) return StatusOnly(sw::kConditionsNotSatisfied);
        // While the counter is above zero, each piece uses up one count and is refused without
        // being stored.
        if (refusePieces_ > 0) {
            --refusePieces_;
            return StatusOnly(sw::kVerificationFailed);
        }
        if (a.ins == 0xD6) return Write(static_cast<std::size_t>(a.p1) << 8 | a.p2, a.data);
        // Offsets past 16 bits: the offset data object 54 (three bytes) and the data in 53.
        const Bytes& d = a.data;
        // The size check guarantees that the length byte at index 6 exists. For example, 54 03 01
        // 00 00 53 02 AA BB writes two bytes at offset 0x010000.
        if (a.p1 != 0 || a.p2 != 0 || d.size() < 7 || d[0] != 0x54 || d[1] != 0x03 || d[5] != 0x53)
            return StatusOnly(sw::kWrongData);
        const std::size_t offset = static_cast<std::size_t>(d[2]) << 16 | static_cast<std::size_t>(d[3]) << 8 | d[4];
        std::size_t at = 6, length = d[at++];
        // Lengths up to 0x7F stand in one byte; 0x81 puts the length in the next byte, so 81 80
        // means 128. Other long forms are refused.
        if (length == 0x81 && at < d.size()) length = d[at++];
        else if (length > 0x7F) return StatusOnly(sw::kWrongData);
        if (at + length != d.size()) return StatusOnly(sw::kWrongLength);
        return Write(offset, std::span(d).subspan(at));
    }
    if (a.ins == 0x88 && a.p1 == 0x01 && a.p2 == 0x02) {
        if (!loaderSelected_ || !erased_) return StatusOnly(sw::kConditionsNotSatisfied);
        const Bytes& d = a.data;
        if (d.size() != 4 + 128 || d[0] != 0x5F || d[1] != 0x37 || d[2] != 0x81 || d[3] != 0x80)
            return StatusOnly(sw::kWrongData);
        const std::optional<std::string> version = FirmwareImageVersion(image_);
        if (!version || !VerifyFirmwareSignature(image_, std::span(d).subspan(4))) {
            log_("loader: image of " + std::to_string(image_.size()) + " bytes not authenticated");
            // After a failure the loader stays selected, but a new erase must come before further
            // pieces.
            erased_ = false;
            image_.clear();
            return StatusOnly(Sw(0x69, 0x82));
        }
        log_("loader: image of " + std::to_string(image_.size()) + " bytes authenticated, firmware " + *version);
        restart_ = *version;
        Deselect();
        // Locks again, so the classic loader needs its code before the next selection.
        unlocked_ = false;
        image_.clear();
        return StatusOnly(sw::kOk);
    }
    return std::nullopt;
}

// Pieces may come in any order and overlap, the later one winning. The image only grows, and gaps
// are filled with FF, which then count as signed content. Filling the memory exactly is allowed.
Bytes FirmwareLoader::Write(std::size_t offset, std::span<const std::uint8_t> data) {
    if (offset + data.size() > kLoaderMemory) return StatusOnly(sw::kNotEnoughMemory);
    if (image_.size() < offset + data.size()) image_.resize(offset + data.size(), 0xFF);
    std::copy(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
    return StatusOnly(sw::kOk);
}

}  // namespace sim
