// The reader configuration values of CReaderPortMgr: per-reader bytes, modules and PC/SC names,
// the test logs of the lines, and the suite-wide flags and display settings.
#include <algorithm>
#include <cstdio>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"

namespace {

using registry_values::Root;

// Each of these limits is applied both when a value is written and when it is read back, so
// changing one changes both directions. A block longer than its limit is stored cut, not refused.
constexpr DWORD kMaxIdBytes = 256;
constexpr DWORD kMaxHwBytes = 256;
constexpr DWORD kMaxVersionBytes = 200;
constexpr DWORD kMaxModuleBytes = 4096;

// The guard that runs before a reader's key is built. It only asks whether the ReaderId belongs to
// a line; it does not check that the line is installed or that the key exists.
bool HasReaderKey(ReaderId id) { return CReaderPortMgr::GetReaderLine(id) != eReaderLineNone; }

// HexByteText without runs of at most maxBytes bytes.
std::string HexOf(const CMemBlock& bytes, DWORD maxBytes) {
    std::string text;
    bytes.ToHexString(text, maxBytes, FALSE);
    return text;
}

// At most the bytes the value is written with: a short text naming a long run is cut there.
BOOL ReadBytes(const std::string& key, const char* name, CMemBlock& bytes, DWORD maxBytes) {
    // When the value is missing, bytes keeps what the caller had in it, because it is set only
    // after a successful read.
    std::string text;
    if (!registry_values::ReadText(Root::Machine, key, name, text)) return FALSE;
    bytes.SetHexString(text, maxBytes);
    return TRUE;
}

// Returns FALSE without touching the registry for a ReaderId that has no line.
BOOL WriteBytes(ReaderId id, const char* name, const CMemBlock& bytes, DWORD maxBytes) {
    if (!HasReaderKey(id)) return FALSE;
    return registry_values::WriteText(Root::Machine, CReaderPortMgr::GetReaderKey(id), name,
                                      HexOf(bytes, maxBytes));
}

// The number is padded to eight digits, so module 3 is kept under "Module\00000003" below the
// reader's key. DeleteModules names the same "Module" parent, so the two have to stay in step.
std::string ModuleKey(ReaderId id, int n) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", n);
    return CReaderPortMgr::GetReaderKey(id) + "\\Module\\" + number;
}

std::string Numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

// The hardware id is part of the value name, not a key of its own, so readers with the same
// hardware id share one setting.
std::string DisplayValue(const char* prefix, const std::string& hardwareId) { return prefix + hardwareId; }

BYTE Low(int value) { return static_cast<BYTE>(value & 0xFF); }

std::string VSerPortsKey() { return std::string(CReaderPortMgr::kProductKey) + "\\VSerPorts"; }

}  // namespace

// --- Per-reader values ---

BOOL CReaderPortMgr::ReadIdBytes(ReaderId id, CMemBlock& bytes) {
    // The && binds tighter than the ?:, so both tests form the condition. The short circuit keeps
    // GetReaderKey from being called for a ReaderId without a line.
    return HasReaderKey(id) && ReadBytes(GetReaderKey(id), "ID", bytes, kMaxIdBytes) ? TRUE : FALSE;
}

BOOL CReaderPortMgr::ReadVersion(ReaderId id, CMemBlock& bytes) {
    return HasReaderKey(id) && ReadBytes(GetReaderKey(id), "Version", bytes, kMaxVersionBytes) ? TRUE : FALSE;
}

// Unlike ReadIdBytes and ReadVersion, this empties bytes on failure, so nothing from an earlier
// read stays in it.
BOOL CReaderPortMgr::ReadHw(ReaderId id, CMemBlock& bytes) {
    // For a stored A1 03 70 02 05 90 00 the length byte is 3, so the caller gets 70 02 05. A
    // stored value of four bytes or fewer is handed over whole, its first two bytes included.
    CMemBlock stored;
    if (!HasReaderKey(id) || !ReadBytes(GetReaderKey(id), "Hw", stored, kMaxHwBytes)) {
        bytes.SetLength(0);
        return FALSE;
    }
    // A whole data object (tag, length, value, status word): its value part, never past the end.
    if (stored.GetLength() >= 5)
        bytes = stored.Mid(2, stored.GetAt(1));
    else
        bytes = stored;
    return TRUE;
}

BOOL CReaderPortMgr::WriteIdBytes(ReaderId id, const CMemBlock& bytes) {
    return WriteBytes(id, "ID", bytes, kMaxIdBytes);
}

BOOL CReaderPortMgr::WriteHw(ReaderId id, const CMemBlock& bytes) {
    return WriteBytes(id, "Hw", bytes, kMaxHwBytes);
}

BOOL CReaderPortMgr::WriteVersion(ReaderId id, const CMemBlock& bytes) {
    return WriteBytes(id, "Version", bytes, kMaxVersionBytes);
}

// Both versions are reset only once the stored bytes were read; on FALSE the caller's objects are
// unchanged.
BOOL CReaderPortMgr::GetVersions(ReaderId id, CSuVersion& driver, CSuVersion& firmware) {
    CMemBlock version;
    if (!ReadVersion(id, version)) return FALSE;
    driver = CSuVersion();
    firmware = CSuVersion();
    // Here 00 21 34 gives driver 2.1 and firmware 3.4. The first byte is not used, and the builds
    // keep the value CSuVersion starts with.
    if (version.GetLength() == 3) {
        // Two versions of two nibbles each, high nibble first.
        driver.m_nMajor = version[1] >> 4;
        driver.m_nMinor = version[1] & 0x0F;
        firmware.m_nMajor = version[2] >> 4;
        firmware.m_nMinor = version[2] & 0x0F;
    } else {
        // CT-API library (0-3), driver (4-7) and firmware (8-11) versions; missing bytes read 0.
        driver.m_nMajor = version[4];
        // Every length other than 3 is read this way. For 01 02 03 00 04 05 06 00 07 08 FF 00 the
        // driver is 4.5.6 and the firmware 7.8.255; the fourth byte of each group is ignored.
        driver.m_nMinor = version[5];
        driver.m_nBuild = version[6];
        firmware.m_nMajor = version[8];
        firmware.m_nMinor = version[9];
        firmware.m_nBuild = version[10];
    }
    driver.m_nValid = 1;
    firmware.m_nValid = 1;
    return TRUE;
}

BOOL CReaderPortMgr::HasBiometricSensor(ReaderId id) {
    CMemBlock hw;
    if (!ReadHw(id, hw)) return FALSE;
    // One 0x70 at any position is enough. ReadHw has already cut the tag, length and status word
    // off a whole data object, so those bytes cannot match by accident.
    for (DWORD i = 0; i < hw.GetLength(); ++i)
        if (hw[i] == 0x70) return TRUE;
    return FALSE;
}

BOOL CReaderPortMgr::ReadModule(ReaderId id, int n, CMemBlock& data, CMemBlock& status) {
    if (!HasReaderKey(id)) return FALSE;
    std::string key = ModuleKey(id, n);
    // Both texts are fetched before either block is changed, so a module that has only one of the
    // two values leaves data and status as they were.
    std::string dataText;
    std::string statusText;
    if (!registry_values::ReadText(Root::Machine, key, "Data", dataText) ||
        !registry_values::ReadText(Root::Machine, key, "Status", statusText))
        return FALSE;
    data.SetHexString(dataText, kMaxModuleBytes);
    status.SetHexString(statusText, kMaxModuleBytes);
    return TRUE;
}

BOOL CReaderPortMgr::WriteModule(ReaderId id, int n, const CMemBlock& data, const CMemBlock& status) {
    if (!HasReaderKey(id)) return FALSE;
    std::string key = ModuleKey(id, n);
    // ReadModule needs both values. If this write fails, Status is not attempted; if only the
    // second one fails, a new module has Data alone and reads as absent.
    if (!registry_values::WriteText(Root::Machine, key, "Data", HexOf(data, kMaxModuleBytes))) return FALSE;
    return registry_values::WriteText(Root::Machine, key, "Status", HexOf(status, kMaxModuleBytes));
}

BOOL CReaderPortMgr::DeleteModules(ReaderId id) {
    return HasReaderKey(id) ? registry_values::DeleteKey(Root::Machine, GetReaderKey(id) + "\\Module")
                            : FALSE;
}

BOOL CReaderPortMgr::DeleteReaderKey(ReaderId id) {
    return HasReaderKey(id) ? registry_values::DeleteKey(Root::Machine, GetReaderKey(id)) : FALSE;
}

BOOL CReaderPortMgr::SetPcscConnected(ReaderId id, DWORD value) {
    return HasReaderKey(id)
               ? registry_values::WriteDword(Root::Machine, GetReaderKey(id), "PCSC_Connected", value)
               : FALSE;
}

// The PC/SC values lie beside the reader keys, below the line's key: index 3 in its line gives
// "PCSC_03". There is no check for a ReaderId without a line here, so callers test that first.
std::string CReaderPortMgr::GetPcscKey(ReaderId id) {
    char name[16];
    std::snprintf(name, sizeof name, "PCSC_%02d", GetIndexInLine(id));
    return GetLineKey(GetReaderLine(id)) + "\\" + name;
}

// An empty result can mean a ReaderId without a line, a missing value or an empty stored name; the
// caller cannot tell them apart.
std::string CReaderPortMgr::GetPcscName(ReaderId id) {
    return HasReaderKey(id) ? registry_values::GetText(Root::Machine, GetPcscKey(id), "PcscName", "")
                            : std::string();
}

std::string CReaderPortMgr::GetPcscVendor(ReaderId id) {
    return HasReaderKey(id) ? registry_values::GetText(Root::Machine, GetPcscKey(id), "PcscVendor", "")
                            : std::string();
}

// --- Line and suite values ---

std::string CReaderPortMgr::GetTestLogKey(int line) { return GetLineKey(line) + "\\TestLog"; }

// The log belongs to the line, not to the reader: two USB readers writing entry n overwrite each
// other's "S" and "T" values of that number.
BOOL CReaderPortMgr::WriteTestLog(ReaderId id, int n, DWORD status, const char* text) {
    ReaderLine line = GetReaderLine(id);
    if (line == eReaderLineNone) return FALSE;
    std::string key = GetTestLogKey(line);
    // Both writes are tried even if the first fails, and the result is TRUE only when both
    // succeeded.
    BOOL statusWritten = registry_values::WriteDword(Root::Machine, key, Numbered("S", n), status);
    BOOL textWritten =
        registry_values::WriteText(Root::Machine, key, Numbered("T", n), text != nullptr ? text : "");
    return statusWritten && textWritten ? TRUE : FALSE;
}

BOOL CReaderPortMgr::DeleteTestLog(int line) {
    // The line comes in as a plain int, so it is checked before a key is built from it to be
    // deleted. The test relies on the enumerators from Kb to Box being contiguous.
    if (line < eReaderLineKb || line > eReaderLineBox) return FALSE;
    return registry_values::DeleteKey(Root::Machine, GetTestLogKey(line));
}

// Removes the log of the whole line, including entries written for other readers on it.
BOOL CReaderPortMgr::DeleteTestLogOfReader(ReaderId id) { return DeleteTestLog(GetReaderLine(id)); }

// The user's and the machine's value are separate, and 1 is returned when the chosen one is
// missing. SetLastSerPort writes the machine's value only, so it does not change what a call with
// user set returns.
WORD CReaderPortMgr::GetLastSerPort(BOOL user) {
    DWORD port = registry_values::GetDword(user ? Root::User : Root::Machine, GetLineKey(eReaderLineUsb),
                                           "LastSerPort", 1);
    return static_cast<WORD>(port);
}

BOOL CReaderPortMgr::SetLastSerPort(WORD port) {
    return registry_values::WriteDword(Root::Machine, GetLineKey(eReaderLineUsb), "LastSerPort", port);
}

BOOL CReaderPortMgr::IsVintaFlagSet() {
    return registry_values::GetDword(Root::Machine, kProductKey, "vintaFlag", 0) != 0 ? TRUE : FALSE;
}

BOOL CReaderPortMgr::SetVintaFlag() {
    return registry_values::WriteDword(Root::Machine, kProductKey, "vintaFlag", 1);
}

BOOL CReaderPortMgr::GetUseBiometricPv() {
    // A missing value counts as switched on here, whereas the vinta, biometric and PC/SC flags
    // default to off.
    return registry_values::GetDword(Root::Machine, kProductKey, "UseBiometricPv", 1) != 0 ? TRUE : FALSE;
}

BOOL CReaderPortMgr::SetUseBiometricPv(DWORD value) {
    return registry_values::WriteDword(Root::Machine, kProductKey, "UseBiometricPv", value);
}

BOOL CReaderPortMgr::GetBiometricFlag() {
    return registry_values::GetDword(Root::Machine, kProductKey, "BiometricFlag", 0) != 0 ? TRUE : FALSE;
}

BOOL CReaderPortMgr::SetBiometricFlag() {
    return registry_values::WriteDword(Root::Machine, kProductKey, "BiometricFlag", 1);
}

BOOL CReaderPortMgr::GetUsePcSc() {
    return registry_values::GetDword(Root::Machine, kProductKey, "UsePcSc", 0) != 0 ? TRUE : FALSE;
}

int CReaderPortMgr::GetDisplayBacklight(const std::string& hardwareId) {
    std::string name = DisplayValue("DisplayBackLight_", hardwareId);
    // The default 6 lies just past the highest level, so a missing value takes the same correction
    // path as a damaged one. The level is unsigned, so no test for negative values is needed.
    DWORD level = registry_values::GetDword(Root::Machine, kProductKey, name, 6);
    if (level > 5) {
        level = 3;
        registry_values::WriteDword(Root::Machine, kProductKey, name, level);
    }
    return static_cast<int>(level);
}

// The level is stored unchecked. A 9 written here is replaced by 3 at the next
// GetDisplayBacklight.
BOOL CReaderPortMgr::SetDisplayBacklight(const std::string& hardwareId, DWORD level) {
    return registry_values::WriteDword(Root::Machine, kProductKey,
                                       DisplayValue("DisplayBackLight_", hardwareId), level);
}

BYTE CReaderPortMgr::BacklightLevelToValue(const std::string& hardwareId, int level) {
    // Level 6 (and anything else outside 0 to 5) stands for the stored level.
    if (level < 0 || level > 5) level = GetDisplayBacklight(hardwareId);
    // A higher level gives a smaller byte: level 0 becomes 48, level 3 becomes 24 and level 5
    // becomes 8.
    return Low(48 - 8 * level);
}

int CReaderPortMgr::GetDisplayContrast(const std::string& hardwareId) {
    std::string name = DisplayValue("DisplayContrast_", hardwareId);
    // Contrast has one level more than the backlight, 0 to 6, so 7 is the default that triggers
    // the correction to 3.
    DWORD level = registry_values::GetDword(Root::Machine, kProductKey, name, 7);
    if (level > 6) {
        level = 3;
        registry_values::WriteDword(Root::Machine, kProductKey, name, level);
    }
    return static_cast<int>(level);
}

BOOL CReaderPortMgr::SetDisplayContrast(const std::string& hardwareId, DWORD level) {
    return registry_values::WriteDword(Root::Machine, kProductKey,
                                       DisplayValue("DisplayContrast_", hardwareId), level);
}

BYTE CReaderPortMgr::ContrastLevelToValue(const std::string& hardwareId) {
    // Works from the stored level only, which GetDisplayContrast has brought into 0 to 6. Level 0
    // gives 48, level 3 gives 24 and level 6 gives 0.
    return Low((6 - GetDisplayContrast(hardwareId)) * 8);
}

std::string CReaderPortMgr::GetBacklightText(int level) {
    if (level < 0 || level > 5) return LanguageTextOrKey("DEVCENTER_RPM_DISPLAY_CONTRAST_UNKNOWN");
    return LanguageTextOrKey(Numbered("DEVCENTER_RPM_DISPLAY_BACKLIGHT_", level));
}

std::string CReaderPortMgr::GetContrastText(int level) {
    if (level < 0 || level > 6) return LanguageTextOrKey("DEVCENTER_RPM_DISPLAY_CONTRAST_UNKNOWN");
    return LanguageTextOrKey(Numbered("DEVCENTER_RPM_DISPLAY_CONTRAST_", level));
}

// No range is enforced and nothing is written back, unlike the two levels; a missing timeout and a
// stored 0 look the same.
DWORD CReaderPortMgr::GetDisplayTimeout(const std::string& hardwareId) {
    return registry_values::GetDword(Root::Machine, kProductKey, DisplayValue("DisplayTimeout_", hardwareId),
                                     0);
}

BOOL CReaderPortMgr::SetDisplayTimeout(const std::string& hardwareId, DWORD value) {
    return registry_values::WriteDword(Root::Machine, kProductKey,
                                       DisplayValue("DisplayTimeout_", hardwareId), value);
}

// The number has at least two digits, so n = 3 reads "ReaderID03". A missing value gives 0.
DWORD CReaderPortMgr::GetVSerPortReaderId(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "ReaderID%02d", n);
    return registry_values::GetDword(Root::Machine, VSerPortsKey(), name, 0);
}

DWORD CReaderPortMgr::GetVSerPortRestart() {
    return registry_values::GetDword(Root::Machine, VSerPortsKey(), "Restart", 0);
}

DWORD CReaderPortMgr::GetVSerPortTimeout() {
    return registry_values::GetDword(Root::Machine, VSerPortsKey(), "Timeout", 0);
}

DWORD CReaderPortMgr::GetVSerPortActive() {
    return registry_values::GetDword(Root::Machine, VSerPortsKey(), "Active", 0);
}
