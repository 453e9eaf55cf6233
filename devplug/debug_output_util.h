// The library's log object: every line goes to the debug monitor under the tag "devplug" and, while
// the calling thread has set one, to that thread's log callback with that thread's level. Not a
// file channel: the library writes no log file of its own.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/system/debug_output_monitor2.h"

// The caller's log callback: level (1 normal line, 0 error line) and one text fragment.
using DevplugLogCallback = void (*)(int level, const char* text);

// The callback argument that keeps the callback already set.
inline DevplugLogCallback const kKeepCallback =
    reinterpret_cast<DevplugLogCallback>(static_cast<std::intptr_t>(-1));

// A monitor channel whose lines also reach the callback: its Write splits the text at each line
// feed (each part, then "\n" alone), and every piece passes WriteLine.
class CDebugOutputUtil : public CDebugOutputMonitor2 {
public:
    CDebugOutputUtil() = default;

    // Nothing for an empty line; else the monitor (attached on first use), then the callback.
    void WriteLine(const char* line) override;

    // The callback and level belong to the calling thread: the service's reader threads plug at
    // the same time, and a line of one call never reaches the callback of another.
    // SetCallback with kKeepCallback keeps the thread's current one; nullptr clears it.
    void SetCallback(DevplugLogCallback callback);
    void ClearCallback() { SetCallback(nullptr); }
    void SetLevel(int level);
    int GetLevel() const;
    DevplugLogCallback GetCallback() const;

private:
    std::once_flag attach_;
};

// The one log object of the library.
CDebugOutputUtil& DevplugLog();
