// The start step of the control request FIRMWARE_UPDATE: a program signed like the service runs with
// the service's rights (for a user without them), and the request waits for its exit code.
#pragma once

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

// Words of a parameter text: blanks separate, double quotes group ("a b" is one word).
std::vector<std::string> SplitParameters(const std::string& parameters);
// Whether the words are a firmware update's line and nothing else: "/FIRMUPDATE" once with its
// package, "/PORT" with a decimal number, "/NOUI" (options compared without case).
bool IsFirmwareUpdateLine(const std::vector<std::string>& words);

// Refuses parameters that are not a firmware update's line (87); opens `exe` once (it and its
// folders changeable only by root or the root's owner), checks the signature of the opened bytes,
// starts that file with `parameters` as its arguments, without the caller's display, and waits for
// it (polled every 500 ms, up to `maxWaitMs`). `callerUid` is logged.
FirmwareUpdateOutcome StartFirmwareUpdate(const std::string& exe, const std::string& parameters,
                                          std::uint32_t callerUid, CDebugOutput& debug,
                                          DWORD maxWaitMs = 60u * 60u * 1000u);
