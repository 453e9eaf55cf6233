// The firmware loader of the readers that have one, at the module unit (13): unlocked by VERIFY with
// the loader code, it names the reader's signing key (key information under tag DC), takes a new
// image after SELECT and ERASE in UPDATE BINARY pieces, and accepts it only when INTERNAL
// AUTHENTICATE brings a signature of the image by the simulator's firmware authority. An accepted
// image makes the reader restart with the firmware version the image carries. Commands in, answers
// out; the restart itself (leaving the bus, coming back) is the transport's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "simulator/core/bytes.h"

namespace sim {

enum class LoaderKind { kNone, kClassic, kV04 };

// The 4-byte code that unlocks the classic loader (the same on every reader).
inline constexpr std::array<std::uint8_t, 4> kLoaderCode = {0x4B, 0x56, 0x4C, 0x44};
// The largest image the loader's staging memory takes.
inline constexpr std::size_t kLoaderMemory = 512 * 1024;
// A firmware image starts with "KVFW" and the version it holds (major, minor, build).
inline constexpr char kFirmwareImageMagic[] = "KVFW";

// The firmware authority's public key: a 1024-bit modulus (exponent 65537), signatures RSASSA-PKCS1
// v1.5 with SHA-256 over the whole image.
Bytes FirmwareAuthorityModulus();
bool VerifyFirmwareSignature(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature);
// The version a firmware image names ("3.4.13"); nullopt without the magic.
std::optional<std::string> FirmwareImageVersion(std::span<const std::uint8_t> image);

class FirmwareLoader {
public:
    using Logger = std::function<void(const std::string&)>;

    FirmwareLoader(LoaderKind kind, std::array<std::uint8_t, 2> keyId, Logger log);

    // The answer (with its status word) to a command of the module unit that belongs to the loader;
    // nullopt for every other command (the module unit's own).
    std::optional<Bytes> Command(std::span<const std::uint8_t> command);
    // The firmware version of an accepted image, once; the reader restarts with it.
    std::optional<std::string> TakeRestart();
    bool RestartPending() const { return restart_.has_value(); }
    // The next `count` image pieces are refused with 63 00 (a write the loader could not verify).
    void RefuseNextPieces(int count) { refusePieces_ = count; }
    std::size_t ImageSize() const { return image_.size(); }

private:
    Bytes Write(std::size_t offset, std::span<const std::uint8_t> data);
    void Deselect();

    LoaderKind kind_;
    std::array<std::uint8_t, 2> keyId_;
    Logger log_;
    bool unlocked_ = false;
    bool keyInfoSelected_ = false;
    bool loaderSelected_ = false;
    bool erased_ = false;
    bool dataSelected_ = false;
    int refusePieces_ = 0;
    Bytes image_;
    Bytes data_;
    std::optional<std::string> restart_;
};

}  // namespace sim
