#include "devplug/debug_output_util.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/error.h"

namespace {

struct ThreadLogState {
    DevplugLogCallback callback = nullptr;
    int level = 1;
};

ThreadLogState& State() {
    thread_local ThreadLogState state;
    return state;
}

}  // namespace

void CDebugOutputUtil::Write(const char* text, BOOL newline) {
    if (text == nullptr) return;
    try {
        const char* start = text;
        for (const char* end = std::strchr(start, '\n'); end != nullptr; end = std::strchr(start, '\n')) {
            WriteLine(std::string(start, end).c_str());
            WriteLine("\n");
            start = end + 1;
        }
        WriteLine(start);
        if (newline) WriteLine("\n");
    } catch (...) {
        // A log line is never worth the caller's operation.
    }
}

void CDebugOutputUtil::WriteLine(const char* line) {
    if (line == nullptr || *line == '\0') return;
    // Logging leaves the thread's last error as it was: the error lines report it after this.
    DWORD error = GetLastError();
    // The monitor library stays loaded once attached; a missing one is looked for only once.
    std::call_once(attach_, [this] { monitor_.AttachMonitor("devplug"); });
    monitor_.WriteLine(line);
    const ThreadLogState& state = State();
    if (state.callback != nullptr) state.callback(state.level, line);
    SetLastError(error);
}

void CDebugOutputUtil::SetCallback(DevplugLogCallback callback) {
    if (callback != kKeepCallback) State().callback = callback;
}

void CDebugOutputUtil::SetLevel(int level) { State().level = level; }

int CDebugOutputUtil::GetLevel() const { return State().level; }

DevplugLogCallback CDebugOutputUtil::GetCallback() const { return State().callback; }

CDebugOutputUtil& DevplugLog() {
    static CDebugOutputUtil log;
    return log;
}
