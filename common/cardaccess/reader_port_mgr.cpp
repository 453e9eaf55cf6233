/*
 * Converts between reader ids, CT-API ports, PC/SC names and registry keys, and keeps the
 * assignment of user ports 1 to 32 to readers. The assignment lives in the registry, and m_nSlots
 * is a copy indexed by port number that LoadPorts rebuilds; methods that write a port reload it
 * afterwards. Whether a reader exists follows from its line's registry values. Its model class
 * comes from the identification text, and display names and firmware keys are chosen from that
 * class.
 */
#include "common/cardaccess/reader_port_mgr.h"

#include <algorithm>
#include <cstdio>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/cardaccess/reader_model_codes.h"
#include "common/system/registry_values.h"

namespace {

bool Contains(std::string_view text, std::string_view code) {
    return text.find(code) != std::string_view::npos;
}

bool IsUsb(ReaderId id) { return id >= eReaderTypeUsbFirst && id <= eReaderTypeUsbLast; }
bool IsBox(ReaderId id) { return id >= eReaderTypeBoxFirst && id <= eReaderTypeBoxLast; }

// The text is passed before the number, so a format must take them in that order; a format without
// a number simply ignores it. Results are cut at 255 characters.
std::string Format(const char* format, const std::string& text, int number) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, text.c_str(), number);
    return buffer;
}

// The decimal number at the start of `text` after leading blanks; -1 when there is none or it is
// too long to name anything.
int LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    int value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        // A fifth digit is refused, which also keeps the value far from int overflow. Text after
        // the digits is ignored: " 07x" gives 7.
        if (digits >= 4) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return digits > 0 ? value : -1;
}

using registry_values::Root;

std::string PortValueName(int port) { return "Port" + std::to_string(port); }

}  // namespace

// Slots are indexed directly by port number, so element 0 belongs to no port and stays
// eReaderTypeNone.
CReaderPortMgr::CReaderPortMgr() { m_nSlots.fill(eReaderTypeNone); }

ReaderLine CReaderPortMgr::GetReaderLine(ReaderId id) {
    if (id == eReaderTypeKb) return eReaderLineKb;
    if (id == eReaderTypeLpt) return eReaderLineLpt;
    if (IsUsb(id)) return eReaderLineUsb;
    if (IsBox(id)) return eReaderLineBox;
    if (id == eReaderTypeSer) return eReaderLineSer;
    return eReaderLineNone;
}

// Positions count from 1: USB ids 2 to 33 give 1 to 32, box ids 34 to 49 give 1 to 16. The result
// 0 stands for the lines with a single reader and for no reader.
WORD CReaderPortMgr::GetIndexInLine(ReaderId id) {
    if (IsUsb(id)) return static_cast<WORD>(id - 1);
    if (IsBox(id)) return static_cast<WORD>(id - 33);
    return 0;
}

// USB reader 1 becomes 1 + 51 = 52 and box reader 1 becomes 1 + 83 = 84. 0 means that the id names
// no reader. GetReaderOfFixedPort is the inverse and has to change along with this.
CtPortNumber CReaderPortMgr::GetPortOfReader(ReaderId id) {
    switch (GetReaderLine(id)) {
        case eReaderLineKb:
            return 50;
        case eReaderLineLpt:
            return 51;
        case eReaderLineUsb:
            return static_cast<CtPortNumber>(GetIndexInLine(id) + 51);
        case eReaderLineSer:
            return 100;
        case eReaderLineBox:
            return static_cast<CtPortNumber>(GetIndexInLine(id) + 83);
        default:
            return 0;
    }
}

std::string CReaderPortMgr::GetLineName(int line) {
    switch (line) {
        case eReaderLineKb:
            return "KB";
        case eReaderLineLpt:
            return "LPT";
        case eReaderLineUsb:
            return "USB";
        case eReaderLineSer:
            return "SER";
        case eReaderLineBox:
            return "PALX";
        default:
            return "## Unknown ##";
    }
}

std::string CReaderPortMgr::GetLineIndexName(ReaderId id) {
    std::string name = GetLineName(GetReaderLine(id));
    WORD index = GetIndexInLine(id);
    return index == 0 ? name : Format("%s %02d", name, index);
}

// User ports 1 to 32 give eReaderTypeNone here, because their reader depends on the slots.
ReaderId CReaderPortMgr::GetReaderOfFixedPort(CtPortNumber port) {
    if (port == 50) return eReaderTypeKb;
    if (port == 51) return eReaderTypeLpt;
    // USB and box readers are adjacent in both numberings, so one subtraction serves both: 52
    // gives 2, 83 gives 33, 84 gives 34 and 99 gives 49.
    if (port >= 52 && port <= 99) return port - 50;
    if (port == 100) return eReaderTypeSer;
    return eReaderTypeNone;
}

// Accepts two notations: a plain decimal ReaderId, as WritePortText stores it, and a line name
// with a position. An empty text means a free port.
ReaderId CReaderPortMgr::ParsePortText(std::string_view text) {
    if (text.empty()) return eReaderTypeNone;
    // A number or line name that names no reader leaves the port free: an out-of-range value
    // would otherwise reach every caller as a ReaderId no table knows.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        int value = LeadingNumber(text);
        return value >= eReaderTypeKb && value <= eReaderTypeNone ? value : eReaderTypeNone;
    }
    if (text == "KB") return eReaderTypeKb;
    if (text == "LPT") return eReaderTypeLpt;
    // The tag may stand anywhere in the text, and the number is read right after it: "USB 05"
    // gives position 5 and so id 6.
    if (auto at = text.find("USB"); at != std::string_view::npos) {
        int n = LeadingNumber(text.substr(at + 3));
        return n >= 1 && n <= 32 ? n + 1 : eReaderTypeNone;
    }
    if (auto at = text.find("PALX"); at != std::string_view::npos) {
        // "PALX 16" gives position 16 and so id 49, the last box reader.
        int n = LeadingNumber(text.substr(at + 4));
        return n >= 1 && n <= 16 ? n + 33 : eReaderTypeNone;
    }
    if (text == "SER") return eReaderTypeSer;
    return eReaderTypeNone;
}

// Answers from the slots as last loaded, without a reload; GetReaderOfPort is the one that reads
// afresh.
ReaderId CReaderPortMgr::GetSlot(int port) const {
    return port >= kFirstUserPort && port <= kLastUserPort ? m_nSlots[port] : eReaderTypeNone;
}

// The order of the tests decides when a text holds several codes: the TRX family wins over the
// vinta, then come the box, class 1, TPX and last the pin pad. A text with both "TPX" and "CL1" is
// therefore eModelClass1.
ReaderModelClass CReaderPortMgr::ClassifyId(std::string_view idText) {
    using namespace reader_model_codes;
    if (idText.empty()) return eModelOther;
    ReaderModelClass start = Contains(idText, kTpxPlatform) ? eModelTpxPinPad
                             : Contains(idText, kPinPad)    ? eModelPinPad
                                                            : eModelOther;
    for (auto code : kTrxFamily)
        if (Contains(idText, code)) return eModelTrxFamily;
    if (Contains(idText, kVinta)) return eModelVinta;
    ReaderModelClass result = Contains(idText, kBoxModel) ? eModelBox
                              : Contains(idText, kClass1) ? eModelClass1
                                                          : start;
    // Every non-empty text that matches no code counts as the TRX family.
    return result == eModelOther ? eModelTrxFamily : result;
}

// Tests the two codes alone, without the precedence of ClassifyId, so a text that also holds a TRX
// family code still gives TRUE.
BOOL CReaderPortMgr::IsTpxOrClass1Id(std::string_view idText) {
    return Contains(idText, reader_model_codes::kTpxPlatform) || Contains(idText, reader_model_codes::kClass1)
               ? TRUE
               : FALSE;
}

std::string CReaderPortMgr::GetDefaultDisplayName(ReaderId id) {
    // The position of the keyboard reader is 0, so its line name appears without a number.
    if (id == eReaderTypeKb) return Format("Kavira %s", GetLineIndexName(id), 0);
    if (IsBox(id)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "Kavira Palvio %02d", GetIndexInLine(id));
        return buffer;
    }
    return Format("Kavira pinpad/vinta %s", GetLineIndexName(id), 0);
}

// Only USB and box readers are matched against listed names; for other ids the answer is false.
bool CReaderPortMgr::MatchesPcScName(ReaderId id, std::string_view listedName) {
    if (id < eReaderTypeUsbFirst || id > eReaderTypeBoxLast) return false;
    std::string copy(listedName);
    // The search resumes 6 characters on, which is right because the replacement is as long as the
    // text it replaces.
    for (size_t at = copy.find("Varnox"); at != std::string::npos; at = copy.find("Varnox", at + 6))
        copy.replace(at, 6, "VARNOX");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (copy.rfind("VARNOX", 0) != 0) return false;
    // The port suffix, then the index suffixes. The index is the reader's position in its line
    // (n and n - 1 for USB reader n), so every reader is found, not only the first.
    int port = GetPortOfReader(id);
    int n = GetIndexInLine(id);
    char suffixes[4][32];
    // USB reader 3 has port 54 and position 3, which gives the suffixes "USB 54", "USB 3", " 02
    // 00" and " 02".
    std::snprintf(suffixes[0], sizeof suffixes[0], "USB %02d", port);
    std::snprintf(suffixes[1], sizeof suffixes[1], "USB %d", n);
    std::snprintf(suffixes[2], sizeof suffixes[2], " %02d 00", n - 1);
    std::snprintf(suffixes[3], sizeof suffixes[3], " %02d", n - 1);
    for (const char* suffix : suffixes) {
        std::string_view s(suffix);
        if (copy.size() >= s.size() && copy.compare(copy.size() - s.size(), s.size(), s) == 0) return true;
    }
    return false;
}

// Keyboard, parallel and serial readers have names made up here; USB and box readers need the
// PC/SC list. An empty result means that the list could not be read or holds no matching name.
std::string CReaderPortMgr::GetPcScReaderName(ReaderId id) {
    if (id == eReaderTypeKb) return "VARNOX Kavira Tavo 50";
    if (id == eReaderTypeLpt) return "VARNOX Kavira pinpad/vinta LPT 51";
    if (id == eReaderTypeNone) return "eReaderTypeNone";
    // Ids 0, 1 and 51 have already returned, so of the valid ids only the serial reader gets here,
    // with port 100.
    if (id < eReaderTypeUsbFirst || id >= eReaderTypeSer) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "VARNOX Kavira PC/SC Port %02d", GetPortOfReader(id));
        return buffer;
    }
    CPcScSubSystem scard;
    std::vector<std::string> names;
    if (!scard.ListReaders(names)) return {};
    for (const auto& name : names)
        if (MatchesPcScName(id, name)) return name;
    return {};
}

ReaderId CReaderPortMgr::FindReaderByPcScName(const std::string& name) {
    // One list for the whole search; each reader's name is the first listed name that matches it.
    CPcScSubSystem scard;
    std::vector<std::string> names;
    bool listed = false;
    // Ids are tried in ascending order, so the lowest one wins if several readers lead to the same
    // name.
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer; ++id) {
        std::string readerName;
        if (id >= eReaderTypeUsbFirst && id < eReaderTypeSer) {
            // The list is fetched only when the search reaches the first USB id, so the keyboard
            // and parallel names are found without it. The flag is set after a failure too;
            // otherwise each of the 48 USB and box ids would ask again.
            if (!listed) {
                if (!scard.ListReaders(names)) names.clear();
                listed = true;
            }
            for (const auto& listedName : names) {
                if (MatchesPcScName(id, listedName)) {
                    readerName = listedName;
                    break;
                }
            }
        } else {
            readerName = GetPcScReaderName(id);
        }
        // Without the test for empty, an empty `name` would match the first reader that has no
        // listed name.
        if (!readerName.empty() && readerName == name) return id;
    }
    return eReaderTypeNone;
}

// --- Line keys and existence ---

std::string CReaderPortMgr::GetLineKey(int line) {
    // Indexed by ReaderLine, so the order must stay that of the enum values 0 to 4. The range
    // check below keeps eReaderLineNone from reading past the end.
    static const char* const names[] = {"Kavira KB", "Kavira LPT", "Kavira USB", "Kavira SER",
                                        "Kavira Palvio"};
    if (line < eReaderLineKb || line > eReaderLineBox) return {};
    return std::string(kProductKey) + "\\Reader\\" + names[line];
}

// Readers without a position use ID_00; USB reader 3 uses ID_03 under its line's key.
std::string CReaderPortMgr::GetReaderKey(ReaderId id) {
    return Format("%s\\ID_%02d", GetLineKey(GetReaderLine(id)), GetIndexInLine(id));
}

BOOL CReaderPortMgr::IsLineInstalled(int line) {
    if (line < eReaderLineKb || line > eReaderLineBox) return FALSE;
    return registry_values::GetDword(Root::Machine, GetLineKey(line), "Installed", 0) != 0 ? TRUE : FALSE;
}

// The keyboard and parallel lines give 0, as does a line that is not installed, so 0 alone does
// not tell whether the line is there.
DWORD CReaderPortMgr::GetMaxCount(int line) {
    if (line != eReaderLineUsb && line != eReaderLineSer && line != eReaderLineBox) return 0;
    if (!IsLineInstalled(line)) return 0;
    return registry_values::GetDword(Root::Machine, GetLineKey(line), "MaxCount", 2);
}

// Returns FALSE without writing for the keyboard and parallel lines and for a line not installed.
// A new count changes which readers ReaderExists accepts.
BOOL CReaderPortMgr::SetMaxCount(int line, DWORD count) {
    if (line != eReaderLineUsb && line != eReaderLineSer && line != eReaderLineBox) return FALSE;
    if (!IsLineInstalled(line)) return FALSE;
    return registry_values::WriteDword(Root::Machine, GetLineKey(line), "MaxCount", count);
}

// A failed read gives an empty text, which ClassifyId turns into eModelOther.
std::string CReaderPortMgr::GetReaderIdString(ReaderId id) {
    CMemBlock bytes;
    if (!ReadIdBytes(id, bytes)) return {};
    return bytes.ToString();
}

BOOL CReaderPortMgr::ReaderExists(ReaderId id) {
    ReaderLine line = GetReaderLine(id);
    if (line == eReaderLineNone || !IsLineInstalled(line)) return FALSE;
    // With a maximum of 2, USB readers 1 and 2 exist and reader 3 does not. Readers with position
    // 0 pass for any count, so for them the installed line is enough.
    return GetMaxCount(line) >= GetIndexInLine(id) ? TRUE : FALSE;
}

// The serial and box lines are left out. LoadPorts picks its mode by this count, so adding a line
// here would change the port assignment.
int CReaderPortMgr::CountInstalledLines() {
    int count = 0;
    for (int line : {eReaderLineKb, eReaderLineLpt, eReaderLineUsb})
        if (IsLineInstalled(line)) ++count;
    return count;
}

int CReaderPortMgr::CountReaders() {
    int count = 0;
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer; ++id)
        if (ReaderExists(id)) ++count;
    return count;
}

int CReaderPortMgr::CountBiometricReaders() {
    int count = 0;
    // Starts at the parallel-port reader, so the keyboard reader is never counted.
    for (ReaderId id = eReaderTypeLpt; id <= eReaderTypeSer; ++id)
        if (ReaderExists(id) && HasBiometricSensor(id)) ++count;
    return count;
}

// Returns the fixed port of the first match in ReaderId order, such as 51 for the parallel-port
// reader, not a user port. 0 means that there is none. Looking up the class can also set the vinta
// flag.
CtPortNumber CReaderPortMgr::GetFirstVintaReaderPort() {
    for (ReaderId id = eReaderTypeLpt; id <= eReaderTypeSer; ++id) {
        if (!ReaderExists(id)) continue;
        ReaderModelClass model = GetModelClass(id);
        if (model == eModelVinta || model == eModelTrxFamily) return GetPortOfReader(id);
    }
    return 0;
}

// --- Port slots ---

BOOL CReaderPortMgr::LoadPorts() {
    // With exactly one of KB, LPT and USB installed the ports follow that line; the box line,
    // though not counted, comes first.
    enum class Mode { None, Kb, Lpt, Usb, Box } mode = Mode::None;
    if (CountInstalledLines() == 1) {
        if (IsLineInstalled(eReaderLineBox))
            mode = Mode::Box;
        else if (IsLineInstalled(eReaderLineUsb))
            mode = Mode::Usb;
        else if (IsLineInstalled(eReaderLineLpt))
            mode = Mode::Lpt;
        else
            mode = Mode::Kb;
    }
    // Clearing comes first because some modes fill only part of the slots; the rest must not keep
    // readers from an earlier load.
    m_nSlots.fill(eReaderTypeNone);
    switch (mode) {
        case Mode::Kb:
            m_nSlots[1] = eReaderTypeKb;
            break;
        case Mode::Lpt:
            m_nSlots[1] = eReaderTypeLpt;
            break;
        case Mode::Usb:
            // USB reader n goes to port n, so port 1 holds id 2 and port 32 holds id 33, whether
            // or not that reader exists.
            for (int n = kFirstUserPort; n <= kLastUserPort; ++n) m_nSlots[n] = n + 1;
            break;
        case Mode::Box:
            // Box readers 1 to 16 on ports 1 to 16; ports 17 to 32 stay free.
            for (int n = 1; n <= 16; ++n) m_nSlots[n] = n + 33;
            break;
        // With no counted line or several, the stored texts decide. Only in this mode do values
        // written by WritePortText show up in the slots.
        case Mode::None:
            for (int n = kFirstUserPort; n <= kLastUserPort; ++n)
                m_nSlots[n] =
                    ParsePortText(registry_values::GetText(Root::Machine, kPortsKey, PortValueName(n), ""));
            break;
    }
    return TRUE;
}

ReaderId CReaderPortMgr::GetReaderOfPort(CtPortNumber port) {
    // Read afresh every time: another process may have changed the assignment.
    LoadPorts();
    // User ports go through the slots; all other numbers have a fixed meaning.
    if (port >= kFirstUserPort && port <= kLastUserPort) return m_nSlots[port];
    return GetReaderOfFixedPort(port);
}

BOOL CReaderPortMgr::SetPort(int port, ReaderId id) {
    // Port 0 asks for the first free port: with ports 1 and 2 taken, the reader goes to port 3.
    // The inner call gets a port of at least 1, so the recursion is one level deep. FALSE means
    // that all 32 are taken.
    if (port == 0) {
        LoadPorts();
        for (int n = kFirstUserPort; n <= kLastUserPort; ++n)
            if (m_nSlots[n] == eReaderTypeNone) {
                SetPort(n, id);
                return TRUE;
            }
        return FALSE;
    }
    if (port < kFirstUserPort || port > kLastUserPort) return FALSE;
    // The result of the write is kept across the reload, which brings the slots back in line with
    // the registry whether or not the write succeeded.
    BOOL written = WritePortText(port, id);
    LoadPorts();
    return written;
}

// Writes the id in decimal, the form ParsePortText reads back; id 4 on port 3 is stored as "4"
// under "Port3". The slots are not touched, so callers must reload them.
BOOL CReaderPortMgr::WritePortText(int port, ReaderId id) {
    // A ReaderId that names no reader frees the port.
    std::string text = id >= eReaderTypeKb && id < eReaderTypeNone ? std::to_string(id) : std::string();
    return registry_values::WriteText(Root::Machine, kPortsKey, PortValueName(port), text);
}

// Called with eReaderTypeNone it tells whether some port is free.
BOOL CReaderPortMgr::HasPort(ReaderId id) {
    LoadPorts();
    for (int n = kFirstUserPort; n <= kLastUserPort; ++n)
        if (m_nSlots[n] == id) return TRUE;
    return FALSE;
}

BOOL CReaderPortMgr::AssignPortsAutomatically() {
    // One write per port, then one reload: every port is cleared, and the existing readers are
    // numbered from port 1 in ReaderId order; readers beyond the 32nd get none.
    int next = kFirstUserPort;
    // `next` moves on only for readers that exist, so the ports are filled without gaps. If ids 0,
    // 2 and 3 exist, they get ports 1, 2 and 3, and the loop below clears 4 to 32.
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer && next <= kLastUserPort; ++id)
        if (ReaderExists(id)) WritePortText(next++, id);
    for (; next <= kLastUserPort; ++next) WritePortText(next, eReaderTypeNone);
    LoadPorts();
    return TRUE;
}

// Unlike AssignPortsAutomatically, this leaves existing assignments alone and gives free ports
// only to existing readers that have none.
BOOL CReaderPortMgr::AssignMissingPorts() {
    LoadPorts();
    for (ReaderId id = eReaderTypeKb; id <= eReaderTypeSer; ++id) {
        if (!ReaderExists(id) || std::find(m_nSlots.begin() + 1, m_nSlots.end(), id) != m_nSlots.end())
            continue;
        // The search skips element 0, which holds eReaderTypeNone and would otherwise be taken for
        // a free port 0.
        auto free = std::find(m_nSlots.begin() + 1, m_nSlots.end(), eReaderTypeNone);
        if (free == m_nSlots.end()) break;
        // The slot is updated together with the registry, so that the next reader finds the next
        // free port without a reload in each round.
        WritePortText(static_cast<int>(free - m_nSlots.begin()), id);
        *free = id;
    }
    LoadPorts();
    return TRUE;
}

// --- Model class and names ---

ReaderModelClass CReaderPortMgr::GetModelClassOfId(std::string_view idText) {
    ReaderModelClass model = ClassifyId(idText);
    // This side effect is what sets the method apart from ClassifyId. Both vinta classes set the
    // flag, and other classes leave it as it is.
    if (model == eModelVinta || model == eModelTrxFamily) SetVintaFlag();
    return model;
}

// A reader that does not exist gives eModelAbsent, while one whose identification can't be read
// gives eModelOther.
ReaderModelClass CReaderPortMgr::GetModelClass(ReaderId id) {
    if (!ReaderExists(id)) return eModelAbsent;
    return GetModelClassOfId(GetReaderIdString(id));
}

int CReaderPortMgr::IsTpxPlatformReader(ReaderId id) {
    // 2 means that the question does not apply, since the id is neither a USB nor a box reader. It
    // is nonzero, so callers must compare with TRUE and not just test the result.
    if (id < eReaderTypeUsbFirst || id >= eReaderTypeSer) return 2;
    return IsTpxOrClass1Id(GetReaderIdString(id));
}

std::string CReaderPortMgr::GetDisplayName(ReaderId id, int modelClass) {
    if (modelClass == eModelAbsent) modelClass = GetModelClass(id);
    // This comes before the switch so that the keyboard reader keeps its default name for every
    // class, even when it does not exist.
    if (id == eReaderTypeKb) return GetDefaultDisplayName(id);
    const char* format = nullptr;
    switch (modelClass) {
        case eModelDefault:
        case eModelOther:
            return GetDefaultDisplayName(id);
        case eModelPinPad:
            format = "Kavira pinpad %s";
            break;
        case eModelVinta:
            // Only this class needs the sensor query. Each format here must hold exactly one %s,
            // which takes the line name and position, such as "USB 03".
            format = HasBiometricSensor(id) ? "Kavira vinta biometric %s" : "Kavira vinta %s";
            break;
        case eModelBox:
            format = "Kavira Palvio %s";
            break;
        case eModelClass1:
            format = "Kavira basic %s";
            break;
        case eModelTpxPinPad:
            format = "Kavira pinpad (a) %s";
            break;
        case eModelTrxFamily:
            format = "Kavira vinta (a) %s";
            break;
        default:
            return "??";
    }
    return Format(format, GetLineIndexName(id), 0);
}

std::string CReaderPortMgr::GetDisplayNameOfPort(CtPortNumber port) {
    return GetDisplayName(GetReaderOfPort(port), eModelAbsent);
}

std::string CReaderPortMgr::GetDisplayNameWithLine(ReaderId id, const std::string& name) {
    // An empty name falls back to the name by model class, which already ends in the line and
    // position.
    if (name.empty()) return GetDisplayName(id, eModelAbsent);
    return name + " " + GetLineIndexName(id);
}

std::string CReaderPortMgr::GetFirmwareFileKey(ReaderId id, const std::string& moduleCode) {
    ReaderLine line = GetReaderLine(id);
    // The parallel line has one key for all models, so it is answered before any model lookup.
    if (line == eReaderLineLpt) return "FIRM_LPT";
    if (line != eReaderLineUsb) return {};
    // `moduleCode` matters only for the TRX family, where it completes the key. Pin pads, class 1
    // models and absent readers get an empty key.
    switch (GetModelClass(id)) {
        case eModelVinta:
            return "FIRM_USB";
        case eModelTpxPinPad:
            return "FIRM_TPX_USB";
        case eModelTrxFamily:
            return "CTFIRM_" + moduleCode;
        default:
            return {};
    }
}
