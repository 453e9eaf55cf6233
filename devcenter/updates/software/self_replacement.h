// The replacement of the installed device manager program by a new one placed in the "C1" folder
// of the data folder: the new file is opened once and its signature checked over the bytes read;
// those bytes (and their signature) are written to a new file beside the target and renamed over
// it, so that a process killed at any point leaves a complete program at the target, old or new.
// The new program is started from a descriptor of the file just written, never by looking its path
// up again.
#pragma once

#include <string>

#include "platform/base/win_types.h"

inline constexpr int kErrC0Source = 30100;   // missing, unreadable or not the trusted signer's
inline constexpr int kErrC0Target = 30101;   // the target cannot be written
inline constexpr int kErrC0Start = 30102;    // the new program cannot be started
inline constexpr int kErrC0Other = 30103;      // any other exception
inline constexpr int kErrC0Framework = 30104;  // a framework (standard library) exception
inline constexpr int kErrC0File = 30105;       // a file exception

// "<data folder>\C1\devcenter.exe" and "<InstallDir>\devcenter.exe".
std::string SelfReplacementSource();
std::string SelfReplacementTarget();

// Replaces `target` by the checked `source` and starts it with "/C1" unless `start` is false.
// 0, or one of the codes 30100 to 30102 with `text` (the path or command concerned). An exception
// passes to the caller, the files begun beside the target removed.
int ReplaceProgram(const std::string& source, const std::string& target, bool start, std::string& text);

// Test hook: called at each step of the replacement (1 temporary files made, 2 signature in
// place, 3 program in place), so a test can end the process there.
void SetReplacementStepHook(void (*hook)(int step));
