// Event sources and their entries in the root's event log file.
#include "platform/base/event_reporting.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/private_file.h"
#include "platform/base/root.h"
#include "platform/base/root_files.h"

namespace {

// A HANDLE given to callers is the address of one of these. It belongs to g_sources from
// registration until DeregisterEventSource frees it.
struct EventSource {
    std::string name;
};

// The sources this process opened: a handle is used only while it is one of them.
std::mutex g_lock;
std::set<EventSource*> g_sources;

// An unlisted type is written as "Success", the same as EVENTLOG_SUCCESS.
const char* TypeText(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return "Error";
        case EVENTLOG_WARNING_TYPE: return "Warning";
        case EVENTLOG_INFORMATION_TYPE: return "Information";
        case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
        case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
        default: return "Success";
    }
}

std::string OneLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

}  // namespace

// An empty server name counts as none. Registering one name twice gives two handles, each to be
// closed on its own.
HANDLE RegisterEventSourceA(const char* serverName, const char* sourceName) {
    if ((serverName != nullptr && *serverName != '\0') || sourceName == nullptr || *sourceName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* source = new EventSource{OneLine(sourceName)};
    std::lock_guard lock(g_lock);
    g_sources.insert(source);
    return source;
}

BOOL ReportEventA(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD numStrings, DWORD,
                  const char** strings, void*) {
    std::string source;
    {
        std::lock_guard lock(g_lock);
        // Compares addresses only, so an unknown or closed handle is refused without being
        // dereferenced.
        auto it = g_sources.find(static_cast<EventSource*>(eventLog));
        if (it == g_sources.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Copied under the lock, because another thread may close the source as soon as the lock
        // is gone.
        source = (*it)->name;
    }
    if (numStrings != 0 && strings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::GetClock().Now());
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Holds only the parts of bounded length, well under 160 characters. The name and texts are
    // appended to a std::string below, so they are not cut.
    char head[160];
    std::snprintf(head, sizeof head, "%s %s %u 0x%08X ", stamp, TypeText(type), static_cast<unsigned>(category),
                  static_cast<unsigned>(eventId));
    std::string line = head + source + ":";
    // Two texts give ": first | second"; a null entry counts as an empty text.
    for (WORD i = 0; i < numStrings; ++i) line += (i == 0 ? " " : " | ") + OneLine(strings[i]);
    line += '\n';
    const auto file = platform::RootFolder() / platform::kHostLogFolder / "eventlog.log";
    if (!platform::AppendToPrivateFile(file, line)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
    std::unique_ptr<EventSource> source;
    {
        std::lock_guard lock(g_lock);
        auto it = g_sources.find(static_cast<EventSource*>(eventLog));
        if (it == g_sources.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Ownership is taken before erase, which invalidates the iterator. The source is then
        // freed on return, after the lock is released.
        source.reset(*it);
        g_sources.erase(it);
    }
    return TRUE;
}
