// The version of a reader's local module store as the client of the service's control requests
// needs it: the result record, the store's path, and the reader of a module-store transfer file.
// The transfer-file container belongs to the update side; until it installs its reader here, a
// store cannot be read and the reading fails as an unopenable file does.
#pragma once

#include <functional>
#include <string>

#include "common/data/su_version.h"

struct CModStoreVersionInfo {
    CSuVersion m_version;
    std::string m_strHwString;
    std::string m_strLocalPath;
};

// Error codes of ReadModStoreVersionInfo (the suite's exception, the file path as text).
inline constexpr int kErrModStoreOpen = 10303;
inline constexpr int kErrModStoreNoVersionXml = 10304;
inline constexpr int kErrModStoreNoSetup = 10305;
inline constexpr int kErrModStoreNoHwString = 10335;

// "%s\ctf_%s.vrnx" of the edition data's data folder and the first three characters of the
// hardware string in lower case.
std::string GetLocalModStorePath(const std::string& hardwareString);

// Clears the record (version not valid) and reads the store's version from the transfer file.
// Failures raise CExceptionExt with the path as text; with throwErrors clear they are swallowed
// and the record stays not valid.
void ReadModStoreVersionInfo(CModStoreVersionInfo& info, const std::string& path, BOOL throwErrors);

// The function that reads a transfer file's version ("setup/version" and "setup/hw_string" of
// its "version.xml"), raising CExceptionExt on failure. Installed by the update side; returns the
// former one. Without one, every file fails with kErrModStoreOpen.
using ModStoreVersionReader = std::function<void(CModStoreVersionInfo& info, const std::string& path)>;
ModStoreVersionReader SetModStoreVersionReader(ModStoreVersionReader reader);
