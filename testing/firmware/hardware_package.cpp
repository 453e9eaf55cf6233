// The hardware component packages of the firmware-update tests: update.def and the signed image (or
// the TPX firmware file) in a transfer file of class 1, type 1.
#include <sstream>

#include "testing/devcenter/transfer_file_builder.h"
#include "testing/firmware/firmware_package.h"

namespace testing_firmware {

std::string UpdateDefText(const HardwarePackageSpec& spec) {
    std::ostringstream text;
    text << "[GENERAL]\nFILEVERSION = 0.6.0\n\n[COMPONENTS]\n"
         << spec.httpName << " = COMP\n\n[COMP]\nUPDATE_FROM_V" << spec.fromVersion << " = UPD\n\n[UPD]\n"
         << spec.loadCommand << " = FW\n"
         << spec.extraLines << "\n[FW]\nFILENAME = firmware.bin\nDESC = Firmware " << spec.toVersion
         << "\nID = " << spec.moduleId << "\nCOND = 0\nVERSION = 1.0\n";
    return text.str();
}

std::string HardwarePackage(const HardwarePackageSpec& spec) {
    TestTransferOptions options;
    options.fileClass = 1;
    options.fileType = 1;
    options.title = "Hardware " + spec.httpName;
    options.description = spec.description;
    const std::string image = FirmwareImage(spec.toVersion, spec.imageSize);
    const std::string file = spec.tpxFile
                                 ? TpxFirmwareFile(image, spec.records.empty() || spec.records[0].valid)
                                 : SignedImageFile(image, spec.records);
    return BuildTransferImage({{"update.def", UpdateDefText(spec)}, {"firmware.bin", file}}, options);
}

}  // namespace testing_firmware
