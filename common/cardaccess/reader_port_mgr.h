// CReaderPortMgr: the conversions between ReaderId, reader line and CtPortNumber, the 32 user
// ports, the model class, display names, PC/SC names and firmware keys of a reader, and the reader
// configuration the suite keeps in the registry, and the support page's parameters built from it.
// The object holds the 32 user port slots; every other operation is static and keeps nothing
// between calls. Nothing here throws.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/cardaccess/reader_ids.h"
#include "common/data/mem_block.h"
#include "common/data/su_version.h"
#include "platform/base/win_types.h"

class CReaderPortMgr {
public:
    static constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
    static constexpr const char* kPortsKey = "Software\\VARNOX\\Kavira Base Components\\Ports";

    CReaderPortMgr();
    virtual ~CReaderPortMgr() = default;

    // --- Conversions and line facts (pure) ---
    static ReaderLine GetReaderLine(ReaderId id);
    static WORD GetIndexInLine(ReaderId id);
    static CtPortNumber GetPortOfReader(ReaderId id);
    static std::string GetLineName(int line);
    static std::string GetLineIndexName(ReaderId id);
    // The ReaderId a user port's text names (the "Port%d" values): 51 for an empty text, a text
    // that names nothing, or a ReaderId out of range.
    static ReaderId ParsePortText(std::string_view text);
    // The ReaderId of a CtPortNumber that is not a user port (50 to 100); 51 for anything else.
    static ReaderId GetReaderOfFixedPort(CtPortNumber port);

    // --- Line keys and existence (registry) ---
    static std::string GetLineKey(int line);
    static std::string GetReaderKey(ReaderId id);
    static BOOL IsLineInstalled(int line);
    static DWORD GetMaxCount(int line);
    static BOOL SetMaxCount(int line, DWORD count);
    static std::string GetReaderIdString(ReaderId id);
    static BOOL ReaderExists(ReaderId id);
    static int CountInstalledLines();
    static int CountReaders();
    static int CountBiometricReaders();
    static CtPortNumber GetFirstVintaReaderPort();

    // --- Port slots (registry, read afresh on each conversion) ---
    BOOL LoadPorts();
    ReaderId GetReaderOfPort(CtPortNumber port);
    BOOL SetPort(int port, ReaderId id);
    BOOL HasPort(ReaderId id);
    BOOL AssignPortsAutomatically();
    BOOL AssignMissingPorts();
    // The ReaderId in slot n (1 to 32) as last loaded; 51 for other n.
    ReaderId GetSlot(int port) const;

    // --- Model class, names and keys ---
    // The class of an identification text, without side effects.
    static ReaderModelClass ClassifyId(std::string_view idText);
    // The same, and the vinta flag is set for the vinta and TRX-family classes.
    static ReaderModelClass GetModelClassOfId(std::string_view idText);
    static ReaderModelClass GetModelClass(ReaderId id);
    static BOOL IsTpxOrClass1Id(std::string_view idText);
    static int IsTpxPlatformReader(ReaderId id);
    static std::string GetDefaultDisplayName(ReaderId id);
    static std::string GetDisplayName(ReaderId id, int modelClass = eModelAbsent);
    std::string GetDisplayNameOfPort(CtPortNumber port);
    static std::string GetDisplayNameWithLine(ReaderId id, const std::string& name);
    static std::string GetFirmwareFileKey(ReaderId id, const std::string& moduleCode);
    static std::string GetPcScReaderName(ReaderId id);
    // The name a listed PC/SC reader must match for this reader: whether `listedName` is it.
    static bool MatchesPcScName(ReaderId id, std::string_view listedName);
    static ReaderId FindReaderByPcScName(const std::string& name);

    // --- Per-reader values ---
    static BOOL ReadIdBytes(ReaderId id, CMemBlock& bytes);
    static BOOL ReadVersion(ReaderId id, CMemBlock& bytes);
    // The value part of the stored hardware data object (or all of a value shorter than 5 bytes).
    static BOOL ReadHw(ReaderId id, CMemBlock& bytes);
    static BOOL WriteIdBytes(ReaderId id, const CMemBlock& bytes);
    static BOOL WriteHw(ReaderId id, const CMemBlock& bytes);
    static BOOL WriteVersion(ReaderId id, const CMemBlock& bytes);
    // The driver and firmware versions (major, minor, build) of the stored version bytes.
    static BOOL GetVersions(ReaderId id, CSuVersion& driver, CSuVersion& firmware);
    static BOOL HasBiometricSensor(ReaderId id);
    static BOOL ReadModule(ReaderId id, int n, CMemBlock& data, CMemBlock& status);
    static BOOL WriteModule(ReaderId id, int n, const CMemBlock& data, const CMemBlock& status);
    static BOOL DeleteModules(ReaderId id);
    static BOOL DeleteReaderKey(ReaderId id);
    static BOOL SetPcscConnected(ReaderId id, DWORD value);
    static std::string GetPcscKey(ReaderId id);
    static std::string GetPcscName(ReaderId id);
    static std::string GetPcscVendor(ReaderId id);

    // --- Line and suite values ---
    static std::string GetTestLogKey(int line);
    // A null text is written as the empty text.
    static BOOL WriteTestLog(ReaderId id, int n, DWORD status, const char* text);
    static BOOL DeleteTestLog(int line);
    static BOOL DeleteTestLogOfReader(ReaderId id);
    static WORD GetLastSerPort(BOOL user);
    static BOOL SetLastSerPort(WORD port);
    static BOOL IsVintaFlagSet();
    static BOOL SetVintaFlag();
    static BOOL GetUseBiometricPv();
    static BOOL SetUseBiometricPv(DWORD value);
    static BOOL GetBiometricFlag();
    static BOOL SetBiometricFlag();
    static BOOL GetUsePcSc();
    // Display levels per hardware id: a missing or out-of-range stored level is corrected to 3 and
    // written back on the first read.
    static int GetDisplayBacklight(const std::string& hardwareId);
    static BOOL SetDisplayBacklight(const std::string& hardwareId, DWORD level);
    // The byte sent to the reader for a level (0 to 5; 6 stands for the stored level).
    static BYTE BacklightLevelToValue(const std::string& hardwareId, int level);
    static std::string GetBacklightText(int level);
    static int GetDisplayContrast(const std::string& hardwareId);
    static BOOL SetDisplayContrast(const std::string& hardwareId, DWORD level);
    static BYTE ContrastLevelToValue(const std::string& hardwareId);
    static std::string GetContrastText(int level);
    static DWORD GetDisplayTimeout(const std::string& hardwareId);
    static BOOL SetDisplayTimeout(const std::string& hardwareId, DWORD value);
    static DWORD GetVSerPortReaderId(int n);
    static DWORD GetVSerPortRestart();
    static DWORD GetVSerPortTimeout();
    static DWORD GetVSerPortActive();

    // --- Support parameters: items "&NAME=value" appended to the caller's text ---
    static void AppendInstalledParam(std::string& text, ReaderId id);
    static void AppendInstalledParams(std::string& text);
    static void AppendPortParams(std::string& text);
    // Refreshes the readers' registry values from the PC/SC service first.
    static void AppendReaderParams(std::string& text, ReaderId id, BOOL details);
    static void AppendAllReaderParams(std::string& text);
    static void AppendPcScTestParams(std::string& text);
    static void AppendTestLog(std::string& text, ReaderId id);
    static void AppendTestLogs(std::string& text);

private:
    static BOOL WritePortText(int port, ReaderId id);

    std::array<ReaderId, kLastUserPort + 1> m_nSlots{};  // index 0 unused
};
