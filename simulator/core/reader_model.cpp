/*
 * Builds the fixed table of reader models once and derives from an entry the bytes and texts that
 * describe it. BuildModels fills the table through Make and then sets the fields that depart from
 * the defaults; AllModels holds the result, and FindModel and ModelLines read it. The version
 * getters cut their numbers out of the firmware text through Part, and the identification, the
 * version answer and BcdDevice build on them, so changing that one string changes them all.
 */
#include "simulator/core/reader_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace sim {

namespace {

std::vector<FirmwareModule> VintaModules() {
    return {
        {1, "KERNEL", {0x34, 0x12}, "2009-05-14", "1200", 1, 1},
        {2, "SECODER", {0x10, 0x01}, "2009-06-02", "0930", 1, 2},
        {3, "DISPLAY", {0x02, 0x01}, "2009-06-02", "0931", 1, 3},
    };
}

// Fields not passed in keep their defaults: USB line, one card slot, no modules, no loader, and -1
// for no staple signatures. Callers override them afterwards.
ReaderModel Make(std::string name, std::uint16_t pid, std::optional<std::string> text, std::string code,
                 int modelClass, int kind, std::string firmware, bool keypad, bool display) {
    ReaderModel m;
    m.name = std::move(name);
    m.idProduct = pid;
    m.productText = std::move(text);
    m.typeCode = std::move(code);
    m.modelClass = modelClass;
    m.hostKind = kind;
    m.firmware = std::move(firmware);
    m.keypad = keypad;
    m.display = display;
    return m;
}

// The order here is the order ModelLines prints. Names have to be unique, as FindModel returns the
// first match; product ids are shared by several models.
std::vector<ReaderModel> BuildModels() {
    std::vector<ReaderModel> models;
    ReaderModel pinpad = Make("pinpad", 0x0100, "Kavira pinpad USB", "PP", 1, 2, "2.1.17", true, false);
    pinpad.loader = LoaderKind::kClassic;
    pinpad.loaderKey = {0x01, 0x02};
    models.push_back(pinpad);
    ReaderModel vinta = Make("vinta", 0x0100, "Kavira vinta USB", "ECV", 2, 2, "3.4.12", true, true);
    vinta.loader = LoaderKind::kClassic;
    vinta.loaderKey = {0x02, 0x03};
    vinta.modules = VintaModules();
    vinta.displayModuleCode = "ECVDS";
    vinta.applications = {0x04, 0x07, 0x09};
    models.push_back(vinta);
    // The copies take over loader, modules, applications and display code, so vinta must be
    // complete by now; a later change to it would not reach them.
    ReaderModel bio = vinta;
    bio.name = "vinta-bio";
    bio.biometric = true;
    models.push_back(bio);
    // The special firmware 0.4: no module enumeration at the host.
    ReaderModel special = vinta;
    special.name = "vinta-04";
    special.firmware = "0.4.7";
    special.loader = LoaderKind::kV04;
    special.loaderKey = {0x03, 0x00};
    models.push_back(special);
    models.push_back(Make("basic", 0x0100, "Kavira basic USB", "CL1", 4, 2, "1.3.5", false, false));
    // The PIN-pad platform's readers take their firmware through the platform library's store.
    auto tpx = [](ReaderModel m) {
        m.firmwareStore = true;
        return m;
    };
    models.push_back(tpx(Make("pinpad-a", 0x0100, "Kavira pinpad (a) USB", "TPX", 5, 5, "4.0.3", true, true)));
    models.push_back(Make("pinpad-notext", 0x0100, std::nullopt, "PP", 1, 2, "2.1.17", true, false));
    models.push_back(tpx(Make("tpx-kesp", 0x0300, "Kavira kesp pinpad", "TPX", 5, 4, "4.1.2", true, true)));
    models.push_back(tpx(Make("tpx", 0x0300, "Kavira pinpad (a) plus", "TPX", 5, 5, "4.1.2", true, true)));
    ReaderModel trx = Make("vinta-a", 0x0200, "Kavira vinta (a) USB", "TRX", 6, 6, "5.2.40", true, true);
    trx.infoProductName = "Kavira vinta (a)";
    trx.modules = VintaModules();
    trx.displayModuleCode = "TRXDS";
    trx.stapleSignatures = 20;
    models.push_back(trx);
    ReaderModel lumen = Make("lumen", 0x9102, "Kavira Lumen", "TFX", 6, 6, "5.3.2", true, true);
    lumen.modules = VintaModules();
    lumen.displayModuleCode = "TFXDS";
    models.push_back(lumen);
    models.push_back(Make("palvio", 0x0400, "Kavira Palvio", "PALV", 3, 6, "1.0.9", true, true));
    // An identification with no known code: the host counts it to the TRX family.
    models.push_back(Make("unknown-id", 0x0200, "Kavira reader", "QZ", 6, 6, "1.0.1", false, false));
    // The readers of the other lines: the keyboard reader (one slot, the keyboard as keypad, no
    // display) and the parallel-port readers of three classes.
    ReaderModel kb = Make("kb", 0, "Kavira keyboard", "KB", 6, 0, "2.3.15", true, false);
    kb.line = ReaderLine::kKeyboard;
    models.push_back(kb);
    for (auto [name, code, modelClass, firmware, display] :
         {std::tuple{"lpt-pinpad", "PP", 1, "2.0.11", false}, std::tuple{"lpt-vinta", "ECV", 2, "3.1.4", true},
          std::tuple{"lpt-palvio", "PALV", 3, "1.0.6", true}}) {
        // name + 4 skips the "lpt-" prefix, so lpt-pinpad gets the product text "Kavira pinpad
        // LPT".
        ReaderModel lpt = Make(name, 0, std::string("Kavira ") + (name + 4) + " LPT", code, modelClass, 2,
                               firmware, true, display);
        lpt.line = ReaderLine::kParallel;
        models.push_back(lpt);
    }
    // The box reader: two card slots behind one block protocol on a serial port.
    ReaderModel box = Make("palvio-box", 0, "Kavira Palvio", "PALV", 3, 2, "1.0.9", true, true);
    box.line = ReaderLine::kSerial;
    box.cardSlots = 2;
    models.push_back(box);
    ReaderModel none = Make("no-id", 0x0100, "Kavira reader", "", 7, 2, "1.0.1", false, false);
    // With this set, Identification returns nothing at all, whatever the type code and firmware
    // say.
    none.emptyIdentification = true;
    models.push_back(none);
    // The USB models the PC/SC service names only by their type code: the class-3 secoder family,
    // the CT model, the keyboard reader's USB form (a blank type code) and the TRX family's
    // contactless member. The host counts all of them to the TRX family's class; they speak the block
    // protocol as the vinta does.
    for (auto [name, product, code] :
         {std::tuple{"secoder", "Kavira secoder", "SCDR"}, std::tuple{"multifunction", "Kavira multifunction", "MFTM"},
          std::tuple{"secoder-tls", "Kavira secoder TLS", "SCTLS"}, std::tuple{"wave", "Kavira wave", "WAVE"},
          std::tuple{"ct", "Kavira CT", "CTMD"}, std::tuple{"keyboard-usb", "Kavira keyboard", ""},
          std::tuple{"vinta-rf", "Kavira vinta RF", "TWX"}}) {
        ReaderModel m = Make(name, 0x0100, std::string(product) + " USB", code, 6, 2, "6.1.2", true, false);
        // The host adds the line to this name itself, so "USB" goes into productText only: "Kavira
        // secoder USB" there, "Kavira secoder" here.
        m.infoProductName = product;
        models.push_back(std::move(m));
    }
    return models;
}

// Steps over index dots and reads the digits that follow; atoi stops at the next dot. Index 1 of
// "2.1.17" gives 1, and a missing part gives 0.
int Part(const std::string& version, int index) {
    const char* p = version.c_str();
    for (int i = 0; i < index; ++i) {
        p = std::strchr(p, '.');
        if (!p) return 0;
        ++p;
    }
    return std::atoi(p);
}

}  // namespace

int ReaderModel::FirmwareMajor() const { return Part(firmware, 0); }
int ReaderModel::FirmwareMinor() const { return Part(firmware, 1); }
int ReaderModel::FirmwareBuild() const { return Part(firmware, 2); }

// Major in the high byte and minor in the low one, each in plain binary: 5.2.40 gives 0502 hex,
// without the build.
std::uint16_t ReaderModel::BcdDevice() const {
    return static_cast<std::uint16_t>((FirmwareMajor() & 0xFF) << 8 | (FirmwareMinor() & 0xFF));
}

// A model without product text counts as continuous: pinpad-notext is, pinpad-a with its "(a)" is
// not.
bool ReaderModel::ContinuousMode() const {
    return idProduct == 0x0100 && (!productText || productText->find("(a)") == std::string::npos);
}

Bytes ReaderModel::Identification() const {
    if (emptyIdentification) return {};
    char text[64];
    std::string type = displayModuleCode.empty() ? typeCode : displayModuleCode;
    // Pads or cuts the code to five characters, so the version field starts at offset 10 for any
    // model; the remainders below hold that field to five characters as long as major and minor
    // are not negative.
    type.resize(5, ' ');
    std::snprintf(text, sizeof text, "XAVRN%sV%d.%02dXXV%d.%d.%d", type.c_str(), FirmwareMajor() % 10,
                  FirmwareMinor() % 100, FirmwareMajor(), FirmwareMinor(), FirmwareBuild());
    std::string id = text;
    // Blanks run up to offset 37, where the two binary bytes must stand, and two more bring the
    // firmware text to offset 41. For 2.1.17 the printed part takes 24 characters and the two
    // bytes are 11 and 21 hex.
    id.resize(37, ' ');
    id += static_cast<char>(FirmwareBuild() & 0xFF);
    id += static_cast<char>((FirmwareMajor() & 0x0F) << 4 | (FirmwareMinor() & 0x0F));
    id += "  " + firmware + ";";
    return Bytes(id.begin(), id.end());
}

// Firmware 2.3.15 gives 47 23 15. Major and minor keep only their low nibble, the build its last
// two decimal digits.
Bytes ReaderModel::VersionAnswer() const {
    // A record mark, then the firmware's major and minor and its build as two decimal digits, one
    // a nibble each.
    const int build = FirmwareBuild() % 100;
    return {0x47, static_cast<std::uint8_t>((FirmwareMajor() & 0x0F) << 4 | (FirmwareMinor() & 0x0F)),
            static_cast<std::uint8_t>((build / 10) << 4 | build % 10)};
}

// The card slot is reported for every model, the rest by its hardware: palvio-box, with two slots,
// display and keypad, gives 01 02 40 50.
Bytes ReaderModel::FunctionalUnits() const {
    Bytes units{0x01};
    if (cardSlots > 1) units.push_back(0x02);
    if (display) units.push_back(0x40);
    if (keypad) units.push_back(0x50);
    if (biometric) units.push_back(0x70);
    return units;
}

// The table is built on the first call, by one thread only, and is const from then on, so
// references to it and pointers from FindModel stay valid while the program runs.
const std::vector<ReaderModel>& AllModels() {
    static const std::vector<ReaderModel> models = BuildModels();
    return models;
}

const ReaderModel* FindModel(std::string_view name) {
    for (const auto& m : AllModels())
        if (m.name == name) return &m;
    return nullptr;
}

std::vector<std::string> ModelLines() {
    std::vector<std::string> lines;
    for (const ReaderModel& m : AllModels()) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04X:%04X", kVendorId, m.idProduct);
        // Models off the USB bus replace the ids with the name of their line: kb is listed as kb
        // keyboard class 6 "Kavira keyboard".
        if (m.line != ReaderLine::kUsb) std::snprintf(ids, sizeof ids, "%s", m.line == ReaderLine::kKeyboard ? "keyboard"
                                                                      : m.line == ReaderLine::kSerial ? "serial"
                                                                                                      : "lpt");
        lines.push_back(m.name + " " + ids + " class " + std::to_string(m.modelClass) + " \"" +
                        m.productText.value_or("") + "\"");
    }
    return lines;
}

}  // namespace sim
