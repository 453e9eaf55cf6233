// The error codes of a hardware component update, carried by the suite's exception (text and first
// value as each notes). Container errors (101xx) of the package pass through unchanged.
#pragma once

inline constexpr int kErrHwNoUpdateDef = 10201;          // no readable "update.def"
inline constexpr int kErrHwUpdateDefUnreadable = 10202;  // "update.def" not taken as text
inline constexpr int kErrHwNoComponentSection = 10203;
inline constexpr int kErrHwNoUpdateKeys = 10204;
inline constexpr int kErrHwNoMatchingVersion = 10205;    // text: the version and the component
inline constexpr int kErrHwEmptyUpdateSection = 10206;
inline constexpr int kErrHwNoModuleSection = 10207;      // text: the section name
inline constexpr int kErrHwNoFileName = 10208;
inline constexpr int kErrHwNoDescription = 10209;
inline constexpr int kErrHwNoModuleVersion = 10210;
inline constexpr int kErrHwNoModuleId = 10211;
inline constexpr int kErrHwNoCondition = 10212;
inline constexpr int kErrHwReadmeNotExtracted = 10213;   // text: the entry name
inline constexpr int kErrHwReadmeCancelled = 10214;
inline constexpr int kErrHwImageAbsent = 10232;          // text: the entry name
inline constexpr int kErrHwImageUnreadable = 10233;      // text: the entry name
inline constexpr int kErrHwCtApiUnusable = 10234;
inline constexpr int kErrHwAccessCancelled = 10235;
inline constexpr int kErrHwNoFileVersion = 10236;
inline constexpr int kErrHwWrongFileVersion = 10237;
inline constexpr int kErrHwNoKeyInfo = 10238;
inline constexpr int kErrHwNoFirmwareFunction = 10239;
inline constexpr int kErrHwFirmwareFunctionFailed = 10240;  // first value: its result
inline constexpr int kErrHwLoaderSelect = 10248;            // first value: the status word
inline constexpr int kErrHwLoaderErase = 10249;             // first value: the status word
inline constexpr int kErrHwChunkRefused = 10250;
inline constexpr int kErrHwNotAuthenticated = 10251;
inline constexpr int kErrHwKeyInfoSelect = 10252;           // text: the answer in hex
inline constexpr int kErrHwKeyInfoRead = 10253;             // text: the answer in hex
inline constexpr int kErrHwNoSignatureRecord = 10254;
inline constexpr int kErrHwModuleAbsent = 10255;            // not an error: nothing to delete
inline constexpr int kErrHwModuleAbsentBreak = 10256;       // text: the module id
inline constexpr int kErrHwDataSelect = 10257;              // first value: the status word
inline constexpr int kErrHwDataWrite = 10258;               // first value: the status word
// A package may stop and start only the suite's own services. Text: the service name.
inline constexpr int kErrHwForeignService = 10259;
// A readme or sound entry name of a package that would not stay inside the temporary folder, or
// that is a pattern rather than one name. Text: the name.
inline constexpr int kErrHwUnsafeEntryName = 10260;
