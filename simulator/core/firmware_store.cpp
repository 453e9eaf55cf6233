/*
 * Collects a firmware file over several commands and turns an accepted one into a pending restart.
 * The opening, each piece and the final check share open_, length_ and file_, so they work only in
 * that order. A piece out of order, a file that is short at the check and any verdict end the
 * transfer, while a malformed piece or check leaves it open.
 */
#include "simulator/core/firmware_store.h"

#include <utility>

#include "simulator/core/apdu.h"
#include "simulator/core/firmware_loader.h"

namespace sim {

namespace {

// Reads four bytes without checking the size, so callers check it first. The casts come before the
// shifts because a byte shifted by 24 as a signed int could reach the sign bit.
std::uint32_t Le32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

FirmwareStore::FirmwareStore(Logger log) : log_(std::move(log)) {}

// Leaves restart_ alone, so a version already accepted survives a later transfer.
void FirmwareStore::Drop() {
    open_ = false;
    length_ = 0;
    file_.clear();
}

// The exchange empties restart_, which a plain move would leave engaged.
std::optional<std::string> FirmwareStore::TakeRestart() { return std::exchange(restart_, std::nullopt); }

std::optional<Bytes> FirmwareStore::Command(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                            std::span<const std::uint8_t> data) {
    if (ins < 0xB6 || ins > 0xB8) return std::nullopt;
    if (p1 != 0 || p2 != 0) return StatusOnly(sw::kWrongP1P2);
    if (ins == 0xB6) {
        // Runs before the length is judged, so even a refused opening ends the transfer in
        // progress.
        Drop();
        if (data.size() != 4) return StatusOnly(sw::kWrongLength);
        const std::size_t length = Le32(data);
        // The smallest file is an image of its magic and version alone with its signature.
        if (length < 7 + kSignatureSize) return StatusOnly(sw::kWrongData);
        // The limit covers image and signature together.
        if (length > kLoaderMemory) return StatusOnly(sw::kNotEnoughMemory);
        open_ = true;
        length_ = length;
        file_.reserve(length);
        log_("firmware store: transfer of " + std::to_string(length) + " bytes");
        return StatusOnly(sw::kOk);
    }
    if (!open_) return StatusOnly(sw::kConditionsNotSatisfied);
    if (ins == 0xB7) {
        // Four offset bytes and at least one byte of content.
        if (data.size() < 5) return StatusOnly(sw::kWrongLength);
        // Pieces come in order; one out of place or past the announced length ends the transfer.
        const std::size_t offset = Le32(data);
        const auto piece = data.subspan(4);
        // file_ never outgrows length_, so the subtraction cannot wrap: with 300 announced and 240
        // held, a piece of 61 exceeds the 60 left.
        if (offset != file_.size() || piece.size() > length_ - file_.size()) {
            log_("firmware store: piece at " + std::to_string(offset) + " out of place, transfer dropped");
            Drop();
            return StatusOnly(sw::kWrongData);
        }
        file_.insert(file_.end(), piece.begin(), piece.end());
        return StatusOnly(sw::kOk);
    }
    if (!data.empty()) return StatusOnly(sw::kWrongLength);
    if (file_.size() != length_) {
        log_("firmware store: " + std::to_string(file_.size()) + " of " + std::to_string(length_) +
             " bytes came, transfer dropped");
        Drop();
        return StatusOnly(sw::kConditionsNotSatisfied);
    }
    // Cannot underflow, since an opened length is at least 7 + 128 = 135. Both spans point into
    // file_, so Drop has to wait until they are used.
    const auto image = std::span<const std::uint8_t>(file_).first(file_.size() - kSignatureSize);
    const auto signature = std::span<const std::uint8_t>(file_).last(kSignatureSize);
    const std::optional<std::string> version = FirmwareImageVersion(image);
    const bool taken = version && VerifyFirmwareSignature(image, signature);
    log_("firmware store: image of " + std::to_string(image.size()) + " bytes " +
         (taken ? "authenticated, firmware " + *version : std::string("not authenticated")));
    Drop();
    if (!taken) return StatusOnly(sw::kSecurityNotSatisfied);
    restart_ = *version;
    return StatusOnly(sw::kOk);
}

}  // namespace sim
