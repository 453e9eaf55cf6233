// The module memory of a TRX-platform reader (vinta (a), Lumen): the loadable firmware modules it
// keeps across power losses, the store key that module signatures are checked with, and the
// store record of the last module-store update. Written from the reader's side: a module image is
// "KVMB", its header and its code; its signature is RSASSA-PKCS1-v1_5 with SHA-256 over the whole
// image by the store key; a store key is a card-verifiable certificate (7F21) of the simulator's
// test authority. The reader refuses what it cannot check and what does not fit its memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/core/bytes.h"
#include "simulator/core/reader_model.h"

namespace sim {

// A module image's header as the reader reads it (all numbers 32-bit, low byte first).
struct ModuleImage {
    static constexpr std::size_t kHeaderSize = 76;
    static constexpr char kMagic[4] = {'K', 'V', 'M', 'B'};

    std::uint32_t id = 0, variant = 0, baseAddress = 0, version = 0, revision = 0;
    std::uint32_t kernelVersion = 0, kernelRevision = 0, heapSize = 0;
    std::string description, date, time;
    Bytes code;

    // nullopt when the magic, the header or the code length does not fit.
    static std::optional<ModuleImage> Parse(std::span<const std::uint8_t> image);
    Bytes Encode() const;
};

// What the reader answers to a module-memory command (one byte before 90 00).
namespace module_result {
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kKeyRefused = 0x21;       // the key is no certificate of the reader's authority
inline constexpr std::uint8_t kNoKey = 0x22;            // no store key to check a signature with
inline constexpr std::uint8_t kBadSignature = 0x23;
inline constexpr std::uint8_t kBadImage = 0x24;
inline constexpr std::uint8_t kNoRoom = 0x25;           // the code does not fit the free memory
inline constexpr std::uint8_t kTooManyModules = 0x26;
inline constexpr std::uint8_t kBadRequest = 0x27;       // the transfer buffer holds no request of that kind
}  // namespace module_result

class ModuleMemory {
public:
    // Bytes of module code the reader has room for, and the most modules it keeps (the store
    // record's object counts as one of the 16 the module list carries).
    static constexpr std::uint32_t kTotalBytes = 256000;
    static constexpr std::size_t kMostModules = 15;

    struct Module {
        ModuleImage image;
        std::uint8_t state = 1;
    };

    // The modules the model leaves the factory with (each as large as the reader's module list says).
    static ModuleMemory FactoryOf(const ReaderModel& model);

    // 90 00 answers of the commands below, as the terminal hands them on.
    std::uint8_t DeleteAll();
    std::uint8_t UpdateKey(std::span<const std::uint8_t> keyCertificate);
    std::uint8_t Load(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature);
    // Whether Load would take the image after a delete of all modules, with that key: nothing is kept.
    static std::uint8_t Check(std::span<const std::uint8_t> keyCertificate, std::span<const std::uint8_t> image,
                              std::span<const std::uint8_t> signature);

    std::uint32_t UsedBytes() const;
    std::uint32_t FreeBytes() const { return kTotalBytes - UsedBytes(); }
    const std::vector<Module>& Modules() const { return modules_; }
    Bytes& StoreRecord() { return storeRecord_; }
    const Bytes& StoreRecord() const { return storeRecord_; }
    bool HasKey() const { return !key_.empty(); }
    // How many times all modules were deleted (the transport's fault "unplug-after-delete" waits for it).
    std::uint32_t Deletes() const { return deletes_; }
    // One line per module ("0x01000010 var 0 v1.2 rev 3 size 4096 ENTRY"), then "record <hex>".
    std::vector<std::string> Describe() const;

private:
    std::vector<Module> modules_;
    Bytes key_;  // the checked certificate of the store key
    Bytes storeRecord_;
    std::uint32_t deletes_ = 0;
};

}  // namespace sim
