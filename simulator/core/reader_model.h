// The reader models the simulator can plug: what tells them apart on the bus (product id and
// product text), in their identification (the manufacturer data object, which decides the model
// class, and the firmware version text in it), and in their hardware (keypad, display,
// biometric sensor, firmware modules). A table, not behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/core/bytes.h"
#include "simulator/core/firmware_loader.h"

namespace sim {

inline constexpr std::uint16_t kVendorId = 0x4E2B;

// One firmware module of a reader, as its module unit and its module list describe it.
struct FirmwareModule {
    std::uint8_t number = 0;
    std::string name;
    std::uint8_t version[2] = {};  // byte 0, byte 1 (byte 1 holds the higher digits)
    std::string date;              // "2009-05-14"
    std::string time;              // "1200"
    std::uint8_t state = 1;
    std::uint32_t id = 0;  // module id of the module list; 1 is the firmware store record
};

// How a reader is attached: the USB bus, the keyboard (CT-API exchanges through the keyboard's
// own line, no block protocol), a parallel port (block protocol through the port driver) or a
// serial port (block protocol in frames on the port's line).
enum class ReaderLine { kUsb, kKeyboard, kParallel, kSerial };

struct ReaderModel {
    std::string name;
    ReaderLine line = ReaderLine::kUsb;  // the simulator's own name of the model ("pinpad", "vinta", ...)
    std::uint16_t idProduct = 0x0100;
    std::optional<std::string> productText;  // absent: the device has no product string
    // The product name in the reader's information record (class 6). The host adds the line and index
    // ("USB 03") to it for the reader's display name, so it names no line. Empty: the product text.
    std::string infoProductName;
    std::string typeCode;                    // the model code in the identification ("PP", "TRX", ...)
    int modelClass = 0;                      // what the host's classifier makes of the identification
    int hostKind = 2;                        // how the host talks to it: 2 block protocol, 4/5/6 platform libraries
    std::string firmware;                    // "major.minor.build"
    bool keypad = false;
    bool display = false;
    bool biometric = false;
    bool emptyIdentification = false;  // the manufacturer data object is empty
    int cardSlots = 1;                 // the box reader has a second slot (ICC 2, unit address 3)
    std::vector<FirmwareModule> modules;
    // The display firmware-module code that a display reader names in its identification's type
    // field in place of the bare type code (five letters holding the type code, so the class stays
    // the same): the PC/SC service offers the display features for it. Empty: the type code.
    std::string displayModuleCode;
    // The reader's applications on its module unit: a selection 00 A4 00 nn there (nn not 0) is
    // answered 90 00 for those listed, 6A 82 for any other.
    std::vector<std::uint8_t> applications;
    // The staple signature module's count of PIN verifications left; -1: the model has no such module.
    int stapleSignatures = -1;
    // The firmware loader at the module unit, and the identifier of the key its images are signed for.
    LoaderKind loader = LoaderKind::kNone;
    std::array<std::uint8_t, 2> loaderKey = {0x00, 0x00};
    // The PIN-pad platform's firmware store (vendor commands FF B6 to FF B8 to the terminal).
    bool firmwareStore = false;

    // The keyboard reader's own answer to 20 13 00 47 (its versions): three bytes, no status word.
    Bytes VersionAnswer() const;
    // The value of the manufacturer data object (GET STATUS 46): manufacturer (5), terminal type
    // (5), software version (5), then discretionary data holding "XXV<major>.<minor>.<build>", at
    // value offsets 37 and 38 the build and the major/minor nibbles as bytes, and from offset 41 the
    // firmware text ended by ";".
    Bytes Identification() const;
    // The functional units (GET STATUS 81): 01 the card slot, 40 display, 50 keypad, 70 biometric.
    Bytes FunctionalUnits() const;
    int FirmwareMajor() const;
    int FirmwareMinor() const;
    int FirmwareBuild() const;
    std::uint16_t BcdDevice() const;
    // Whether the driver reads this device continuously (product 0x0100 without "(a)" in its text).
    bool ContinuousMode() const;
};

const std::vector<ReaderModel>& AllModels();
// nullptr when no model has that name.
const ReaderModel* FindModel(std::string_view name);
// One line per model, as the control lists them: `lumen 4E2B:9102 class 6 "Kavira Lumen"`.
std::vector<std::string> ModelLines();

}  // namespace sim
