// The error codes of module-store files, carried by the suite's exception with the file or entry
// name as text. The texts shown for them belong to the module update engine.
#pragma once

#include "common/cardaccess/mod_store_version_info.h"  // 10303, 10304, 10305, 10335

inline constexpr int kErrModStoreSuTooOld = 10306;
inline constexpr int kErrModStoreBadVersion = 10307;
inline constexpr int kErrModStoreNoGroups = 10308;
inline constexpr int kErrModStoreNoGroupId = 10309;
inline constexpr int kErrModStoreNoTemplates = 10310;
inline constexpr int kErrModStoreNoModules = 10311;
inline constexpr int kErrModStoreNoKey = 10312;
inline constexpr int kErrModStoreNoBinary = 10313;
inline constexpr int kErrModStoreNoSignature = 10314;
inline constexpr int kErrModStoreNotMultiple = 10327;
inline constexpr int kErrModStoreNoContentXml = 10328;
inline constexpr int kErrModStoreNoStoreForHw = 10330;
inline constexpr int kErrModStoreNotExtracted = 10331;
inline constexpr int kErrModStoreWrongHw = 10334;
