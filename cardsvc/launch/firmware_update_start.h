// The start step of the control request FIRMWARE_UPDATE: the suite's own firmware updater, signed like
// the service, runs with the service's rights (for a user without them) on a package the caller may
// read, and the request waits for its exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/system/debug_output.h"
#include "platform/base/win_types.h"

struct FirmwareUpdateOutcome {
    DWORD result = 0;                   // 0, or 87: not a firmware update's line, or the program did not start
    DWORD exitCode = 0xFFFFFFFF;        // the program's; 10955 not signed like the service; 1001 an exception
};

// The switch the only caller of the request (the device manager's firmware update) passes.
inline constexpr char kFirmwareUpdateSwitch[] = "/FIRMUPDATE";
inline constexpr DWORD kFirmwareNotSigned = 10955;
inline constexpr DWORD kFirmwareException = 1001;
// A package larger than this is no reader's firmware.
inline constexpr std::size_t kMaxFirmwarePackageBytes = 64u << 20;

// Words of a parameter text: blanks separate, double quotes group ("a b" is one word).
std::vector<std::string> SplitParameters(const std::string& parameters);
// Whether the words are a firmware update's line and nothing else: "/FIRMUPDATE" once with its
// package, "/PORT" with a decimal number, "/NOUI" (options compared without case).
bool IsFirmwareUpdateLine(const std::vector<std::string>& words);

// The index of the package's word (the one after "/FIRMUPDATE" that is no option), or -1.
int PackageWordIndex(const std::vector<std::string>& words);

// Refuses parameters that are not a firmware update's line (87). Opens `updater` (the suite's
// firmware updater in the installation folder) once (it and its folders changeable only by root or
// the root's owner) and checks the signature of the opened bytes; `exe`, the program the caller
// named, must be empty or that same file, else nothing runs (10955, as for a program not signed
// like the service). The package is read with the rights of `callerUid`: one he may not read is
// refused (ERROR_ACCESS_DENIED); the updater gets a private copy of it in place of the caller's
// path. Starts the updater with the parameters as its arguments, without the caller's display, and
// waits for it (polled every 500 ms, up to `maxWaitMs`).
FirmwareUpdateOutcome StartFirmwareUpdate(const std::string& updater, const std::string& exe,
                                          const std::string& parameters, std::uint32_t callerUid,
                                          CDebugOutput& debug, DWORD maxWaitMs = 60u * 60u * 1000u);
