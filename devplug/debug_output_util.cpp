#include "devplug/debug_output_util.h"

#include <cstdint>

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

void CDebugOutputUtil::WriteLine(const char* line) {
    if (line == nullptr || *line == '\0') return;
    // Logging leaves the thread's last error as it was: the error lines report it after this.
    DWORD error = GetLastError();
    // The monitor library stays loaded once attached; a missing one is looked for only once.
    std::call_once(attach_, [this] { AttachMonitor("devplug"); });
    CDebugOutputMonitor2::WriteLine(line);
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
