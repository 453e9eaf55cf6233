// Test fixture: the simulator's firmware authority (its private key, a test key in the clear on
// purpose), signed firmware images as the loader expects them, and hardware component packages (a
// transfer file of class 1, type 1 with "update.def", the images and an optional readme) for the
// firmware-update tests, the tool kvfwpkg, the benchmark and the demo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_firmware {

// A firmware image of `size` bytes (at least 7) naming its version ("3.4.13"): "KVFW", the three
// version bytes, then a pattern.
std::string FirmwareImage(const std::string& version, std::size_t size);
// The authority's 128-byte signature of an image (RSASSA-PKCS1 v1.5, SHA-256).
std::string SignFirmware(const std::string& image);

struct SignatureRecordSpec {
    std::uint8_t keyId[2] = {0x02, 0x03};
    bool valid = true;  // false: a signature of other bytes
};
// The image file of a load command: the record count (32-bit, low byte first), the records (key
// identifier, signature), then the image.
std::string SignedImageFile(const std::string& image, const std::vector<SignatureRecordSpec>& records);

// The firmware file of a PIN-pad platform (TPX) reader: the image followed by the authority's
// signature of it (`valid` false: a signature of other bytes).
std::string TpxFirmwareFile(const std::string& image, bool valid = true);

struct HardwarePackageSpec {
    std::string httpName = "vinta";
    std::string fromVersion = "3.4.12";  // the UPDATE_FROM_V key ("255" parts match any)
    std::string toVersion = "3.4.13";
    std::size_t imageSize = 4096;
    std::vector<SignatureRecordSpec> records = {SignatureRecordSpec{}};
    std::string loadCommand = "LOAD";  // LOAD or LOADV04
    // The image entry is a PIN-pad platform reader's firmware file (LOAD on such a reader goes through
    // the platform's firmware function), its signature valid as the first record says.
    bool tpxFile = false;
    std::string moduleId = "FIRMWARE";
    std::string extraLines;            // more command lines of the update section, after the load
    std::string description = "Firmware update";
};
// The package's update.def text.
std::string UpdateDefText(const HardwarePackageSpec& spec);
// The whole transfer file, as bytes.
std::string HardwarePackage(const HardwarePackageSpec& spec);

}  // namespace testing_firmware
